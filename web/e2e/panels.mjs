#!/usr/bin/env node
// Browser test of the data panels and the dashboards screen against a real `korvane --headless` with no brain
// paired: the local brain is korvane-fake-node in the runtime folder printing a rule, the panels' JSON source a
// loopback server here, the pages files of the state folder. Usage: node e2e/panels.mjs <path to korvane>
// [artefact folder]. Exits 77 only when chromium is missing.
import { copyFileSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('panels', { limit_ms: 240_000 });
const { artefacts, state, home } = start;

// The local brain: node of the runtime folder, answering every ask with the rule in this file.
const runtime = join(home, 'runtime');
mkdirSync(join(runtime, 'node', 'bin'), { recursive: true });
copyFileSync(join(dirname(start.exe), 'korvane-fake-node'), join(runtime, 'node', 'bin', 'node'));
// The runtime's script only has to be there: the stand-in node answers without reading it.
mkdirSync(join(runtime, 'brain', 'node_modules', 'openquobb'), { recursive: true });
writeFileSync(join(runtime, 'brain', 'node_modules', 'openquobb', 'openquobb.mjs'), '');
const answer = join(home, 'answer.json');
const rule = (r) => writeFileSync(answer, JSON.stringify({ reply: `Правило:\n${JSON.stringify(r)}` }));
rule({ source: 0, shape: 'line', title: 'Выручка', items: 'rows', label: 'd', value: 'v', unit: '₽' });

// The panels' source: rows of revenue, or a refusal while `down` is set.
let down = false;
const seen = [];
const source = createServer((req, res) => {
  // Node reads header bytes as Latin-1; the key's bytes are UTF-8.
  const key = req.headers['x-api-key'];
  seen.push({ url: req.url, key: key === undefined ? null : Buffer.from(key, 'latin1').toString('utf8'), agent: req.headers['user-agent'] ?? null });
  if (down) {
    res.writeHead(500).end('{}');
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ rows: [{ d: 'пн', v: 10 }, { d: 'вт', v: '12,5' }, { d: 'ср', v: 9 }] }));
});
await new Promise((res) => source.listen(0, '127.0.0.1', res));
const source_url = `http://127.0.0.1:${source.address().port}/stats`;

// Two pages of the agent, the second one newer.
const pages = join(state, 'дашборды');
mkdirSync(pages, { recursive: true });
for (const [name, at] of [['Первая', 1_700_000_000], ['Вторая', 1_700_000_500]]) {
  const file = join(pages, `${name}.html`);
  writeFileSync(file, `<h1>${name} страница</h1>`);
  utimesSync(file, at, at);
}

const env = backend_env(state, home, {
  KORVANE_RUNTIME: runtime,
  KV_FAKE_NODE_STDOUT: answer,
  KORVANE_GATEWAY_PORT: '9',
});

const nav = (page, name) => page.locator('.nav').getByRole('button', { name, exact: true }).click();
const board = (page) => page.locator('section.card', { has: page.getByRole('heading', { name: 'Панели с данными' }) });
const cards = (page) => page.locator('section.card.panel');
const tabs = async (page) => page.locator('.tabs button.tab').allTextContents();
// Closing and opening the constructor shows a fresh panel view, which lists the panels at once.
const reopen = async (page) => {
  await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
  await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
  await board(page).waitFor();
};

