#!/usr/bin/env node
// Browser tests of the page against a real `korvane --headless` on a temporary state folder, driven through
// Debian's chromium. Usage: node e2e/run.mjs <path to korvane> [artefact folder]
// Exits 77 (skipped) when the executable or the browser is not there.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SKIP, assert, backend_env, bridge_recorder as recorder, run_session, script_start } from './lib.mjs';

const start = script_start('page', { skip_without_exe: true });
const { artefacts, state, home } = start;

// An executable without the command bridge yet: nothing to drive. Reported as skipped, never as passed.
const no_bridge = (e) => {
  if (!(e && e.noBridge && process.env.KORVANE_E2E_REQUIRE !== '1')) return undefined;
  console.log('SKIP: korvane starts but serves no page yet (no page address, no bridge.json) — the browser tests need the command bridge');
  return SKIP;
};

await run_session(start, { env: backend_env(state, home), init: [recorder], on_error: no_bridge }, async ({ page, browser, address, check }) => {
  const origin = new URL(address).origin;
  const token = new URL(address).hash.replace(/^#token=/, '');

  await check('a fresh state folder starts with the first-run wizard', async () => {
    await page.goto(address);
    await page.getByText('первый запуск').waitFor({ timeout: 10_000 });
    await page.getByRole('heading', { name: 'Что за машина' }).waitFor();
    assert(!page.url().includes('token='), 'the token stays in the visible address');
    assert((await page.locator('.sidebar').count()) === 0, 'the shell is shown behind the wizard');
  });

  await check('choosing the recorder mode and finishing lands on the overview and saves the settings', async () => {
    const next = page.getByRole('button', { name: 'Дальше' });
    await next.waitFor();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Дальше');
      return b && !b.disabled;
    }, null, { timeout: 15_000 });
    await next.click();
    await page.getByRole('heading', { name: 'Режим работы' }).waitFor();
    await page.locator('label.choice', { hasText: 'Диктофон' }).click();
    assert(await page.locator('input[name=mode][value=recorder]').isChecked(), 'the recorder mode is not chosen');
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
    await page.getByRole('button', { name: 'Готово — запустить' }).click();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
    await page.locator('.tiles .tile').first().waitFor();
    assert((await page.locator('.tiles .tile').count()) === 4, 'the overview does not show four tiles');
    const finish = (await page.evaluate(() => window.__sent)).filter((s) => s.cmd === 'finish_setup');
    assert(finish.length === 1, `finish_setup was sent ${finish.length} times`);
    assert(finish[0].args.mode === 'recorder', `finish_setup carried mode ${finish[0].args.mode}`);
    const config = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(config.configured === true, `korvane.json says configured ${config.configured}`);
    assert(config.mode === 'recorder', `korvane.json says mode ${config.mode}`);
    await page.screenshot({ path: join(artefacts, 'overview.png'), fullPage: true });
  });

  await check('the polls call their commands every second and every five seconds', async () => {
    // Judged by counts over the window of the slow ticks, never by single intervals: a loaded machine delays
    // a timer now and then, but the polls keep their rates.
    await page.waitForFunction(
      () => window.__sent.filter((s) => s.cmd === 'agent_jobs').length >= 3,
      null,
      { timeout: 40_000 },
    );
    const sent = await page.evaluate(() => window.__sent);
    const ticks = sent.filter((s) => s.cmd === 'agent_jobs').map((s) => s.t);
    const k = ticks.length - 1; // slow intervals in the window
    const from = ticks[0];
    const to = ticks[ticks.length - 1];
    const within = (cmd, a, b) => sent.filter((s) => s.cmd === cmd && s.t > a && s.t <= b).length;
    for (const cmd of ['recorder_status', 'processed_meetings']) {
      const n = within(cmd, from, to);
      assert(Math.abs(n - 5 * k) <= k + 1, `${cmd} was sent ${n} times in ${k} slow intervals (about ${5 * k} expected)`);
    }
    for (const cmd of ['link_state', 'brain_ready', 'brain_spending', 'jobs_list', 'dashboard_showcase', 'link_components']) {
      // Sent in the same tick as agent_jobs.
      const n = within(cmd, from - 1000, to + 1000);
      assert(n === k + 1, `${cmd} was sent ${n} times in the ${k + 1} slow ticks`);
    }
    for (const cmd of ['components', 'load_error', 'safe_mode', 'meetings_folder', 'get_config']) {
      assert(sent.some((s) => s.cmd === cmd), `${cmd} was not called at start`);
    }
    assert(sent.filter((s) => s.cmd === 'recorder_status').length > sent.filter((s) => s.cmd === 'link_state').length,
      'the one-second poll is not faster than the five-second poll');
  });

  await check('a notice event shows in the notice line', async () => {
    const text = `проверка уведомления ${Date.now()}`;
    // A second bridge client from the page's own origin asks the shell to push the event to every window.
    const reply = await page.evaluate(
      ({ url, text }) =>
        new Promise((res) => {
          const ws = new WebSocket(url);
          const timer = setTimeout(() => res({ ok: false, error: 'no answer in 5 s' }), 5000);
          ws.onerror = () => res({ ok: false, error: 'the test could not open its own bridge connection' });
          ws.onopen = () =>
            ws.send(JSON.stringify({ id: 1, cmd: 'shell:event|emit', args: { event: 'korvane://event', payload: text } }));
          ws.onmessage = (m) => {
            const msg = JSON.parse(String(m.data));
            if (msg.id !== 1) return;
            clearTimeout(timer);
            ws.close();
            res(msg);
          };
        }),
      { url: `${origin.replace('http', 'ws')}/bridge?token=${encodeURIComponent(token)}&label=main`, text },
    );
    assert(reply.ok, `the bridge refused the event emit: ${reply.error}`);
    await page.locator('.content > .explain', { hasText: text }).waitFor({ timeout: 5000 });
  });

  await check('the dashboard address opens the panel wall with its close button', async () => {
    const wall = await browser.newPage();
    await wall.goto(`${origin}/index.html?dashboard=1#token=${encodeURIComponent(token)}`);
    await wall.locator('.wall').getByRole('heading', { name: 'Панели с данными' }).waitFor({ timeout: 10_000 });
    await wall.getByTitle('Закрыть (Esc)').waitFor();
    assert((await wall.locator('.sidebar').count()) === 0, 'the dashboard window shows the main shell');
    await wall.close();
  });
});
