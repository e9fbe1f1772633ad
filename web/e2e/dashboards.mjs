#!/usr/bin/env node
// Browser test of the dashboard pages' fetch bridge and the dashboard window's wall against a real
// `korvane --headless`: page files of the state folder whose scripts call fetch, a loopback server that echoes
// what reaches it. Usage: node e2e/dashboards.mjs <path to korvane> [artefact folder]. Exits 77 only when
// chromium is missing.
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';
import { tab_to } from './a11y.mjs';

const start = script_start('dashboards', { limit_ms: 240_000 });
const { artefacts, state, home } = start;

// Echoes method, path, the test's header and the body; /missing answers 404 in plain text.
const seen = [];
// Answers to /hold/… wait until the test releases them, so the order of answers is the test's.
const held = new Map();
const release = (url) => held.get(url)();
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    seen.push({ method: req.method, url: req.url, key: req.headers['x-key'] ?? null, body });
    if (req.url.startsWith('/hold/')) {
      held.set(req.url, () => res.writeHead(200).end(`GET ${req.url}`));
      return;
    }
    if (req.url === '/missing') {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('нет такого');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(`${req.method} ${req.url} ${req.headers['x-key'] ?? '-'} ${body}`);
  });
});
await new Promise((res) => server.listen(0, '127.0.0.1', res));
const base = `http://127.0.0.1:${server.address().port}`;

// Every page makes its requests one after another and shows what came back in #done.
const page_file = (name, calls) => `<!doctype html><meta charset="utf-8"><pre id="done"></pre><script>
(async () => {
  const got = [];
  for (const [url, opts] of ${JSON.stringify(calls)}) {
    try {
      const r = await fetch(url, opts);
      got.push([r.status, r.headers.get('content-type'), await r.text()]);
    } catch (e) {
      got.push(['error', String(e.message)]);
    }
  }
  document.getElementById('done').textContent = JSON.stringify(got);
})();
</script>`;
const pages = join(state, 'дашборды');
mkdirSync(pages, { recursive: true });
writeFileSync(
  join(pages, 'Первая.html'),
  page_file('Первая', [
    [`${base}/first`, undefined],
    [`${base}/post`, { method: 'post', headers: { 'X-Key': 'k1' }, body: 'тело' }],
    [`${base}/missing`, undefined],
    [`${base}/x`, { method: 'BAD METHOD' }],
  ]),
);
writeFileSync(join(pages, 'Вторая.html'), page_file('Вторая', [[`${base}/second`, undefined]]));
for (const [name, at] of [['Ждущая', 1_700_000_900], ['Другая', 1_700_000_800]]) {
  const file = join(pages, `${name}.html`);
  writeFileSync(file, page_file(name, [[`${base}/hold/${name === 'Ждущая' ? 'a' : 'b'}`, undefined]]));
  utimesSync(file, at, at);
}

const env = backend_env(state, home, { KORVANE_GATEWAY_PORT: '9' });
// What the page showed once its requests were answered.
const wait_done = async (page, title) => {
  const result = page.frameLocator(`iframe[title="${title}"]`).locator('#done:not(:empty)');
  await result.waitFor({ timeout: 20_000 });
  return JSON.parse(await result.textContent());
};

