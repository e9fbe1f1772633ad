#!/usr/bin/env node
// Browser test of every mode's first hour on a fresh `korvane --headless`, the node's brain played by the test brain
// (korvane-test-brain beside the backend, which takes a request and never answers it): the wizard says what offline
// transcription needs and what works without it; the recordings screen names the engine of the next recording as
// keys and files appear; «Проверить» names what each mode needs and only that, «Запустить режим» why a service
// does not work; without the agent runtime the agent says what it is and where its manifest goes, and a gateway that
// answers counts as the runtime; a screen's message ends with the screen; a node opens a page of its own folder at
// once, a page without a background on white and one with its own as it is; and a panel's «Построить» against the
// silent brain shows its time, outlives a screen switch with its request, stops on «Отменить» without saving and
// without ending another window's build, and keeps an outcome that came while another screen was shown.
// Usage: node e2e/newcomer-walk-modes.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, korvane_call, machine_step_ready, restart_with, run_session, script_start, start_test_brain } from './lib.mjs';

const start = script_start('newcomer-walk-modes', { limit_ms: 280_000 });
const { artefacts, state, home, root } = start;

// The brain: takes every request and answers none of them.
const { brain, ports } = await start_test_brain(start.exe, ['--seed', '33'.repeat(32), '--code', '246810', '--name', 'Тихий мак', '--log', join(root, 'brain.jsonl')]);

// The panels' source: rows at once, or held until the test lets it answer 500 for the path /held.
let release = null;
const source = createServer((req, res) => {
  if (req.url === '/held') {
    release = () => res.writeHead(500, { 'content-type': 'text/plain' }).end('сломано');
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ rows: [{ d: 'пн', v: 1 }] }));
});
await new Promise((r) => source.listen(0, '127.0.0.1', r));
const source_url = (path) => `http://127.0.0.1:${source.address().port}${path}`;

// The agent runtime's gateway as far as its health check goes: refusing (503) until the test lets it answer.
let gateway_up = false;
const gateway = createServer((req, res) => {
  res.writeHead(req.url === '/health' && gateway_up ? 200 : 503, { 'content-type': 'application/json' }).end('{}');
});
await new Promise((r) => gateway.listen(0, '127.0.0.1', r));

// An empty runtime folder, and one service of the whole-machine mode that cannot start.
const runtime = join(home, 'runtime');
mkdirSync(runtime, { recursive: true });
const manifests = join(home, 'manifests');
mkdirSync(manifests, { recursive: true });
writeFileSync(join(manifests, 'server.json'), JSON.stringify({
  id: 'broken-server', name: 'Сломанный сервер', kind: 'service', modes: ['standalone'],
  start: { cmd: '{runtime}/models/serve', args: [] }, restart: 'never',
}));
// A page the agent left in this machine's own folder.
mkdirSync(join(state, 'дашборды'), { recursive: true });
writeFileSync(join(state, 'дашборды', 'Своя.html'), '<h1 id="own">Своя страница</h1><p>−5 °C, снег</p>');
// And one with a background of its own, which the frame leaves as it is.
writeFileSync(join(state, 'дашборды', 'Тёмная.html'), '<!doctype html><body style="background:#102030;color:#eee"><h1 id="dark">Тёмная</h1></body>');

const env = backend_env(state, home, { KORVANE_RUNTIME: runtime, KORVANE_MANIFESTS: manifests, KORVANE_GATEWAY_PORT: String(gateway.address().port) });
delete env.DBUS_SESSION_BUS_ADDRESS;  // the secrets in this run's state folder
const call = korvane_call(start.call_exe, env);

