#!/usr/bin/env node
// Browser test of a headless tab left from a start that is over: every start makes a new token, so after a restart
// on the same port the tab's bridge is refused, and after a stop nothing serves the screens' code. Either way the
// tab says what to do and keeps what it shows; a click on a screen not yet opened never blanks it.
// Usage: node e2e/stale-tab.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:net';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, finish_wizard, run_session, script_start, stop_backend } from './lib.mjs';

const start = script_start('stale-tab');
const { artefacts, state, home } = start;

const STALE = 'Korvane не отвечает — запустите её и откройте новый адрес';

// One port for both starts, as a user's fixed default port is: taken from the system, then let go.
const port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const env = backend_env(state, home, { KORVANE_UI_PORT: String(port) });

await run_session(start, { env }, async (session) => {
  const { page, address, check } = session;
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  const title = () => page.locator('.topbar h1').textContent();

  await check('after a restart on the same port the tab says Korvane does not answer and keeps its screen', async () => {
    const next = await session.restart_backend();
    assert(new URL(next).port === String(port), `the new start serves ${next}, not port ${port}`);
    await page.locator('.error-box', { hasText: STALE }).waitFor({ timeout: 15_000 });
    assert((await title()) === 'Обзор', `the tab shows «${await title()}»`);
    assert((await page.locator('.tiles .tile').count()) === 4, 'the overview tiles are gone');
    // This start serves the same code, so the screen opens; the tab stays whole and keeps saying it.
    await page.locator('.nav button', { hasText: 'Задачи' }).click();
    await page.getByRole('heading', { name: 'Задачи', level: 1 }).waitFor({ timeout: 10_000 });
    assert((await page.locator('.error-box', { hasText: STALE }).count()) === 1, 'the notice is gone or doubled');
  });

  await check('after a stop a click on a screen not yet opened keeps the page and says what to do', async () => {
    await stop_backend(session.backend.child);
    // The click fetches the screen's code, which nothing serves now; the page has taken the failure a moment later.
    const click = async (label) => {
      const failed = page.waitForEvent('requestfailed', { timeout: 15_000 });
      await page.locator('.nav button', { hasText: label }).click();
      await failed;
      await page.waitForTimeout(300);
    };
    await click('Статистика');
    await page.locator('.error-box', { hasText: STALE }).waitFor({ timeout: 15_000 });
    assert((await page.locator('.sidebar').count()) === 1, 'the page went blank');
    assert((await title()) === 'Задачи', `the tab shows «${await title()}»`);
    assert((await page.locator('.error-box', { hasText: STALE }).count()) === 1, 'the notice is not shown once');
    await click('Доступы');
    assert((await title()) === 'Задачи', `after a second click the tab shows «${await title()}»`);
    await assert_no_english(page, 'the stale tab');
    await page.screenshot({ path: join(artefacts, 'stale.png'), fullPage: true });
  });
});
