#!/usr/bin/env node
// Browser test of a fresh `korvane --headless` set up as «Всё на этой машине» with an empty manifests folder, where
// each state shown must follow what was last checked: the top bar's «Проверить» names what the mode lacks and
// «Запустить режим» that there is nothing to start; the overview gives no green dot to an empty list; the components
// screen says what a manifest is and opens its folder; the jobs' hint names the way through the link screen; a key
// checked with the network down is not called wrong; a saved calendar link that answers 404 and a mailbox that
// refuses the connection are red with their reasons in their cards; the mailbox takes «host:port»; a guest token the
// Bot API refuses with 401 says that retrying will not help; and a node says nothing runs locally.
// Usage: node e2e/newcomer-walk-states.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  assert,
  assert_no_english,
  backend_env,
  card,
  finish_wizard,
  route_call,
  run_session,
  script_start,
} from './lib.mjs';

const start = script_start('newcomer-walk-states');
const { artefacts, state, home } = start;

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
// A port nothing listens on: taken from the system, then let go.
const closed_port = async () => {
  const s = createNetServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
};

// The feed's address answers 404, as a calendar link that was revoked.
const feed = createServer((req, res) => {
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('gone');
});
const feed_url = `http://127.0.0.1:${await listen(feed)}/calendar/ical/basic.ics`;
// The Bot API refuses every token, as it does a wrong one.
const bot_api = createServer((req, res) => {
  res.writeHead(401, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ ok: false, error_code: 401, description: 'Unauthorized' }));
});
const bot_api_url = `http://127.0.0.1:${await listen(bot_api)}`;
const no_network = `http://127.0.0.1:${await closed_port()}`;
const no_imap = await closed_port();

// Empty, as on a fresh install.
const manifests = join(home, 'manifests');
mkdirSync(manifests, { recursive: true });
const env = backend_env(state, home, {
  KORVANE_MANIFESTS: manifests,
  KORVANE_ANTHROPIC_URL: no_network,
  KORVANE_OPENAI_URL: no_network,
  KORVANE_TELEGRAM_URL: bot_api_url,
});
delete env.DBUS_SESSION_BUS_ADDRESS;  // the secrets in this run's state folder

