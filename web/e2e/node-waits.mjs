#!/usr/bin/env node
// A node and its mac's waits, against the real backend and the test brain: a machine that never paired says so from
// its first paint, its link's state held back; an unpaired node's agent says where to pair; a key and the calendar's
// link saved while the mac takes them and never answers show the wait's seconds and bound and can be left; a run of
// «Запустить сейчас» the mac took is shown as sent, with its time, after a reload (and, sent to a mac that answers no
// state, after a restart too); and with the mac gone, «Обзор» from its first paint never says «не сопряжено» nor
// shows a green dot.
// Usage: node e2e/node-waits.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { audit } from './a11y.mjs';
import { assert, assert_no_english, backend_env, card, finish_wizard, korvane_call, restart_with, run_session, script_start, start_test_brain } from './lib.mjs';

const start = script_start('node-waits', { limit_ms: 280_000 });
const { artefacts, state, home, root } = start;
const seed = '46'.repeat(32);
const store = join(root, 'brain-store');  // the nodes the brain learned by pairing, kept across its restarts
const brain_args = (more) => ['--seed', seed, '--name', 'Тихий мак', '--store', store, ...more];

// First the mac that takes every request and answers none of them, not even a state or a command.
let { brain, ports } = await start_test_brain(start.exe, brain_args(['--code', '246802', '--mode', 'mute']));

const runtime = join(home, 'runtime');
const manifests = join(home, 'manifests');
mkdirSync(runtime, { recursive: true });
mkdirSync(manifests, { recursive: true });
const env = backend_env(state, home, { KORVANE_RUNTIME: runtime, KORVANE_MANIFESTS: manifests });
delete env.DBUS_SESSION_BUS_ADDRESS;  // the secrets in this run's state folder
const call = korvane_call(start.call_exe, env);

