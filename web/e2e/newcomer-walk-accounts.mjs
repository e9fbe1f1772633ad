#!/usr/bin/env node
// Browser test of the accounts and services a new user connects on a fresh `korvane --headless` with no keyring and
// no link opener: a portrait drawn with no Telegram set up says nothing of Telegram, and the row says before the click
// what it orders; a portrait through a proxy that refuses names the proxy in the hero's row; a refused Google consent
// and a refused code exchange each offer a fresh consent page on an open port and say what failed in Russian; a
// guest's text work without a language model's key is refused to the guest and named to the owner; the link
// screen's address takes «host:port»; and the meetings folder typed without a window refuses a file in Russian in
// place of the hint before it and comes back as typed. No English system text on any of these screens.
// Usage: node e2e/newcomer-walk-accounts.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { join } from 'node:path';
import {
  assert,
  assert_no_english,
  backend_env,
  card,
  finish_wizard,
  korvane_call,
  run_session,
  script_start,
  start_test_brain,
} from './lib.mjs';

const start = script_start('newcomer-walk-accounts', { limit_ms: 280_000 });
const { artefacts, state, home, root } = start;

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
const closed_port = async () => {
  const s = createNetServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
};
const until = async (what, test, ms = 20_000) => {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) if (await test()) return;
  throw new Error(`${what} did not happen within ${ms / 1000} s`);
};

// What the fal fake draws.
const drawn = join(root, 'нарисовано.jpg');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0xcc6633:s=200x300', '-frames:v', '1', drawn]);

// One loopback server plays the fal queue (every request completes at once), Google's token endpoint (it refuses the
// code) and the Bot API (one guest asks for a text work, once).
const seen = { submits: 0, grants: 0, guest_texts: [] };
let next_id = 1;
let updates_given = false;
const GUEST_TOKEN = '123456:AAbbCCddEEffGGhhIIjjKKllMMnn';
const guest_updates = [
  { update_id: 1, callback_query: { id: 'q1', from: { id: 10 }, message: { chat: { id: 10 } }, data: 'job:текст' } },
  { update_id: 2, message: { from: { id: 10 }, chat: { id: 10 }, text: 'поправь мой текст' } },
];
const peer = createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    const base = `http://127.0.0.1:${peer.address().port}`;
    res.setHeader('content-type', 'application/json');
    if (req.method === 'POST' && req.url.startsWith('/fal-ai/')) {
      seen.submits += 1;
      const id = `req-${next_id++}`;
      res.end(JSON.stringify({ request_id: id, status_url: `${base}/requests/${id}/status`, response_url: `${base}/requests/${id}` }));
    } else if (req.url.startsWith('/requests/') && req.url.endsWith('/status')) {
      res.end(JSON.stringify({ status: 'COMPLETED' }));
    } else if (req.url.startsWith('/requests/')) {
      res.end(JSON.stringify({ images: [{ url: `${base}/files/${req.url.slice(10)}.jpg` }] }));
    } else if (req.url.startsWith('/files/')) {
      res.setHeader('content-type', 'image/jpeg');
      res.end(readFileSync(drawn));
    } else if (req.method === 'POST' && req.url.startsWith('/token')) {
      seen.grants += 1;
      res.statusCode = 400;
      res.end(JSON.stringify({ error: 'invalid_grant', error_description: 'Bad Request' }));
    } else if (req.url.startsWith(`/bot${GUEST_TOKEN}/getUpdates`)) {
      if (!updates_given) {
        updates_given = true;
        res.end(JSON.stringify({ ok: true, result: guest_updates }));
      } else {
        setTimeout(() => res.end(JSON.stringify({ ok: true, result: [] })), 300);
      }
    } else if (req.url.startsWith(`/bot${GUEST_TOKEN}/sendMessage`)) {
      try {
        seen.guest_texts.push(JSON.parse(body).text);
      } catch {
        /* not JSON */
      }
      res.end(JSON.stringify({ ok: true, result: {} }));
    } else if (req.url.startsWith('/bot')) {
      res.end(JSON.stringify({ ok: true, result: true }));
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
});
const fake = `http://127.0.0.1:${await listen(peer)}`;
const login_port = await closed_port();
const no_proxy_port = await closed_port();

// The brain to pair with: its pairing code open, on ports of its own (not the default link port).
const { brain, ports: brain_ports } = await start_test_brain(start.exe, ['--seed', '33'.repeat(32), '--code', '123456', '--name', 'Studio Mac']);

// No desktop: no application is known to GIO, so a link cannot be opened, as on a bare server.
const no_apps = join(home, 'no-apps');
mkdirSync(no_apps, { recursive: true });
const env = backend_env(state, home, {
  KORVANE_FAL_QUEUE: fake,
  KORVANE_TELEGRAM_URL: fake,
  KORVANE_GOOGLE_AUTH_URL: fake,
  KORVANE_GOOGLE_TOKEN_URL: fake,
  KORVANE_GOOGLE_API_URL: fake,
  KORVANE_GOOGLE_LOGIN_PORT: String(login_port),
  KORVANE_ANTHROPIC_URL: fake,
  KORVANE_OPENAI_URL: fake,
  XDG_DATA_DIRS: no_apps,
});
delete env.DBUS_SESSION_BUS_ADDRESS; // the secrets in this run's state folder
const call = korvane_call(start.call_exe, env);

