#!/usr/bin/env node
// Browser test of the files screen against a real `korvane --headless` on a temporary state folder: what the agent
// deletes, restores and is refused outside the sandbox, each shown in the listing and the journal. The delete is
// seen by the screen's own refresh; after the others the screen is opened again, which lists at once (its refresh
// every few seconds is checked in settings.mjs, with the listing and the writes).
// Usage: node e2e/settings-files.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('settings-files');
const { artefacts, state, home } = start;
// The sandbox root exists, as on a machine in use: the sandbox never creates its root.
mkdirSync(join(home, 'QuobbSpace'), { recursive: true });
// No key provider is asked here; should one be, it is a closed port on this machine.
const env = backend_env(state, home, { KORVANE_ANTHROPIC_URL: 'http://127.0.0.1:9', KORVANE_OPENAI_URL: 'http://127.0.0.1:9/' });

/** One agent command through korvane-call, as the agent's tools run it. */
const call = korvane_call(start.call_exe, env);

function config() {
  return JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
}

await run_session(start, { env }, async ({ page, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  // The files screen opened anew (from another screen): it lists the folder and reads the journal at once.
  const open_files = async () => {
    await page.locator('.nav button', { hasText: 'Ключи' }).click();
    await page.locator('.card h2', { hasText: 'Ключи' }).first().waitFor({ timeout: 5000 });
    await page.locator('.nav button', { hasText: 'Файлы агента' }).click();
    await page.locator('.card h2', { hasText: 'Права агента' }).first().waitFor({ timeout: 5000 });
  };

  await check('the files screen deletes, restores and refuses outside the sandbox and shows each in the journal', async () => {
    await page.locator('.nav button', { hasText: 'Файлы агента' }).click();
    await page.locator('.card h2', { hasText: 'Права агента' }).first().waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Весь корень' }).click();
    await page.locator('.period button.on', { hasText: 'Весь корень' }).waitFor({ timeout: 5000 });
    assert(config().sandbox_level === 'full', `korvane.json has sandbox_level ${config().sandbox_level}`);

    await call('fs_write', { path: 'a.txt', text: 'hi' });
    await open_files();
    const folder = page.locator('.card', { has: page.getByRole('heading', { name: 'Песочница' }) });
    await folder.locator('li', { hasText: 'a.txt' }).waitFor({ timeout: 8000 });
    const journal = page.locator('.card', { has: page.getByRole('heading', { name: 'Что делал агент' }) });

    const grave = await call('fs_delete', { path: 'a.txt' });
    await journal.locator('li').first().getByText('удалил a.txt').waitFor({ timeout: 8000 });
    await page.waitForFunction(
      () => ![...document.querySelectorAll('.card li')].some((li) => li.textContent.startsWith('a.txt')),
      null,
      { timeout: 8000 },
    );
    await call('fs_restore', { grave, to: 'a.txt' });
    await open_files();
    await folder.locator('li', { hasText: 'a.txt' }).waitFor({ timeout: 8000 });
    await journal.locator('li').first().getByText(/^вернул /).waitFor({ timeout: 8000 });

    await call('fs_write', { path: '../outside.txt', text: 'no' }).then(
      () => {
        throw new Error('a write outside the sandbox was accepted');
      },
      () => {},
    );
    await open_files();
    const refused = journal.locator('li').first();
    await refused.getByText(/^записал \.\.\/outside\.txt — отказ: /).waitFor({ timeout: 8000 });
    const dot = await refused.locator('.dot').getAttribute('style');
    assert(dot.includes('--red'), `a refused act has the dot ${dot}`);
    await page.screenshot({ path: join(artefacts, 'files-journal.png'), fullPage: true });
  });
});