await run_session(start, { env, cleanup: () => new Promise((res) => server.close(res)) }, async ({ page, browser, address, check }) => {
  const origin = new URL(address).origin;
  const token = new URL(address).hash.replace(/^#token=/, '');
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check('two framed pages on the wall each get the answers to their own requests', async () => {
    const wall = await browser.newPage();
    const names = ['Первая', 'Вторая'].map(encodeURIComponent).join(',');
    await wall.goto(`${origin}/index.html?dashboard=1&pages=${names}#token=${encodeURIComponent(token)}`);
    const first = await wait_done(wall, 'Первая');
    const second = await wait_done(wall, 'Вторая');
    const json = 'application/json';
    assert(
      JSON.stringify(first) ===
        JSON.stringify([
          [200, json, 'GET /first - '],
          [200, json, 'POST /post k1 тело'],
          [404, json, 'нет такого'],
          ['error', 'непонятный способ запроса'],
        ]),
      `first page got ${JSON.stringify(first)}`,
    );
    assert(JSON.stringify(second) === JSON.stringify([[200, json, 'GET /second - ']]), `second page got ${JSON.stringify(second)}`);
    // Each request went out once; the refused method sent nothing.
    const urls = seen.map((r) => r.url).filter((u) => !u.startsWith('/hold/')).sort();
    assert(JSON.stringify(urls) === JSON.stringify(['/first', '/missing', '/post', '/second']), `requests ${JSON.stringify(urls)}`);
    await wall.screenshot({ path: join(artefacts, 'wall.png') });
    await wall.close();
  });

  const wall_url = (names) =>
    `${origin}/index.html?dashboard=1&pages=${names.map(encodeURIComponent).join(',')}#token=${encodeURIComponent(token)}`;

  await check('the wall puts 1, 3 and 5 pages in 1, 2 and 3 columns, row by row', async () => {
    const names = ['Один', 'Два', 'Три', 'Четыре', 'Пять'];
    for (const n of names) writeFileSync(join(pages, `${n}.html`), page_file(n, []));
    for (const [count, columns] of [[1, 1], [3, 2], [5, 3]]) {
      const wall = await browser.newPage();
      await wall.setViewportSize({ width: 1200, height: 800 });
      const shown = names.slice(0, count);
      await wall.goto(wall_url(shown));
      for (const n of shown) await wait_done(wall, n);
      const boxes = [];
      for (const n of shown) boxes.push(await wall.locator(`iframe[title="${n}"]`).boundingBox());
      const lefts = [...new Set(boxes.map((b) => Math.round(b.x)))].sort((a, b) => a - b);
      const tops = [...new Set(boxes.map((b) => Math.round(b.y)))].sort((a, b) => a - b);
      const rows = Math.ceil(count / columns);
      const where = JSON.stringify(boxes.map((b) => [Math.round(b.x), Math.round(b.y), Math.round(b.width)]));
      assert(lefts.length === columns && tops.length === rows, `${count} pages: ${where}`);
      boxes.forEach((b, i) => {
        assert(Math.round(b.x) === lefts[i % columns] && Math.round(b.y) === tops[Math.floor(i / columns)], `${count} pages, ${shown[i]} out of place: ${where}`);
        // Each cell is its column's share of the window, less the one-pixel gaps.
        assert(Math.abs(b.width - 1200 / columns) <= columns, `${count} pages, ${shown[i]} is ${b.width} px wide`);
        assert(Math.abs(b.height - 800 / rows) <= rows, `${count} pages, ${shown[i]} is ${b.height} px high`);
      });
      await wall.screenshot({ path: join(artefacts, `wall-${count}.png`) });
      await wall.close();
    }
  });

  await check('Escape and the ✕ button ask the backend to close the dashboard window', async () => {
    const wall = await browser.newPage();
    // What went over the page's own bridge socket, both ways.
    const sent = [];
    const answers = new Map();
    wall.on('websocket', (ws) => {
      ws.on('framesent', (f) => {
        const m = JSON.parse(f.payload);
        if (m.cmd) sent.push(m);
      });
      ws.on('framereceived', (f) => {
        const m = JSON.parse(f.payload);
        if ('id' in m) answers.set(m.id, m);
      });
    });
    await wall.goto(wall_url(['Один']));
    await wait_done(wall, 'Один');
    const closes = () => sent.filter((m) => m.cmd === 'dashboard_close');
    const answered = async (n) => {
      for (let i = 0; i < 100 && closes().filter((m) => answers.has(m.id)).length < n; i++) await wall.waitForTimeout(100);
      const got = closes().map((m) => answers.get(m.id));
      assert(got.length === n && got.every((a) => a && a.ok === true && a.value === null), `closes ${JSON.stringify(got)}`);
    };
    assert(closes().length === 0, 'closed before anything was pressed');
    await wall.keyboard.press('Escape');
    await answered(1);
    const button = wall.getByRole('button', { name: 'Закрыть окно' });
    assert((await button.getAttribute('title')) === 'Закрыть (Esc)', 'the close button has no tooltip');
    await button.click();
    await answered(2);
    // by the keyboard alone: Tab reaches the button (its ring shown) and Enter presses it
    await tab_to(wall, 'button', { text: 'Закрыть окно', limit: 10 });
    await wall.keyboard.press('Enter');
    await answered(3);
    // After a click into the page, Esc pressed inside its frame still closes, and Tab comes back to «✕».
    await wall.frameLocator('iframe[title="Один"]').locator('#done').click();
    const in_frame = await wall.evaluate(() => document.activeElement?.tagName === 'IFRAME');
    assert(in_frame, `the click left the focus on ${await wall.evaluate(() => document.activeElement?.tagName)}`);
    await wall.keyboard.press('Escape');
    await answered(4);
    await tab_to(wall, 'button', { text: 'Закрыть окно', limit: 2 });
    await wall.close();
  });

  await check('a framed page reaches the bridge neither by its own socket nor by a fetch with a forged Origin', async () => {
    // The page is given the bridge's address and even the real token: its socket still comes from no origin
    // of ours, and a fetch goes out from the backend without the token, whatever Origin it claims.
    const bridge = `127.0.0.1:${new URL(address).port}`;
    const upgrade = {
      Origin: origin,
      Upgrade: 'websocket',
      Connection: 'Upgrade',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    };
    writeFileSync(
      join(pages, 'Мост.html'),
      `<!doctype html><meta charset="utf-8"><pre id="done"></pre><script>
(async () => {
  const socket = (url) => new Promise((done) => {
    const got = ['ws'];
    const ws = new WebSocket(url);
    ws.onopen = () => { got.push('open'); ws.send(JSON.stringify({ id: 1, cmd: 'get_config', args: {} })); };
    ws.onmessage = (m) => got.push('answer ' + m.data);
    ws.onclose = () => { got.push('closed'); done(got); };
  });
  const got = [];
  got.push(await socket('ws://${bridge}/bridge'));
  got.push(await socket('ws://${bridge}/bridge?token=${encodeURIComponent(token)}&label=main'));
  for (const url of ['http://${bridge}/bridge', 'http://${bridge}/bridge?token=guess']) {
    try {
      const r = await fetch(url, { headers: ${JSON.stringify(upgrade)} });
      got.push([r.status, await r.text()]);
    } catch (e) {
      got.push(['error', String(e.message)]);
    }
  }
  document.getElementById('done').textContent = JSON.stringify(got);
})();
</script>`,
    );
    const wall = await browser.newPage();
    await wall.goto(wall_url(['Мост']));
    const got = await wait_done(wall, 'Мост');
    const refused = [403, 'нет доступа: неверный токен'];
    assert(
      JSON.stringify(got) === JSON.stringify([['ws', 'closed'], ['ws', 'closed'], refused, refused]),
      `the framed page got ${JSON.stringify(got)}`,
    );
    await wall.close();
  });

  await check('an answer that arrives after a page switch never reaches the next page', async () => {
    const seen_url = async (url) => {
      for (let i = 0; i < 200 && !seen.some((r) => r.url === url); i++) await new Promise((r) => setTimeout(r, 100));
      assert(seen.some((r) => r.url === url), `${url} never arrived`);
    };
    await page.locator('.nav').getByRole('button', { name: 'Дашборды', exact: true }).click();
    await page.locator('.tabs').getByRole('button', { name: 'Ждущая', exact: true }).click();
    await page.locator('iframe[title="Ждущая"]').waitFor({ timeout: 15_000 });
    await seen_url('/hold/a');
    await page.locator('.tabs').getByRole('button', { name: 'Другая', exact: true }).click();
    await page.locator('iframe[title="Другая"]').waitFor({ timeout: 15_000 });
    await seen_url('/hold/b');
    // The old page's answer (its request number 1) comes first, the new page's own one after it.
    release('/hold/a');
    release('/hold/b');
    const got = await wait_done(page, 'Другая');
    assert(JSON.stringify(got) === JSON.stringify([[200, 'application/json', 'GET /hold/b']]), `the new page got ${JSON.stringify(got)}`);
  });
});
