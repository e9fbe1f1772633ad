#!/usr/bin/env node
// Browser test of the statistics screen against a real `korvane --headless`: a spend journal written into the
// temporary state folder, administrator keys in its secrets.env, and both providers' cost reports faked on loopback.
// Usage: node e2e/stats.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { audit } from './a11y.mjs';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('stats', { limit_ms: 180_000 });
const { artefacts, state, home } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// This month's lines (stamped now), one line from long before the month, and a line torn by a crash.
const now = Math.floor(Date.now() / 1000);
const line = (at, source, provider, usd, extra = {}) =>
  JSON.stringify({ at, source, provider, model: `${provider}/m`, usd, note: '', ...extra });
const journal = [
  line(now, 'chat', 'anthropic', 0.25),
  line(now, 'meetings', 'openai', 1.0),
  line(now - 40 * 86400, 'chat', 'anthropic', 100),
  line(now, 'video', 'fal', 0.5, { state: 'unknown', request: 'r1' }),
  '{"at":1,"source":"chat","provi',
  line(now, 'video', 'fal', 0.0, { state: 'confirmed', request: 'r1' }),
  line(now, 'chat', 'anthropic', 0.25),
  // One portrait: two paid requests, each charged and then ended by «результат получен»; two cloud transcriptions.
  line(now, 'portraits', 'fal', 0.15, { state: 'unknown', request: 'p1' }),
  line(now, 'portraits', 'fal', 0.15, { state: 'unknown', request: 'p2' }),
  line(now, 'portraits', 'fal', 0.0, { state: 'confirmed', request: 'p1', note: 'результат получен' }),
  line(now, 'portraits', 'fal', 0.0, { state: 'confirmed', request: 'p2', note: 'результат получен' }),
  line(now, 'transcription', 'openai', 0.05),
  line(now, 'transcription', 'openai', 0.05),
].join('\n');
writeFileSync(join(state, 'расходы.jsonl'), `${journal}\n`);
writeFileSync(join(state, 'secrets.env'), 'ANTHROPIC_ADMIN_KEY=test-admin-a\nOPENAI_ADMIN_KEY=test-admin-o\n', { mode: 0o600 });

// Anthropic reports two amounts; OpenAI refuses the key. While `report_gate` holds a promise, Anthropic's report
// waits for it: the month stays being counted for as long as the test looks at it.
const seen = [];
let report_gate = null;
const provider = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  seen.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
  res.setHeader('content-type', 'application/json');
  if (url.pathname === '/v1/organizations/cost_report') {
    if (report_gate) await report_gate;
    res.end(JSON.stringify({ data: [{ results: [{ amount: { value: '3.00', currency: 'USD' } }, { amount: { value: '0.25' } }] }], has_more: false }));
  } else if (url.pathname === '/v1/organization/costs') {
    res.statusCode = 403;
    res.end(JSON.stringify({ error: { message: 'insufficient permissions' } }));
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const fake = `http://127.0.0.1:${provider.address().port}`;
const env = backend_env(state, home, { KORVANE_ANTHROPIC_URL: fake, KORVANE_OPENAI_URL: fake });

/** While `window.__failSpend` holds a text, the page's spend_report calls are answered with it as the bridge's error. */
const failing_spend = () => {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    let m = null;
    try {
      m = JSON.parse(data);
    } catch {
      /* not a call */
    }
    // While `window.__holdMeetings` is set the meetings' list is on its way: its calls wait here, sent on release.
    if (m && m.cmd === 'processed_meetings' && window.__holdMeetings) {
      (window.__heldMeetings ??= []).push([this, data]);
      return;
    }
    if (m && m.cmd === 'spend_report' && window.__failSpend) {
      const reply = JSON.stringify({ id: m.id, ok: false, error: window.__failSpend });
      setTimeout(() => this.onmessage && this.onmessage({ data: reply }), 0);
      return;
    }
    return send.call(this, data);
  };
};

/** Sends the held calls for the meetings' list and holds no more. */
const release_meetings = (page) =>
  page.evaluate(() => {
    window.__holdMeetings = false;
    for (const [ws, data] of window.__heldMeetings ?? []) ws.send(data);
    window.__heldMeetings = [];
  });

/** Each line of a card as its pieces joined by single spaces ("встречи 1 раз 1.00 $"). */
const rows = (card) =>
  card
    .locator('li')
    .evaluateAll((els) =>
      els.map((li) => [...li.childNodes].map((n) => n.textContent.trim()).filter((t) => t).join(' ')),
    );

const month_card = (page) => page.locator('.card', { has: page.getByRole('heading', { name: 'Расходы месяца' }) });

