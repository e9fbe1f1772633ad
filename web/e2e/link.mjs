#!/usr/bin/env node
// Browser test of the link screen against a real `korvane --headless` and the test brain (korvane-test-brain
// beside the backend) showing a pairing code: the standalone guard, a wrong code, pairing, the online status and
// the device row, and revoking it. Usage: node e2e/link.mjs <path to korvane> [artefact folder]. Exits 77 only when
// chromium is missing.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, finish_wizard, run_session, script_start, start_backend, start_test_brain, stop_backend } from './lib.mjs';

const start = script_start('link', { limit_ms: 180_000 });
const { artefacts, state, home, root } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// The brain: its own key, the code open, every message it gets logged.
const log = join(root, 'brain.jsonl');
const { brain, ports } = await start_test_brain(start.exe, ['--seed', '22'.repeat(32), '--code', '123456', '--name', 'Studio Mac', '--log', log]);

const env = backend_env(state, home);

/** Stops the backend, rewrites its settings file and starts it again on the same state folder. */
async function stop_and_write(session, file, config) {
  await stop_backend(session.backend.child);
  writeFileSync(file, JSON.stringify(config, null, 2));
  session.backend = start_backend(start.exe, env);
  session.address = await session.backend.address;
  await session.page.goto(session.address);
}

const pair_button = (page) => page.getByRole('button', { name: 'Сопрячь' });

await run_session(start, { env, cleanup: async () => brain.kill('SIGTERM') }, async (session) => {
  const { page, check } = session;
  // Set up as «Всё на этой машине», then started again on the brain's link port.
  await page.goto(session.address);
  await finish_wizard(page, 'Всё на этой машине');
  const file = join(state, 'korvane.json');
  const config = JSON.parse(readFileSync(file, 'utf8').replace(/^\uFEFF+/, ''));
  config.link_port = ports.link;
  await stop_and_write(session, file, config);
  await page.locator('.nav button', { hasText: 'Связь с маком' }).click();
  await page.getByRole('heading', { name: 'Связь с маком', level: 2 }).waitFor({ timeout: 10_000 });

  await check('standalone keeps «Сопрячь» disabled until «Сделать узлом»', async () => {
    // No agent runtime in this run: the brain of this machine does not run, and the line says so.
    await page.getByText('мак не сопряжён, а мозг этой машины не запущен').waitFor();
    await page.getByPlaceholder(/адрес/).fill('127.0.0.1');
    await page.getByPlaceholder('код с экрана мака').fill('654321');
    assert(await pair_button(page).isDisabled(), '«Сопрячь» is enabled in standalone mode');
    await page.getByRole('button', { name: 'Сделать узлом' }).click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Сопрячь');
      return b && !b.disabled;
    }, null, { timeout: 8000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8'));
    assert(saved.mode === 'node', `mode saved as ${saved.mode}`);
  });

  await check('a wrong code says so and nothing is paired', async () => {
    await pair_button(page).click();
    await page.getByText('код не подошёл').waitFor({ timeout: 20_000 });
    assert((await page.locator('ul.devices li').count()) === 0, 'a device is listed after a wrong code');
  });

  await check('a typed host and code pair, the link comes online and the device row shows its fingerprint', async () => {
    await page.getByPlaceholder('код с экрана мака').fill('123 456');
    await pair_button(page).click();
    await page.getByText('сопряжено с Studio Mac').waitFor({ timeout: 20_000 });
    const row = page.locator('ul.devices li');
    await row.first().waitFor();
    const fp = (await row.first().locator('code').textContent()) || '';
    assert(/^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/.test(fp), `fingerprint shown as ${fp}`);
    assert((await row.first().textContent()).includes('мозг'), 'the row does not say мозг');
    await page.getByText(/^Studio Mac · онлайн, /).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(artefacts, 'link-paired.png'), fullPage: true });
  });

  await check('«Отозвать» removes the brain and the status goes', async () => {
    await page.locator('ul.devices li').first().getByRole('button', { name: 'Отозвать' }).click();
    await page.getByText('Отозвать «', { exact: false }).waitFor({ timeout: 5000 });
    assert((await page.locator('ul.devices li').count()) === 1, 'one click on «Отозвать» revoked the device');
    await page.locator('ul.devices li').first().getByRole('button', { name: 'Да, отозвать' }).click();
    await page.getByText('устройство отозвано').waitFor({ timeout: 10_000 });
    // A node's brain is the mac: nothing runs locally once it is revoked.
    await page.getByText('мак не сопряжён — мозга у этой машины пока нет').waitFor({ timeout: 10_000 });
    assert((await page.locator('ul.devices li').count()) === 0, 'the device is still listed');
    assert((await page.getByText(/онлайн/).count()) === 0, 'an online status is still shown');
  });
});
