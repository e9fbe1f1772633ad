#!/usr/bin/env node
// Browser test of the dashboards' showcase and pages as a new user meets them on a fresh `korvane --headless` with
// no keyring and no window: the showcase's refusal shown once with the wall's browser address, and a dashboard page
// removed only after a yes, with no English system text. The worlds screen and the panel add of the same walk are in
// newcomer-worlds.mjs. Usage: node e2e/newcomer-showcase.mjs <path to korvane> [artefact folder].
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, bridge_recorder, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('newcomer-showcase', { limit_ms: 240_000 });
const { artefacts, state, home } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// An agent's page in the state folder.
const pages = join(state, 'дашборды');
mkdirSync(pages, { recursive: true });
writeFileSync(join(pages, 'Отчёт.html'), '<!doctype html><meta charset="utf-8"><h1>Отчёт недели</h1>');

// No session bus: no keyring, as on a new user's machine without one.
const env = backend_env(state, home, { KORVANE_GATEWAY_PORT: '9' });
delete env.DBUS_SESSION_BUS_ADDRESS;

/**
 * An init script: counts in `window.__showcase_handled` the answers to the showcase reads that the page has
 * handled. The count goes up in a task after the answer's own (the bridge's handler and what its promise runs,
 * such as an open it asks for, come first).
 */
const showcase_handled = () => {
  window.__showcase_handled = 0;
  const reads = new Set();
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (!this.__showcase_heard) {
      this.__showcase_heard = true;
      this.addEventListener('message', (e) => {
        try {
          if (reads.has(JSON.parse(e.data).id)) setTimeout(() => (window.__showcase_handled += 1), 0);
        } catch {
          /* not an answer */
        }
      });
    }
    try {
      const m = JSON.parse(data);
      if (m.cmd === 'dashboard_showcase') reads.add(m.id);
    } catch {
      /* not a call */
    }
    return send.call(this, data);
  };
};

const nav = (page, name) => page.locator('.nav').getByRole('button', { name, exact: true }).click();
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c).length, cmd);

await run_session(start, { env, init: [bridge_recorder, showcase_handled] }, async ({ page, browser, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check("the showcase's refusal is shown once, with the wall's address for the browser", async () => {
    writeFileSync(join(state, 'витрина.json'), JSON.stringify({ pages: ['Отчёт'], at: 1_700_000_000 }));
    const notice = page.locator('.explain', { hasText: 'окна недоступны: Korvane запущена без экрана' });
    await notice.waitFor({ timeout: 20_000 });
    const link = notice.locator('a');
    const href = await link.getAttribute('href');
    assert(!(await link.textContent()).includes('token'), 'the link text shows the bridge key');
    await assert_no_english(page, 'the showcase refusal');
    await page.screenshot({ path: join(artefacts, 'showcase-refused.png') });
    const wall = await browser.newPage();
    await wall.goto(href);
    const shown = await wall.frameLocator('iframe[title="Отчёт"]').locator('h1').textContent({ timeout: 15_000 });
    assert(shown === 'Отчёт недели', `the wall shows ${shown}`);
    await wall.close();
    await notice.getByRole('button', { name: 'Понятно' }).click();
    assert((await notice.count()) === 0, 'the notice stays after «Понятно»');
    // Not tried again: after a reload a showcase read is answered and handled without another open.
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => window.__showcase_handled >= 1, null, { timeout: 30_000 });
    assert((await sent(page, 'dashboard_open')) === 0, 'the showcase was opened again');
    assert((await notice.count()) === 0, 'the refusal is shown again');
  });

  await check('«Убрать» on a dashboard page asks first, naming the page', async () => {
    await nav(page, 'Дашборды');
    await page.locator('iframe[title="Отчёт"]').waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Убрать', exact: true }).click();
    const ask = page.getByText('Убрать страницу «Отчёт»? Она удалится насовсем, вернуть её будет нельзя.');
    await ask.waitFor({ timeout: 5_000 });
    assert(existsSync(join(pages, 'Отчёт.html')), 'the page went before the answer');
    await assert_no_english(page, 'the page removal question');
    await page.screenshot({ path: join(artefacts, 'page-removal.png') });
    await page.getByRole('button', { name: 'Оставить', exact: true }).click();
    assert((await ask.count()) === 0, 'the question stays after «Оставить»');
    assert(existsSync(join(pages, 'Отчёт.html')), '«Оставить» removed the page');
    await page.getByRole('button', { name: 'Убрать', exact: true }).click();
    await page.getByRole('button', { name: 'Да, убрать', exact: true }).click();
    await page.getByText('Страниц пока нет.', { exact: false }).waitFor({ timeout: 10_000 });
    assert(!existsSync(join(pages, 'Отчёт.html')), 'the page file stays after the yes');
  });
});