/** What sticks out sideways: the screen's content scrolled, or the month's card past its own or the content's edge. */
const overflow = (page) =>
  page.evaluate(() => {
    const content = document.querySelector('.content');
    const card = [...document.querySelectorAll('.card')].find((c) => c.querySelector('h2')?.textContent === 'Расходы месяца');
    const out = [];
    if (content.scrollWidth > content.clientWidth) out.push(`content ${content.scrollWidth} > ${content.clientWidth}`);
    if (card.scrollWidth > card.clientWidth) out.push(`card ${card.scrollWidth} > ${card.clientWidth}`);
    const right = content.getBoundingClientRect().right;
    for (const e of card.querySelectorAll('*'))
      if (e.getBoundingClientRect().right > card.getBoundingClientRect().right + 0.5 || e.getBoundingClientRect().right > right)
        out.push(`${e.tagName.toLowerCase()} «${e.textContent.slice(0, 30)}» ends at ${Math.round(e.getBoundingClientRect().right)}`);
    return out;
  });

/** The legend's colours with each one's contrast against the card behind it. */
const legend_colours = (page) =>
  month_card(page).evaluate((card) => {
    const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const back = getComputedStyle(card).backgroundColor;
    return [...card.querySelectorAll('.legend li')].map((li) => {
      const colour = getComputedStyle(li.querySelector('.dot')).backgroundColor;
      const [a, b] = [lum(colour), lum(back)].sort((x, y) => y - x);
      return { label: li.querySelector('.muted').textContent, colour, contrast: (a + 0.05) / (b + 0.05) };
    });
  });

async function open_stats(page) {
  await page.locator('.nav button', { hasText: 'Обзор' }).click();
  await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor();
  await page.locator('.nav button', { hasText: 'Статистика' }).click();
  await page.getByRole('heading', { name: 'Надёжность сервисов' }).waitFor({ timeout: 10_000 });
}