const nav = (page, label) => page.locator('.nav button', { hasText: label }).first().click();
async function open_tab(page, label) {
  await nav(page, label);
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
const notice = (page) => page.locator('.content > p.explain').first();
const topbar = (page, name) => page.locator('.topbar').getByRole('button', { name });
// The notice «Проверить» leaves, once it is there.
async function probe(page) {
  await topbar(page, 'Проверить').click();
  await notice(page).getByText('проверено').waitFor({ timeout: 10_000 });
  return notice(page).textContent();
}


const cleanup = async () => {
  brain.kill('SIGTERM');
  source.close();
  gateway.close();
};

await run_session(start, { env, cleanup }, async (session) => {
  const { page, check } = session;
  await page.goto(session.address);

  await check('the wizard says what offline transcription needs and what works without it', async () => {
    await machine_step_ready(page, 20_000);
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.locator('label.choice', { hasText: 'Диктофон' }).click();
    const note = page.locator('.recorder-needs');
    await note.getByText('whisper-cli', { exact: false }).first().waitFor({ timeout: 5000 });
    const text = await note.textContent();
    for (const part of [`${runtime}/whisper/whisper-cli`, `${runtime}/whisper/models/`, 'Запись встреч работает без сети', 'облако OpenAI', '«OpenAI»'])
      assert(text.includes(part), `the wizard's note lacks «${part}»: ${text}`);
    assert(!(await page.locator('label.choice', { hasText: 'Диктофон' }).textContent()).includes('работает офлайн'), 'the mode still promises offline work');
    await assert_no_english(page, 'the wizard\'s modes');
    await page.screenshot({ path: join(artefacts, 'wizard-recorder.png'), fullPage: true });
    // the rest of the wizard as a new user walks it
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
    await page.getByRole('button', { name: 'Готово — запустить' }).click();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
  });

  await check('the recordings screen names the engine of the next recording, and what mends its absence', async () => {
    await open_tab(page, 'Записи встреч');
    const line = page.locator('.transcription-engine');
    await line.getByText('Расшифровать записи пока нечем').waitFor({ timeout: 5000 });
    assert((await line.textContent()).includes(`${runtime}/whisper/whisper-cli`), 'the offline engine\'s place is not named');
    await assert_no_english(page, 'recordings with no engine');
    await line.getByRole('button', { name: 'Ключи' }).click();
    await page.getByRole('heading', { name: 'Ключи', level: 1 }).waitFor({ timeout: 5000 });

    await call('set_secret', { name: 'OPENAI_API_KEY', value: 'sk-test' });
    await open_tab(page, 'Записи встреч');
    await line.getByText('облако OpenAI по ключу «OpenAI»').waitFor({ timeout: 5000 });
    mkdirSync(join(runtime, 'whisper', 'models'), { recursive: true });
    writeFileSync(join(runtime, 'whisper', 'whisper-cli'), '#!/bin/sh\n', { mode: 0o755 });
    writeFileSync(join(runtime, 'whisper', 'models', 'ggml-large-v3.bin'), 'модель');
    await open_tab(page, 'Обзор');
    await open_tab(page, 'Записи встреч');
    await line.getByText('whisper-cli на этой машине, без сети (модель ggml-large-v3.bin)').waitFor({ timeout: 5000 });
    await assert_no_english(page, 'recordings with the local engine');
  });

  await check('the recorder\'s «Проверить» names a missing engine, not the other modes\' pieces, and its message ends with its screen', async () => {
    await call('set_secret', { name: 'OPENAI_API_KEY', value: '' });
    rmSync(join(runtime, 'whisper', 'whisper-cli'));
    await open_tab(page, 'Обзор');
    const text = await probe(page);
    assert(text.includes('расшифровка — нечем'), `«Проверить» said: ${text}`);
    for (const other of ['Сломанный сервер', 'рантайм агента', 'всё на месте'])
      assert(!text.includes(other), `«Проверить» in recorder mode names «${other}»: ${text}`);
    await assert_no_english(page, 'the recorder\'s check');
    await open_tab(page, 'Ключи');
    assert((await page.locator('.content > p.explain', { hasText: 'проверено' }).count()) === 0, 'the overview\'s message stays on the keys screen');
    await open_tab(page, 'Обзор');
    assert((await page.locator('.content > p.explain', { hasText: 'проверено' }).count()) === 0, 'the message comes back');
  });

  await check('the whole machine\'s «Запустить режим» says why its service does not work, «Проверить» names it and the runtime', async () => {
    await restart_with(session, state, (c) => (c.mode = 'standalone'));
    // The start brought it up with the mode and it failed; the button tries it again.
    const failed = async () => (await call('components', {})).some((r) => r.id === 'broken-server' && r.status?.state === 'failed');
    for (let i = 0; i < 100 && !(await failed()); i++) await new Promise((r) => setTimeout(r, 100));
    await topbar(page, 'Запустить режим').click();
    const line = page.locator('.content > p.explain', { hasText: 'Не работает' });
    await line.waitFor({ timeout: 10_000 }).catch(async (e) => {
      throw new Error(`${e.message}; the messages: ${await page.locator('.content > p.explain').allTextContents()}`);
    });
    const started = await line.textContent();
    assert(/Сломанный сервер — сломан \(.+\)/.test(started), `«Запустить режим» said: ${started}`);
    await assert_no_english(page, 'the whole machine\'s start');
    const text = await probe(page);
    assert(text.includes('Сломанный сервер — сломан') && text.includes('рантайм агента — не установлен'), `«Проверить» said: ${text}`);
    assert(!text.includes('всё на месте'), `«Проверить» said: ${text}`);
  });

  await check('with no runtime the agent says what it is, where its manifest goes and what works; a gateway that answers is the runtime', async () => {
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 720 });
      await open_tab(page, 'Агент');
      const before = await page.locator('.turn.error').count();
      const input = page.getByPlaceholder('Спросить агента');
      await input.fill('какая погода?');
      await input.press('Enter');
      const bubble = page.locator('.turn.error').nth(before);
      await bubble.waitFor({ timeout: 20_000 });
      const said = await bubble.textContent();
      for (const part of ['рантайм агента OpenQuobb не установлен', 'отдельная программа', 'манифест приходит вместе с ней', `в папку манифестов ${manifests} и перезапустите`, 'Пока его нет, работают запись встреч'])
        assert(said.includes(part), `the agent's word lacks «${part}»: ${said}`);
      assert(!said.includes('поставьте его компонент'), `the agent still sends to install a component: ${said}`);
      const fits = await bubble.evaluate((e) => e.scrollWidth <= e.clientWidth + 1 && e.getBoundingClientRect().right <= window.innerWidth);
      assert(fits, `the agent's word runs past its bubble at ${width} px`);
      await assert_no_english(page, `the agent without a runtime at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await open_tab(page, 'Обзор');
    gateway_up = true;
    const text = await probe(page);
    assert(!text.includes('рантайм агента'), `«Проверить» with a gateway that answers said: ${text}`);
    assert(text.includes('Сломанный сервер — сломан'), `«Проверить» said: ${text}`);
    gateway_up = false;
  });

  await check('a node\'s «Проверить» asks for the mac, not for the agent runtime, and is content once paired', async () => {
    await restart_with(session, state, (c) => {
      c.mode = 'node';
      c.link_port = ports.link;
    });
    let text = await probe(page);
    assert(text.includes('мак — не сопряжён') && !text.includes('рантайм агента') && !text.includes('Сломанный сервер'), `«Проверить» said: ${text}`);
    await open_tab(page, 'Связь с маком');
    await page.getByPlaceholder(/адрес/).fill('127.0.0.1');
    await page.getByPlaceholder('код с экрана мака').fill('246810');
    await page.getByRole('button', { name: 'Сопрячь' }).click();
    await page.getByText('сопряжено с Тихий мак').waitFor({ timeout: 20_000 });
    await page.getByText(/^Тихий мак · онлайн, /).waitFor({ timeout: 20_000 });
    text = await probe(page);
    assert(text.includes('всё на месте'), `«Проверить» on a paired node said: ${text}`);
  });

  await check('a node opens a page of its own folder from there, at once', async () => {
    await open_tab(page, 'Дашборды');
    await page.locator('.tabs button.tab', { hasText: 'Своя' }).waitFor({ timeout: 10_000 });
    // The mac answers the pages' state with nothing readable; the page is read here, not asked of the mac for 30 s.
    await page.frameLocator('iframe[title="Своя"]').locator('#own').waitFor({ timeout: 5000 });
    await assert_no_english(page, 'a node\'s own page');
  });

  await check('a page without a background is drawn on white as in a browser, one with its own keeps it, at 1280 and 900 px', async () => {
    const canvas = (title) =>
      page.frameLocator(`iframe[title="${title}"]`).locator('h1').evaluate(() => {
        const c = (e) => getComputedStyle(e).backgroundColor;
        return { root: c(document.documentElement), body: c(document.body), mode: document.compatMode };
      });
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 720 });
      await page.locator('.tabs button.tab', { hasText: 'Своя' }).click();
      await page.frameLocator('iframe[title="Своя"]').locator('#own').waitFor({ timeout: 5000 });
      const own = await canvas('Своя');
      assert(own.root === 'rgb(255, 255, 255)', `the bare page's canvas is ${own.root} at ${width} px`);
      const box = await page.locator('iframe[title="Своя"]').boundingBox();
      assert(box && box.width > 300 && box.x + box.width <= width, `the page's frame at ${width} px: ${JSON.stringify(box)}`);
      await page.locator('.tabs button.tab', { hasText: 'Тёмная' }).click();
      await page.frameLocator('iframe[title="Тёмная"]').locator('#dark').waitFor({ timeout: 5000 });
      const dark = await canvas('Тёмная');
      assert(dark.root === 'rgba(0, 0, 0, 0)' && dark.body === 'rgb(16, 32, 48)', `the dark page's own background was covered at ${width} px: ${JSON.stringify(dark)}`);
      assert(dark.mode === 'CSS1Compat', `the page with a doctype is drawn in ${dark.mode}`);
      await page.screenshot({ path: join(artefacts, `dashboard-page-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  const board = () => page.locator('section.card', { has: page.getByRole('heading', { name: 'Панели с данными' }) });
  const fill_panel = async (path) => {
    if (await board().getByRole('button', { name: 'Добавить панель' }).count()) await board().getByRole('button', { name: 'Добавить панель' }).click();
    await board().getByPlaceholder('название панели').fill('Выручка');
    await board().getByPlaceholder('https://my-service.example/api/admin/dashboard').fill(source_url(path));
    await board().getByPlaceholder(/что построить/).fill('выручка по дням');
    await board().getByRole('button', { name: 'Построить' }).click();
  };

  await check('a build against a silent brain shows its time, outlives a screen switch and stops on «Отменить»', async () => {
    await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
    await fill_panel('/stats');
    const progress = page.locator('p.build-progress');
    await progress.getByText(/Смотрю данные — \d+ с/).waitFor({ timeout: 5000 });
    await page.waitForFunction(() => /— [2-9]\d* с|— \d{2,} с/.test(document.querySelector('p.build-progress')?.textContent ?? ''), null, { timeout: 10_000 });
    await assert_no_english(page, 'a build under way');
    await page.screenshot({ path: join(artefacts, 'build-progress.png'), fullPage: true });
    const fields = async () =>
      Promise.all(['название панели', 'https://my-service.example/api/admin/dashboard', /что построить/].map((p) => board().getByPlaceholder(p).inputValue()));
    const typed = JSON.stringify(['Выручка', source_url('/stats'), 'выручка по дням']);
    await open_tab(page, 'Обзор');
    await open_tab(page, 'Дашборды');
    await progress.waitFor({ timeout: 5000 });
    assert(JSON.stringify(await fields()) === typed, `the request after a screen switch: ${await fields()}`);
    await progress.getByRole('button', { name: 'Отменить' }).click();
    await page.getByText('Построение отменено — панель не сохранена.').waitFor({ timeout: 5000 });
    assert(JSON.stringify(await fields()) === typed, `the request after «Отменить»: ${await fields()}`);
    assert((await progress.count()) === 0, 'the build still shows as running');
    assert((await page.getByRole('button', { name: 'Смотрю данные…' }).count()) === 0, '«Построить» still reads «Смотрю данные…»');
    const panels = join(state, 'panels.json');
    assert(!existsSync(panels) || JSON.parse(readFileSync(panels, 'utf8')).length === 0, 'a cancelled build saved a panel');
    await assert_no_english(page, 'a cancelled build');
  });

  await check('«Отменить» in one window ends its own build, while another window\'s build goes on', async () => {
    const other = await session.browser.newPage();
    try {
      await other.goto(session.address);
      await other.locator('.nav button', { hasText: 'Дашборды' }).first().click();
      await other.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
      const other_board = other.locator('section.card', { has: other.getByRole('heading', { name: 'Панели с данными' }) });
      await other_board.getByRole('button', { name: 'Добавить панель' }).click();
      await other_board.getByPlaceholder('https://my-service.example/api/admin/dashboard').fill(source_url('/stats'));
      await other_board.getByPlaceholder(/что построить/).fill('заказы по дням');
      await other_board.getByRole('button', { name: 'Построить' }).click();
      await other.locator('p.build-progress').waitFor({ timeout: 5000 });
      // The request kept from the cancel above is sent again as it stands.
      await board().getByRole('button', { name: 'Построить' }).click();
      const progress = page.locator('p.build-progress');
      await progress.waitFor({ timeout: 5000 });
      await progress.getByRole('button', { name: 'Отменить' }).click();
      await page.getByText('Построение отменено — панель не сохранена.').waitFor({ timeout: 5000 });
      // The other build's wait in the backend is not ended: it still runs there, with no word of a cancel.
      await new Promise((r) => setTimeout(r, 2000));
      assert((await other.locator('p.build-progress').count()) === 1, 'the other window\'s build stopped');
      assert((await other.locator('p.explain', { hasText: 'отменено' }).count()) === 0, 'the other window\'s build was cancelled');
      await other.locator('p.build-progress').getByRole('button', { name: 'Отменить' }).click();
      await other.getByText('Построение отменено — панель не сохранена.').waitFor({ timeout: 5000 });
    } finally {
      await other.close();
    }
  });

  await check('an outcome that comes while another screen is shown waits there for the user', async () => {
    await fill_panel('/held');
    await page.locator('p.build-progress').waitFor({ timeout: 5000 });
    for (let i = 0; i < 100 && !release; i++) await new Promise((r) => setTimeout(r, 50));
    assert(release, 'the source was not asked');
    await open_tab(page, 'Обзор');
    release();
    // The answer goes to a page that shows another screen.
    await new Promise((r) => setTimeout(r, 1500));
    await open_tab(page, 'Дашборды');
    await page.locator('p.explain', { hasText: 'источник не ответил' }).waitFor({ timeout: 10_000 });
    assert((await page.locator('p.build-progress').count()) === 0, 'the failed build still shows as running');
    await assert_no_english(page, 'a failed build\'s outcome');
  });
});