async function open_tab(page, label) {
  await page.locator('.nav button', { hasText: label }).first().click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
const notice = (page) => page.locator('.content > p.explain').first();

const cleanup = async () => {
  feed.close();
  bot_api.close();
};

await run_session(start, { env, cleanup }, async ({ page, address, check }) => {
  // The desktop's opener is played here: the folder it is asked to open is kept.
  const opened = [];
  await route_call(page, 'shell:opener|open_path', (args) => {
    opened.push(args.path);
    return null;
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(address);
  await finish_wizard(page, 'Всё на этой машине');

  await check('the top bar says what the mode lacks and that there is nothing to start', async () => {
    await page.locator('.topbar').getByRole('button', { name: 'Проверить' }).click();
    await notice(page).getByText('не хватает компонентов').waitFor({ timeout: 10_000 });
    const text = await notice(page).textContent();
    assert(!text.includes('всё на месте'), `«Проверить» said: ${text}`);
    await page.locator('.topbar').getByRole('button', { name: 'Запустить режим' }).click();
    await notice(page).getByText('Запускать нечего').waitFor({ timeout: 10_000 });
    await assert_no_english(page, 'the overview after «Проверить» and «Запустить режим»');
  });

  await check('the overview gives no green dot to «0 из 0 работает»', async () => {
    const tile = page.locator('.tile', { hasText: 'Компоненты' });
    await tile.getByText('0 из 0 работает').waitFor();
    const dot = await tile.locator('.dot').getAttribute('style');
    assert(!dot.includes('--accent'), `the dot of an empty list: ${dot}`);
  });

  await check('the components screen says what a manifest is and opens its folder', async () => {
    await open_tab(page, 'Компоненты');
    await page.getByText('Манифест — это файл с расширением .json').waitFor({ timeout: 5000 });
    await page.getByText('Component manifests').waitFor();
    await page.getByRole('button', { name: 'Открыть папку манифестов' }).click();
    await page.locator('p.manifests-open', { hasText: 'Открыл папку' }).waitFor({ timeout: 5000 });
    assert(opened.length === 1 && opened[0] === manifests, `opened ${JSON.stringify(opened)}`);
    await assert_no_english(page, 'components', { allow: ['Component manifests'] });
    await page.screenshot({ path: join(artefacts, 'components.png'), fullPage: true });
  });

  await check('the jobs hint names the way through the link screen and goes there', async () => {
    await open_tab(page, 'Задачи');
    const hint = page.locator('.runner-hint');
    await hint.getByText('нажмите «Сделать узлом»').waitFor({ timeout: 5000 });
    await assert_no_english(page, 'jobs');
    await hint.getByRole('button', { name: 'Открыть «Связь с маком»' }).click();
    await page.getByRole('heading', { name: 'Связь с маком', level: 1 }).waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Сделать узлом' }).waitFor();
  });

  await check('a key checked with the network down is not called wrong', async () => {
    await open_tab(page, 'Ключи');
    const row = page.locator('[data-secret=ANTHROPIC_API_KEY]');
    await row.getByRole('button', { name: 'Задать' }).click();
    await row.getByPlaceholder('Новое значение для Anthropic').fill('test-anthropic-1');
    await row.getByRole('button', { name: 'Сохранить' }).click();
    await row.locator('.badge', { hasText: 'задан' }).waitFor({ timeout: 10_000 });
    await row.getByRole('button', { name: 'Проверить' }).click();
    const verdict = row.locator('[role=status] .explain', { hasText: 'сеть недоступна — ключ не проверен' });
    await verdict.waitFor({ timeout: 15_000 });
    assert(!(await verdict.textContent()).includes('не подошёл'), 'the key is called wrong');
    await assert_no_english(page, 'keys');
  });

  await check('a calendar link that answers 404 is red with its reason in its card', async () => {
    await open_tab(page, 'Источники');
    const calendar = card(page, 'Календарь');
    await calendar.locator('input[type=password]').fill(feed_url);
    await calendar.getByRole('button', { name: 'Сохранить' }).click();
    await calendar.locator('.card-head').getByText('не читается', { exact: true }).waitFor({ timeout: 10_000 });
    await calendar.locator('p.explain', { hasText: '404' }).waitFor();
    const dot = await calendar.locator('.card-head .dot').getAttribute('style');
    assert(dot.includes('--red'), `the calendar's dot: ${dot}`);
    await assert_no_english(page, 'sources with a 404 feed');
  });

  await check('the mailbox takes «host:port», refuses a port that is none in its card, and shows a refused connection red', async () => {
    const mail = card(page, 'Почта');
    await mail.getByPlaceholder('imap.gmail.com').fill('127.0.0.1:99999');
    await mail.getByPlaceholder('you@gmail.com').fill('ann@example.org');
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.locator('p.explain', { hasText: 'число от 1 до 65535' }).waitFor({ timeout: 5000 });
    await mail.getByPlaceholder('imap.gmail.com').fill(`127.0.0.1:${no_imap}`);
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.locator('.card-head').getByText('нет пароля', { exact: true }).waitFor({ timeout: 5000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(saved.mailbox && saved.mailbox.host === '127.0.0.1' && saved.mailbox.port === no_imap, JSON.stringify(saved.mailbox));
    await mail.getByPlaceholder('пароль приложения').fill('app password');
    await mail.getByRole('button', { name: 'Сохранить пароль' }).click();
    await mail.locator('.card-head').getByText('не отвечает').waitFor({ timeout: 15_000 });
    await mail.locator('p.explain', { hasText: 'соединение отклонено' }).waitFor();
    const dot = await mail.locator('.card-head .dot').getAttribute('style');
    assert(dot.includes('--red'), `the mailbox's dot: ${dot}`);
    await assert_no_english(page, 'sources with a refused mailbox');
    await page.screenshot({ path: join(artefacts, 'sources.png'), fullPage: true });
  });

  await check('a guest token the Bot API refuses says it is wrong and that retrying will not help', async () => {
    await open_tab(page, 'Доступы');
    const guest = card(page, 'Бот для гостей');
    await guest.getByPlaceholder('токен бота для гостей').fill('123456:AAbbCCddEEffGGhhIIjjKKllMMnn');
    await guest.getByRole('button', { name: 'Сохранить' }).click();
    const line = guest.locator('p.explain.guest-poll');
    await line.waitFor({ timeout: 15_000 });
    const text = await line.textContent();
    assert(text.includes('401') && text.includes('Повторы не помогут'), `poll line ${JSON.stringify(text)}`);
    assert((await page.getByText('бот поднят — гость может писать').count()) === 0, 'the save still promises a working bot');
    await assert_no_english(page, 'access with a refused token');
  });

  await check('on a node nothing says the brain runs locally', async () => {
    await open_tab(page, 'Связь с маком');
    await page.getByRole('button', { name: 'Сделать узлом' }).click();
    await page.getByRole('button', { name: 'Сделать узлом' }).waitFor({ state: 'detached', timeout: 5000 });
    const mark = await page.locator('.wordmark span').textContent();
    assert(!mark.includes('локальн'), `under the word mark: ${mark}`);
    assert(!(await page.locator('.content').textContent()).includes('локально'), 'the link screen says «локально»');
    await open_tab(page, 'Обзор');
    const tile = page.locator('.tile', { hasText: 'Связь с маком' });
    assert(!(await tile.textContent()).includes('локально'), `the link tile: ${await tile.textContent()}`);
    await assert_no_english(page, 'the overview of a node');
  });
});