await run_session(start, { env, cleanup: () => new Promise((res) => source.close(res)) }, async ({ page, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await nav(page, 'Дашборды');

  await check('the page files are tabs newest first, and «Убрать» shows the next', async () => {
    await page.locator('iframe[title="Вторая"]').waitFor({ timeout: 15_000 });
    const names = await tabs(page);
    assert(JSON.stringify(names) === JSON.stringify(['Вторая', 'Первая', 'Конструктор']), `tabs ${names}`);
    const shown = await page.frameLocator('iframe[title="Вторая"]').locator('h1').textContent();
    assert(shown === 'Вторая страница', `page ${shown}`);
    await page.getByRole('button', { name: 'Убрать', exact: true }).click();
    await page.getByRole('button', { name: 'Да, убрать', exact: true }).click();
    await page.locator('iframe[title="Первая"]').waitFor({ timeout: 10_000 });
    const left = await tabs(page);
    assert(JSON.stringify(left) === JSON.stringify(['Первая', 'Конструктор']), `tabs after ${left}`);
    assert(!existsSync(join(pages, 'Вторая.html')) && existsSync(join(pages, 'Первая.html')), 'the wrong file went');
  });

  await check('a «kpi» phrase without sources leaves a stat block', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
    await page.getByText('Панелей пока нет. Первая занимает минуту: адрес, ключ, фраза.').waitFor({ timeout: 10_000 });
    const input = page.getByPlaceholder('например: сравни время встреч с занятостью в календаре');
    await input.fill('главный KPI недели');
    await input.press('Enter');
    await page
      .locator('p.explain', { hasText: 'источников ещё нет: добавьте первую панель с адресом и ключом, дальше хватит фразы' })
      .waitFor({ timeout: 10_000 });
    const block = page.locator('.blocks .block', { hasText: 'главный KPI недели' });
    await block.waitFor();
    assert((await block.locator('.headline').textContent()) === '—', 'no headline');
    const span = await page.locator('.blocks > div').first().getAttribute('style');
    assert(span.includes('span 2'), `block style ${span}`);
  });

  await check('a panel is added from an address, a key and a phrase and shows its chart', async () => {
    await board(page).getByRole('button', { name: 'Добавить панель' }).click();
    const build = board(page).getByRole('button', { name: 'Построить' });
    assert(await build.isDisabled(), 'enabled with nothing typed');
    await page.getByPlaceholder('https://my-service.example/api/admin/dashboard').fill(source_url);
    assert(await build.isDisabled(), 'enabled without a phrase');
    await page.getByPlaceholder('что построить: выручка по дням, активные подписки числом…').fill('  ');
    assert(await build.isDisabled(), 'enabled with a blank phrase');
    await page.getByPlaceholder('что построить: выручка по дням, активные подписки числом…').fill('выручка по дням');
    await page.getByPlaceholder('заголовок ключа, например x-api-token').fill('X-Api-Key');
    await page.getByPlaceholder('сам ключ (ляжет в хранилище, не в файл панели)').fill(' секрет ');
    await build.click();
    const card = cards(page).first();
    await card.getByRole('heading', { name: 'Выручка' }).waitFor({ timeout: 30_000 });
    await card.locator('.spark svg').waitFor();
    const caption = await card.locator('p.dim').textContent();
    assert(caption === 'пн — ср, точек 3', `caption ${caption}`);
    assert(seen.length >= 2 && seen.every((r) => r.key === 'секрет' && r.agent === null), `requests ${JSON.stringify(seen)}`);
    const file = readFileSync(join(state, 'panels.json'), 'utf8');
    assert(!file.includes('секрет') && file.includes('"secret_name": "PANEL_PANEL_'), 'the key is in panels.json');
    await page.screenshot({ path: join(artefacts, 'panel-added.png'), fullPage: true });
  });

  await check('«Пересобрать» writes the new rule', async () => {
    rule({ source: 0, shape: 'bars', title: 'Выручка по дням', items: 'rows', label: 'd', value: 'v', unit: '₽' });
    await cards(page).first().getByRole('button', { name: 'Пересобрать' }).click();
    const card = cards(page).first();
    await card.getByRole('heading', { name: 'Выручка по дням' }).waitFor({ timeout: 30_000 });
    await card.locator('.bars').waitFor();
  });

  await check("a failing source's text stands in its card", async () => {
    down = true;
    await reopen(page);
    await cards(page).first().locator('p.explain', { hasText: 'источник ответил 500' }).waitFor({ timeout: 15_000 });
    down = false;
    await reopen(page);
    await cards(page).first().locator('.bars').waitFor({ timeout: 15_000 });
  });

  await check('a chat question through the agent screen builds the panel', async () => {
    await nav(page, 'Агент');
    const input = page.getByPlaceholder('Спросить агента');
    await input.fill('построй дашборд по выручке');
    await input.press('Enter');
    await page
      .locator('.turn.agent', { hasText: 'Построил панель «Выручка по дням» — она на вкладке «Дашборды».' })
      .waitFor({ timeout: 30_000 });
    await nav(page, 'Дашборды');
    await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
    await page.waitForFunction(() => document.querySelectorAll('section.card.panel').length === 2, null, { timeout: 15_000 });
  });

  await check('«Убрать» removes a panel', async () => {
    await cards(page).first().getByRole('button', { name: 'Убрать' }).click();
    await page.waitForFunction(() => document.querySelectorAll('section.card.panel').length === 1, null, { timeout: 15_000 });
    const left = JSON.parse(readFileSync(join(state, 'panels.json'), 'utf8'));
    assert(left.length === 1 && left[0].prompt === 'по выручке', `left ${JSON.stringify(left.map((p) => p.prompt))}`);
    await page.screenshot({ path: join(artefacts, 'panels.png'), fullPage: true });
  });
});