await run_session(start, { env, init: [failing_spend], cleanup: () => provider.close() }, async ({ page, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check('while the month is counted only that is said: no figure, no «cost nothing»', async () => {
    let release;
    report_gate = new Promise((r) => (release = r));
    try {
      await open_stats(page);
      const month = month_card(page);
      await month.getByText('Считаю…', { exact: true }).waitFor({ timeout: 10_000 });
      const tile = page.locator('.tiles .tile', { hasText: 'Расходы за месяц' });
      assert((await tile.locator('.headline').textContent()) === 'Считаю…', `the tile reads ${await tile.textContent()}`);
      assert(!(await month.textContent()).includes('ничего не стоило'), `the month card reads: ${await month.textContent()}`);
      assert(!(await page.locator('.content').textContent()).includes('0.00 $'), 'a figure is shown while counting');
    } finally {
      report_gate = null;
      release();
    }
  });

  await check('until the meetings\' list has come their count is being counted, never «0»', async () => {
    await page.addInitScript(() => {
      if (sessionStorage.getItem('holdMeetings')) window.__holdMeetings = true;
    });
    await page.evaluate(() => sessionStorage.setItem('holdMeetings', '1'));
    await page.reload();
    await page.evaluate(() => sessionStorage.removeItem('holdMeetings'));
    try {
      await open_stats(page);
      const tile = page.locator('.tiles .tile', { hasText: 'Встреч за 14 дней' });
      await tile.waitFor({ timeout: 10_000 });
      assert((await tile.locator('.headline').textContent()) === 'Считаю…', `the meetings' tile reads ${await tile.textContent()}`);
      const chart = page.locator('.card', { has: page.getByRole('heading', { name: 'Встречи за 14 дней' }) });
      assert((await chart.getByText('Считаю…', { exact: true }).count()) === 1, `the meetings' chart reads ${await chart.textContent()}`);
      assert(await page.evaluate(() => (window.__heldMeetings ?? []).length > 0), 'the meetings\' list was never asked for');
      await release_meetings(page);
      await tile.locator('.headline', { hasText: /^0$/ }).waitFor({ timeout: 10_000 });
      assert((await tile.textContent()).includes('0 расшифровано'), `the counted tile reads ${await tile.textContent()}`);
      // What is counted of the services is their state and restarts: no bar reads as a share of time in service.
      const uptime = page.locator('section.card', { has: page.getByRole('heading', { name: 'Надёжность сервисов' }) });
      assert((await uptime.locator('.track').count()) === 0, 'the services card draws uptime bars');
      const found = await audit(page, 'the statistics once the meetings are counted');
      assert(found.length === 0, found.join('\n'));
    } finally {
      await release_meetings(page);
    }
  });

  await check('the report shows the month from the journal and each provider figure or trouble', async () => {
    const spent = page.locator('section.card', { has: page.getByRole('heading', { name: 'Потрачено с начала месяца' }) });
    await spent.waitFor({ timeout: 40_000 });
    assert((await spent.locator('.headline').textContent()) === '2.40 $', `ours is ${await spent.locator('.headline').textContent()}`);
    const lines = await rows(spent);
    // Each kind by its name and its paid requests only (a request's end is none), the count said in Russian.
    const expected = [
      'встречи 1 раз 1.00 $',
      'разговор 2 раза 0.50 $',
      'ролики 1 раз 0.50 $',
      'портреты 2 раза 0.30 $',
      'расшифровка в облаке 2 раза 0.10 $',
      'openai 1.10 $',
      'fal 0.80 $',
      'anthropic 0.50 $',
    ];
    // Equal sums come in no fixed order: the two rows of 0.50 $ are compared as a set.
    assert(lines.length === expected.length, `rows: ${JSON.stringify(lines)}`);
    assert(
      JSON.stringify([lines[0], ...lines.slice(3)]) === JSON.stringify([expected[0], ...expected.slice(3)]) &&
        JSON.stringify(lines.slice(1, 3).sort()) === JSON.stringify(expected.slice(1, 3).sort()),
      `rows: ${JSON.stringify(lines)}`,
    );
    // The month's chart says what was spent, never that the cloud cost nothing.
    const month = page.locator('.card', { has: page.getByRole('heading', { name: 'Расходы месяца' }) });
    await month.waitFor({ timeout: 10_000 });
    assert(!(await month.textContent()).includes('ничего не стоило'), `the month card reads: ${await month.textContent()}`);

    const bill = page.locator('section.card', { has: page.getByRole('heading', { name: 'По счёту провайдера' }) });
    assert(
      JSON.stringify(await rows(bill)) === JSON.stringify(['anthropic 3.25 $', 'openai ответ 403 (доступ запрещён)']),
      `provider rows: ${JSON.stringify(await rows(bill))}`,
    );
    await bill.locator('.dim', { hasText: 'Остаток провайдеры по API не отдают — он виден только в их кабинете.' }).waitFor();

    // What reached the providers: the admin keys, and the start of the month as each one wants it.
    const a = seen.find((s) => s.path === '/v1/organizations/cost_report');
    const o = seen.find((s) => s.path === '/v1/organization/costs');
    assert(a && o, `requests: ${JSON.stringify(seen.map((s) => s.path))}`);
    assert(a.headers['x-api-key'] === 'test-admin-a' && a.headers['anthropic-version'] === '2023-06-01', 'anthropic headers');
    assert(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/.test(a.query.starting_at), `starting_at ${a.query.starting_at}`);
    assert(Number(o.query.start_time) === Date.parse(a.query.starting_at) / 1000, `start_time ${o.query.start_time}`);
    assert(Number(o.query.start_time) <= now && Number(o.query.start_time) > now - 32 * 86400, 'start_time is not this month');
    assert(o.headers.authorization === 'Bearer test-admin-o', 'openai authorization');
    assert(!String(a.headers['user-agent'] ?? '').startsWith('Korvane'), 'the report client sent the application User-Agent');
    await page.screenshot({ path: join(artefacts, 'stats.png'), fullPage: true });
  });

  await check('each kind of the month has a colour of its own that stands out of the card', async () => {
    const legend = await legend_colours(page);
    assert(legend.length === 5, `legend ${JSON.stringify(legend)}`);
    assert(new Set(legend.map((l) => l.colour)).size === legend.length, `shared colours: ${JSON.stringify(legend)}`);
    for (const l of legend) assert(l.contrast >= 3, `«${l.label}» ${l.colour} stands at ${l.contrast.toFixed(2)}:1`);
  });

  await check('the month card stays within the screen at 1280 and 900 px', async () => {
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 800 });
      await month_card(page).locator('.legend li').first().waitFor();
      const out = await overflow(page);
      assert(out.length === 0, `at ${width} px: ${out.join('; ')}`);
      await page.screenshot({ path: join(artefacts, `stats-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check('a failing spend_report replaces only its own section', async () => {
    await page.evaluate(() => {
      window.__failSpend = 'журнал трат недоступен';
    });
    await open_stats(page);
    await page.locator('p.explain', { hasText: 'журнал трат недоступен' }).waitFor({ timeout: 10_000 });
    assert((await page.getByRole('heading', { name: 'Потрачено с начала месяца' }).count()) === 0, 'the old report stays');
    assert((await page.getByRole('heading', { name: 'По счёту провайдера' }).count()) === 0, 'the provider card stays');
    await page.locator('.tiles .tile', { hasText: 'Расходы за месяц' }).waitFor();
    await page.getByRole('heading', { name: /^Встречи за 14 дней$/ }).waitFor();
    await page.getByRole('heading', { name: 'Длительность встреч' }).waitFor();

    // Opened again with the bridge well, the report comes back.
    await page.evaluate(() => {
      window.__failSpend = null;
    });
    await open_stats(page);
    await page.getByRole('heading', { name: 'Потрачено с начала месяца' }).waitFor({ timeout: 40_000 });
  });
});