const nav = (page, label) => page.locator('.nav button', { hasText: label }).first().click();
async function open_tab(page, label) {
  await nav(page, label);
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
async function no_violations(page, where) {
  const found = await audit(page, where);
  assert(found.length === 0, found.join('\n'));
}
// Waits (20 s at most) for the backend's link status to pass `ok`.
async function link_until(ok) {
  const until = Date.now() + 20_000;
  let last = null;
  while (Date.now() < until) {
    last = (await call('link_state', {})).status ?? '';
    if (ok(last)) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`the link stayed «${last}»`);
}
const wait_line = /Сохранено здесь · жду ответа мака: \d+ с из 90 с/;

// Every state of the overview's link tile from the page's first paint that says what is not known yet, or that an
// offline mac is on line.
const watch_link_tile = () => {
  window.__link_wrong = [];
  const look = () => {
    const tile = [...document.querySelectorAll('.tile')].find((t) => t.textContent.includes('Связь с маком'));
    if (!tile) return;
    const green = (tile.querySelector('.dot')?.getAttribute('style') ?? '').includes('--accent');
    const text = tile.textContent;
    if (text.includes('не сопряжено') || green) window.__link_wrong.push(`${text}${green ? ' (зелёная точка)' : ''}`);
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
};

// While the tab's sessionStorage holds "holdLink", the link's state never answers (as while the secret store keeps it
// waiting), and every text the link's tile or screen shows from the first paint that says it is being checked is
// kept in `window.__link_checking`.
const hold_link_state = () => {
  if (!sessionStorage.getItem('holdLink')) return;
  window.__link_checking = [];
  window.__link_held = 0;
  const look = () => {
    for (const el of document.querySelectorAll('.tile, section.card'))
      if (el.textContent.includes('Связь с маком') && el.textContent.includes('проверяю связь')) window.__link_checking.push(el.textContent);
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
  const Real = window.WebSocket;
  const ids = new Set();
  window.WebSocket = function (url, protocols) {
    const ws = new Real(url, protocols);
    for (const item of (new URL(url, location.href).searchParams.get('calls') ?? '').split(',')) {
      const [id, cmd] = item.split(':');
      if (cmd === 'link_state') ids.add(id);
    }
    const send = ws.send.bind(ws);
    ws.send = (data) => {
      try {
        const m = JSON.parse(data);
        if (m.cmd === 'link_state') ids.add(String(m.id));
      } catch {
        /* not a call */
      }
      send(data);
    };
    let handler = null;
    Object.defineProperty(ws, 'onmessage', {
      get: () => handler,
      set: (h) => {
        handler = h;
        Real.prototype.__lookupSetter__('onmessage').call(ws, (ev) => {
          let m = null;
          try {
            m = JSON.parse(ev.data);
          } catch {
            /* not an answer */
          }
          if (m && ids.has(String(m.id))) {
            window.__link_held += 1;
            return;
          }
          h?.(ev);
        });
      },
    });
    return ws;
  };
};

await run_session(start, { env, init: [hold_link_state], cleanup: async () => brain.kill('SIGTERM') }, async (session) => {
  const { page, check } = session;
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(session.address);
  await finish_wizard(page, 'Всё на этой машине');

  await check('a machine that never paired says «не сопряжено» from its first paint, its link\'s state still on the way', async () => {
    await page.evaluate(() => sessionStorage.setItem('holdLink', '1'));
    try {
      await page.reload();
      await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
      const tile = page.locator('.tile', { hasText: 'Связь с маком' });
      await tile.getByText('не сопряжено', { exact: true }).waitFor({ timeout: 5000 });
      await open_tab(page, 'Связь с маком');
      await page.getByRole('button', { name: 'Сопрячь' }).waitFor({ timeout: 5000 });
      await no_violations(page, 'the never-paired link screen from its first paint');
      assert((await page.evaluate(() => window.__link_held)) > 0, 'the link\'s state was never held back');
      const checking = await page.evaluate(() => window.__link_checking);
      assert(Array.isArray(checking) && checking.length === 0, `the link was being checked: ${JSON.stringify(checking)}`);
    } finally {
      await page.evaluate(() => sessionStorage.removeItem('holdLink'));
    }
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
  });

  await restart_with(session, state, (c) => {
    c.mode = 'node';
    c.link_port = ports.link;
  });
  // The brain's copy of the built-in jobs, as this machine lists them before any mac is paired.
  const [brief] = (await call('jobs_list', {})).filter((j) => j.id === 'morning-brief');
  assert(brief && brief.last.state === 'never', `the local list: ${JSON.stringify(brief)}`);

  await check('an unpaired node\'s agent says this machine is not paired and where to pair it', async () => {
    await open_tab(page, 'Агент');
    const input = page.getByPlaceholder('Спросить агента');
    await input.fill('какая погода?');
    await input.press('Enter');
    const said = page.locator('.turn.error', { hasText: 'не сопряжён' });
    await said.waitFor({ timeout: 5000 });
    const text = await said.textContent();
    assert(text.includes('«Связь с маком»'), `the agent says: ${text}`);
    assert((await page.locator('.turn', { hasText: 'Мак не ответил' }).count()) === 0, 'the agent waits for a mac there is not');
    await no_violations(page, 'the unpaired node\'s agent');
  });

  await open_tab(page, 'Связь с маком');
  await page.getByPlaceholder(/адрес/).fill('127.0.0.1');
  await page.getByPlaceholder('код с экрана мака').fill('246802');
  await page.getByRole('button', { name: 'Сопрячь' }).click();
  await page.getByText(/^Тихий мак · онлайн, /).waitFor({ timeout: 20_000 });

  await check('a key saved on a node waits for the silent mac with its seconds and bound, and the wait can be left', async () => {
    await open_tab(page, 'Ключи');
    const name = await page
      .locator('[data-secret]')
      .filter({ has: page.getByRole('button', { name: 'Задать' }) })
      .first()
      .getAttribute('data-secret');
    const row = page.locator(`[data-secret="${name}"]`);
    await row.getByRole('button', { name: 'Задать' }).click();
    await row.locator('input[type=password]').fill('ключ-для-мака');
    await row.getByRole('button', { name: 'Сохранить' }).click();
    await row.getByText(wait_line).waitFor({ timeout: 10_000 });
    await no_violations(page, 'a key waiting for the mac');
    await page.screenshot({ path: join(artefacts, 'key-wait.png'), fullPage: true });
    await row.getByRole('button', { name: 'Не ждать' }).click();
    await row.getByText('перестал ждать через').waitFor({ timeout: 5000 });
    const said = await row.textContent();
    assert(said.includes('на маке это пока не подтверждено') && !said.includes('не на связи'), `the row says: ${said}`);
    await row.locator('.badge', { hasText: 'задан' }).waitFor({ timeout: 5000 });
    assert(await row.getByRole('button', { name: 'Заменить' }).isEnabled(), 'the key cannot be saved again after the wait was left');
    const here = (await call('secrets_status', {})).find((s) => s.name === name);
    assert(here && here.present, `${name} is not saved here: ${JSON.stringify(here)}`);
  });

  await check('the calendar\'s link saved on a node shows the same wait in its card, and it can be left', async () => {
    await open_tab(page, 'Источники');
    const calendar = card(page, 'Календарь');
    await calendar.locator('input[type=password]').fill('https://calendar.example/ical/basic.ics');
    await calendar.getByRole('button', { name: 'Сохранить' }).click();
    await calendar.getByText(wait_line).waitFor({ timeout: 10_000 });
    await no_violations(page, 'the calendar link waiting for the mac');
    await calendar.getByRole('button', { name: 'Не ждать' }).click();
    await calendar.getByText('перестал ждать через').waitFor({ timeout: 5000 });
    await assert_no_english(page, 'the calendar link saved on a node');
  });

  // A mac on the link that takes commands and answers no state: its job list is null.
  brain.kill('SIGTERM');
  await new Promise((r) => brain.once('exit', r));
  await link_until((s) => !s.startsWith('онлайн'));
  ({ brain } = await start_test_brain(start.exe, brain_args(['--link-port', String(ports.link)])));

  await check('a run sent to a mac that answers no state keeps its sent time across a reload and a restart', async () => {
    await link_until((s) => s.startsWith('онлайн'));
    await open_tab(page, 'Задачи');
    const job = card(page, 'Разбор входящих');
    await job.getByRole('button', { name: 'Запустить сейчас' }).click();
    const sent = job.getByText(/^Отправлено на мак \d/);
    await sent.waitFor({ timeout: 15_000 });
    const said = await sent.textContent();
    assert((await job.getByText('ещё ни разу не запускалась').count()) === 0, `the card reads ${await job.textContent()}`);
    await no_violations(page, 'a job sent to a mac that answers no state');
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
    await open_tab(page, 'Задачи');
    await sent.waitFor({ timeout: 15_000 });
    assert((await sent.textContent()) === said, `after a reload: ${await sent.textContent()}, before: ${said}`);
    await restart_with(session, state, () => {});
    await open_tab(page, 'Задачи');
    await sent.waitFor({ timeout: 15_000 });
    assert((await sent.textContent()) === said, `after a restart: ${await sent.textContent()}, before: ${said}`);
    const listed = (await call('jobs_list', {})).find((j) => j.id === 'inbox-sweep');
    assert(listed && typeof listed.sent_at === 'number', `the backend's row: ${JSON.stringify(listed)}`);
  });

  // Now a mac that answers for its jobs and takes their commands, reached once the link has seen the first one go.
  brain.kill('SIGTERM');
  await new Promise((r) => brain.once('exit', r));
  await link_until((s) => !s.startsWith('онлайн'));
  ({ brain } = await start_test_brain(start.exe, brain_args(['--link-port', String(ports.link), '--state', `jobs=${JSON.stringify([brief])}`])));

  await check('a run the mac took says it was sent and when, in place of «ещё ни разу не запускалась», after a reload too', async () => {
    await link_until((s) => s.startsWith('онлайн'));
    await open_tab(page, 'Задачи');
    const job = card(page, brief.name);
    await job.getByRole('button', { name: 'Запустить сейчас' }).click();
    await job.getByText(/^Отправлено на мак \d/).waitFor({ timeout: 15_000 });
    assert((await job.getByText('ещё ни разу не запускалась').count()) === 0, `the card reads ${await job.textContent()}`);
    await no_violations(page, 'a job sent to the mac');
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
    await open_tab(page, 'Задачи');
    await job.getByText(/^Отправлено на мак \d/).waitFor({ timeout: 15_000 });
    assert((await job.getByText('ещё ни разу не запускалась').count()) === 0, `after a reload the card reads ${await job.textContent()}`);
  });

  await check('with the mac gone, «Обзор» from its first paint says the link is being checked, and offline is never green', async () => {
    brain.kill('SIGTERM');
    await new Promise((r) => brain.once('exit', r));
    await page.addInitScript(watch_link_tile);
    await restart_with(session, state, () => {});
    const tile = page.locator('.tile', { hasText: 'Связь с маком' });
    // The state has come and the first attempt to reach the mac has failed: the tile names the mac and why.
    await tile.getByText(/переподключаюсь|офлайн/).waitFor({ timeout: 20_000 });
    await tile.getByText('Тихий мак').waitFor({ timeout: 5000 });
    const wrong = await page.evaluate(() => window.__link_wrong);
    assert(wrong.length === 0, `the tile said: ${wrong.join(' | ')}`);
    await open_tab(page, 'Связь с маком');
    const dots = await card(page, 'Связь с маком').locator('.dot').evaluateAll((all) => all.map((d) => d.getAttribute('style') ?? ''));
    assert(dots.length >= 2 && !dots.some((d) => d.includes('--accent')), `the offline mac's dots on «Связь с маком»: ${dots.join(' | ')}`);
    await no_violations(page, 'the link screen with the mac offline');
    await open_tab(page, 'Обзор');
    assert((await page.evaluate(() => window.__link_wrong)).length === 0, 'the tile turned green or unpaired later');
  });
});