async function open_tab(page, label) {
  await page.locator('.nav button', { hasText: label }).first().click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
// The browser's call back to the sign-in's listener: the answer page's text, or null while nothing listens.
async function redirect(query) {
  try {
    return await (await fetch(`http://127.0.0.1:${login_port}/?${query}`)).text();
  } catch {
    return null;
  }
}
const state_of = (href) => new URL(href).searchParams.get('state');

const cleanup = async () => {
  brain.kill('SIGTERM');
  peer.closeAllConnections();
  await new Promise((r) => peer.close(r));
};

await run_session(start, { env, cleanup }, async ({ page, address, check }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(address);
  await finish_wizard(page, 'Всё на этой машине');
  await call('set_secret', { name: 'FAL_KEY', value: 'fal-test-key' });
  await call('world_create', { name: 'Лес', about: '' });
  await call('world_add_character', { world: 'Лес', name: 'Аня', appearance: 'рыжая, 30 лет', wardrobe: 'плащ' });
  const heroes = card(page, 'Герои');
  const hero = heroes.locator('li', { hasText: 'Аня' });
  const describe = page.getByPlaceholder('Внешность для рисунка: возраст, лицо, свет, настроение');

  await check('with no Telegram set up the portrait says nothing of Telegram, and the row says what the click orders', async () => {
    await open_tab(page, 'Миры');
    await hero.getByRole('button', { name: 'Нарисовать' }).click();
    await hero.getByText('два платных запроса к fal.ai: портрет героя и по нему лист для кастинга').waitFor({ timeout: 5000 });
    await describe.fill('вечерний свет');
    await hero.locator('button.accent', { hasText: 'Нарисовать' }).click();
    // The success is said under its hero, in the muted text of a done thing, never in the warning box at the top.
    const done = hero.locator('p.draw-done.muted', { hasText: 'Портрет героя «Аня» готов' });
    await done.waitFor({ timeout: 60_000 });
    const text = await done.textContent();
    assert((await page.locator('p.explain', { hasText: 'Портрет героя «Аня» готов' }).count()) === 0, 'the portrait\'s success in a warning box');
    assert(!/телеграм/i.test(text), `the portrait's line: ${text}`);
    assert(seen.submits === 2, `${seen.submits} paid requests for a portrait and its sheet`);
    await assert_no_english(page, 'worlds after a portrait');
  });

  await check('a portrait through a proxy that refuses names the proxy in the hero\'s row, not at the top', async () => {
    await call('set_cloud_proxy', { url: `127.0.0.1:${no_proxy_port}` });
    const submitted = seen.submits;
    await hero.getByRole('button', { name: 'Нарисовать' }).click();
    await describe.fill('утро');
    await hero.locator('button.accent', { hasText: 'Нарисовать' }).click();
    const failed = hero.locator('p.explain', { hasText: `прокси 127.0.0.1:${no_proxy_port} не отвечает` });
    await failed.waitFor({ timeout: 60_000 });
    assert((await failed.textContent()).includes('«Ключи»'), `the row does not say where the proxy is set: ${await failed.textContent()}`);
    const top = page.locator('.content > p.explain', { hasText: 'прокси' });
    assert((await top.count()) === 0, 'the failure is shown at the top of the screen');
    assert(seen.submits === submitted, 'a request reached the queue past the proxy');
    await assert_no_english(page, 'worlds with a refusing proxy');
    await page.screenshot({ path: join(artefacts, 'worlds-proxy.png'), fullPage: true });
    await call('set_cloud_proxy', { url: '' });
  });

  await check('a refused consent and a refused code exchange each offer a fresh consent page and say what failed', async () => {
    await open_tab(page, 'Источники');
    const google = card(page, 'Запись в календарь');
    const link = google.getByRole('link', { name: 'страница согласия Google' });
    await google.getByPlaceholder('client id').fill('client-7.apps');
    await google.getByPlaceholder('client secret').fill('secret-7');
    await google.getByRole('button', { name: 'Войти в Google' }).click();
    await link.waitFor({ timeout: 10_000 });
    const first = await link.getAttribute('href');
    // The listener is bound right after the answer: until then the call back finds nobody.
    let page_text = null;
    await until('the refusal reaching the listener', async () => (page_text = await redirect(`state=${state_of(first)}&error=access_denied`)) !== null);
    assert(page_text.includes('Доступ не выдан'), page_text);
    const note = google.locator('p.card-note');
    await note.getByText('вход в Google не завершён: Google вернул отказ').waitFor({ timeout: 10_000 });
    assert(!(await note.textContent()).includes('вход не завершён: вход не завершён'), await note.textContent());
    await google.getByText('Прежняя страница согласия больше не действует').waitFor({ timeout: 5000 });
    const second = await link.getAttribute('href');
    assert(state_of(second) && state_of(second) !== state_of(first), 'the old consent address is still offered');

    // The fresh one listens: its code is taken, and Google's refusal of it is said in Russian.
    await until('the fresh sign-in listening', async () => (page_text = await redirect(`state=${state_of(second)}&code=4%2Fcode-7`)) !== null);
    assert(page_text.includes('Доступ выдан'), page_text);
    await note.getByText('Google не принял код входа: он устарел или уже использован').waitFor({ timeout: 15_000 });
    assert(seen.grants === 1, `${seen.grants} code exchanges`);
    assert(!(await page.content()).includes('{"error"'), 'Google\'s JSON is shown');
    await until('a third consent address', async () => state_of(await link.getAttribute('href')) !== state_of(second));
    // It is open too: a call back of another state is refused and the wait goes on.
    assert((await redirect('state=other&code=x') ?? '').includes('Доступ не выдан'), 'the third sign-in does not listen');
    await assert_no_english(page, 'sources after failed sign-ins');
    await page.screenshot({ path: join(artefacts, 'sources-sign-in.png'), fullPage: true });
  });

  await check('a guest\'s text work without a language model\'s key: the guest hears it cannot be done, the owner which key', async () => {
    await call('person_save', { id: '10', name: 'гость', can: ['text'] });
    await call('set_secret', { name: 'GUEST_BOT_TOKEN', value: GUEST_TOKEN });
    await until('the guest\'s answer', () => seen.guest_texts.some((t) => t.startsWith('Сейчас это сделать нельзя')), 30_000);
    assert(!seen.guest_texts.some((t) => t.startsWith('Не вышло')), JSON.stringify(seen.guest_texts));
    await open_tab(page, 'Доступы');
    const need = page.getByText('Задайте ключ Anthropic или OpenAI — на вкладке «Ключи»', { exact: false });
    await need.waitFor({ timeout: 15_000 });
    assert(!(await page.locator('.content').textContent()).includes('FAL_KEY'), 'the owner is told to set the fal key, which is set');
    await assert_no_english(page, 'access with a guest refused');
    await call('set_secret', { name: 'GUEST_BOT_TOKEN', value: '' });
  });

  await check('the meetings folder typed without a window: a file is refused in Russian in place of the hint, a folder comes back as typed', async () => {
    await open_tab(page, 'Записи встреч');
    const rec = page.locator('.card', { has: page.locator('h2', { hasText: 'Запись встреч' }) });
    const field = rec.getByRole('textbox', { name: 'Новая папка записей' });
    await rec.getByRole('button', { name: 'Сменить' }).click();
    await field.waitFor({ timeout: 10_000 });
    await field.fill('Встречи');
    await rec.getByRole('button', { name: 'Сохранить' }).click();
    await rec.getByText('Нужен полный путь к папке').waitFor({ timeout: 5000 });
    const file = join(home, 'заметка.txt');
    writeFileSync(file, 'не папка');
    await field.fill(file);
    await rec.getByRole('button', { name: 'Сохранить' }).click();
    await rec.getByText('это файл, а не папка').waitFor({ timeout: 10_000 });
    // One line says what is wrong now (a low-disk warning of the folder may stand beside it).
    const lines = (await rec.locator('p.explain').allTextContents()).filter((t) => !t.startsWith('Свободно'));
    assert(lines.length === 1, `the card's messages: ${JSON.stringify(lines)}`);
    assert(!lines[0].includes('Not a directory') && !lines[0].includes('os error'), lines[0]);
    await assert_no_english(page, 'recorder with a file for the folder');
    const typed = join(home, 'Встречи');
    await field.fill(typed);
    await rec.getByRole('button', { name: 'Сохранить' }).click();
    await field.waitFor({ state: 'detached', timeout: 10_000 });
    const shown = await rec.locator('.card-actions code').textContent();
    assert(shown === typed, `the folder came back as ${shown}`);
    const left = (await rec.locator('p.explain').allTextContents()).filter((t) => !t.startsWith('Свободно'));
    assert(left.length === 0, `messages of the earlier attempts are left: ${JSON.stringify(left)}`);
  });

  await check('the link screen\'s address takes «host:port» and pairs with the brain there', async () => {
    await open_tab(page, 'Связь с маком');
    await page.getByRole('button', { name: 'Сделать узлом' }).click();
    await page.getByRole('button', { name: 'Сделать узлом' }).waitFor({ state: 'detached', timeout: 5000 });
    await page.getByPlaceholder(/адрес/).fill(`127.0.0.1:${brain_ports.link}`);
    await page.getByPlaceholder('код с экрана мака').fill('123456');
    await page.getByRole('button', { name: 'Сопрячь' }).click();
    await page.getByText('сопряжено с Studio Mac').waitFor({ timeout: 20_000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(saved.brain_lan === '127.0.0.1' && saved.link_port === brain_ports.link, JSON.stringify([saved.brain_lan, saved.link_port]));
    await page.getByText(/^Studio Mac · онлайн, /).waitFor({ timeout: 20_000 });
    await assert_no_english(page, 'link after pairing by host:port');
  });
});
