#!/usr/bin/env node
// Browser test of a new user's walk where something stored could go without a word, on a fresh `korvane --headless`
// with no keyring: a second world of a taken name opens the first and leaves its about, a hero of a taken name is
// replaced only after a yes (the old card kept aside), emptied mailbox fields and an emptied proxy field remove
// nothing until confirmed, the proxy field shows the saved proxy, the constructor's blocks are there after a
// reload, and the mail check's TLS failure reads in Russian. No English system text on any of these screens.
// Usage: node e2e/newcomer-walk-keep.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:net';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, card, route_dialog, run_session, script_start } from './lib.mjs';

const start = script_start('newcomer-walk-keep');
const { artefacts, state, home } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// An IMAP server that offers STARTTLS, then answers the handshake with plain text and hangs up.
const imap = createServer((socket) => {
  socket.write('* OK IMAP4rev1 ready\r\n');
  let buffer = '';
  socket.on('data', (d) => {
    buffer += d.toString('latin1');
    for (let at = buffer.indexOf('\r\n'); at >= 0; at = buffer.indexOf('\r\n')) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 2);
      const tag = line.split(' ')[0];
      if (/STARTTLS/i.test(line)) socket.end(`${tag} OK begin\r\nthis is not a handshake at all\r\n`);
      else if (/CAPABILITY/i.test(line)) socket.write(`* CAPABILITY IMAP4rev1 STARTTLS\r\n${tag} OK done\r\n`);
      else socket.write(`${tag} BAD unknown\r\n`);
    }
  });
  socket.on('error', () => {});
});
await new Promise((r) => imap.listen(0, '127.0.0.1', r));

// A configured install: a mailbox on that server with its password, and a proxy.
const proxy = 'http://127.0.0.1:9';
const config_file = join(state, 'korvane.json');
writeFileSync(
  config_file,
  JSON.stringify({
    mode: 'recorder',
    workspace: join(home, 'QuobbSpace'),
    data_dir: join(home, 'Korvane'),
    configured: true,
    mailbox: { host: '127.0.0.1', port: imap.address().port, user: 'ann@example.org', folder: 'INBOX' },
    cloud_proxy: proxy,
  }),
);
writeFileSync(join(state, 'secrets.env'), 'IMAP_PASSWORD=app password\n', { mode: 0o600 });
const config = () => JSON.parse(readFileSync(config_file, 'utf8').replace(/^\uFEFF+/, ''));

// A world with an about and a hero with a photo.
const world = join(state, 'миры', 'Лес');
const cast = join(world, 'персонажи');
mkdirSync(cast, { recursive: true });
writeFileSync(join(world, 'мир.json'), JSON.stringify({ name: 'Лес', about: 'старый лес у реки' }));
const card_file = join(cast, 'Аня.json');
writeFileSync(card_file, JSON.stringify({ name: 'Аня', appearance: 'рыжая, 30 лет', wardrobe: 'зелёный плащ' }));
const first_card = readFileSync(card_file, 'utf8');
const world_file = readFileSync(join(world, 'мир.json'), 'utf8');

const env = backend_env(state, home, { KORVANE_GATEWAY_PORT: '9' });
delete env.DBUS_SESSION_BUS_ADDRESS;

async function open_tab(page, label) {
  await page.locator('.nav button', { hasText: label }).first().click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
const explain = (page, text) => page.locator('.explain', { hasText: text });

await run_session(start, { env, cleanup: () => new Promise((r) => imap.close(r)) }, async ({ page, address, check }) => {
  await route_dialog(page, () => undefined);
  await page.goto(address);
  await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 15_000 });

  await check('a world of a taken name is opened as it is, never made over', async () => {
    await open_tab(page, 'Миры');
    const worlds = card(page, 'Миры');
    await worlds.locator('.period button', { hasText: 'Лес' }).waitFor({ timeout: 10_000 });
    await page.getByPlaceholder('название нового мира').fill(' Лес ');
    await page.getByPlaceholder('о чём он, одной фразой').fill('новое описание');
    await page.getByRole('button', { name: 'Завести' }).click();
    await explain(page, 'Мир «Лес» уже есть — он открыт ниже, его описание не тронуто.').waitFor({ timeout: 10_000 });
    await card(page, 'Что известно о мире').locator('p.muted', { hasText: 'старый лес у реки' }).waitFor();
    // A name that lands in the same folder reaches the backend, which refuses it and names the world there.
    await page.getByPlaceholder('название нового мира').fill('Лес.');
    await page.getByPlaceholder('о чём он, одной фразой').fill('новое описание');
    await page.getByRole('button', { name: 'Завести' }).click();
    await explain(page, 'мир «Лес» уже есть — его описание не тронуто; откройте его, чтобы дописать').waitFor({ timeout: 10_000 });
    assert(readFileSync(join(world, 'мир.json'), 'utf8') === world_file, 'the world file was rewritten');
    await assert_no_english(page, 'worlds after a second «Завести»');
  });

  await check('a hero of a taken name is replaced only after a yes, and the old card is kept aside', async () => {
    const heroes = card(page, 'Герои');
    await heroes.locator('li', { hasText: 'Аня' }).waitFor({ timeout: 10_000 });
    await page.getByPlaceholder('Имя героя').fill('Аня');
    await page.getByPlaceholder('Внешность: возраст, черты, причёска').fill('седая, 70 лет');
    await page.getByPlaceholder('Одежда').fill('');
    await page.getByRole('button', { name: 'Добавить героя' }).click();
    const ask = heroes.locator('[role=alert]');
    await ask.getByText('Герой «Аня» уже есть: внешность «рыжая, 30 лет», одежда «', { exact: false }).waitFor({ timeout: 5000 });
    await assert_no_english(page, 'worlds asking before a hero is replaced');
    await ask.getByRole('button', { name: 'Оставить как есть' }).click();
    assert((await ask.count()) === 0, 'the question stays after «Оставить как есть»');
    assert(readFileSync(card_file, 'utf8') === first_card, 'the card changed without a yes');

    // «Изменить» puts the card into the fields; the yes replaces it and says where the old one is.
    await heroes.locator('li', { hasText: 'Аня' }).getByRole('button', { name: 'Изменить' }).click();
    assert((await page.getByPlaceholder('Одежда').inputValue()) === 'зелёный плащ', 'the wardrobe is not in its field');
    await page.getByPlaceholder('Внешность: возраст, черты, причёска').fill('рыжая, 31 год');
    await page.getByRole('button', { name: 'Добавить героя' }).click();
    await ask.getByRole('button', { name: 'Заменить карточку' }).click();
    await explain(page, 'Карточка «Аня» заменена; прежняя лежит в папке мира, в персонажи/старое.').waitFor({ timeout: 10_000 });
    assert(JSON.parse(readFileSync(card_file, 'utf8')).appearance === 'рыжая, 31 год', 'the card was not replaced');
    const aside = join(cast, 'старое');
    const kept = existsSync(aside)
      ? readdirSync(aside).flatMap((d) => readdirSync(join(aside, d)).map((f) => readFileSync(join(aside, d, f), 'utf8')))
      : [];
    assert(kept.length === 1 && JSON.parse(kept[0]).wardrobe === 'зелёный плащ', `kept aside: ${JSON.stringify(kept)}`);
    await assert_no_english(page, 'worlds after a card was replaced');
    await page.screenshot({ path: join(artefacts, 'keep-worlds.png'), fullPage: true });
  });

  await check('emptied mailbox fields remove the mailbox only after a yes; one empty field removes nothing', async () => {
    await open_tab(page, 'Источники');
    const mail = card(page, 'Почта');
    const host = mail.getByPlaceholder('imap.gmail.com');
    const user = mail.getByPlaceholder('you@gmail.com');
    await page.waitForFunction(() => document.querySelector('input[placeholder="you@gmail.com"]')?.value === 'ann@example.org');
    await user.fill('');
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.getByText('Для ящика нужны оба поля: сервер IMAP и логин.', { exact: false }).waitFor({ timeout: 5000 });
    assert(config().mailbox !== null, 'one empty field removed the mailbox');
    await host.fill('');
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.getByText('Поля пустые — ящик ann@example.org на 127.0.0.1 будет убран', { exact: false }).waitFor({ timeout: 5000 });
    await assert_no_english(page, 'sources asking before the mailbox goes');
    await mail.getByRole('button', { name: 'Оставить' }).click();
    assert((await user.inputValue()) === 'ann@example.org', 'the fields are not given back after «Оставить»');
    assert(config().mailbox?.user === 'ann@example.org', 'the mailbox went without a yes');
  });

  await check('the mail check tells a failed TLS handshake in Russian', async () => {
    await card(page, 'Проверка').getByRole('button', { name: 'Проверить сейчас' }).click();
    await page.getByText('сбой соединения с почтой', { exact: false }).first().waitFor({ timeout: 20_000 });
    const shown = await page.locator('body').innerText();
    for (const english of ['IO error', 'TLS failure', 'wrong version number', 'unexpected eof'])
      assert(!shown.includes(english), `the mail check shows «${english}»`);
    await assert_no_english(page, 'sources after the mail check');
    await page.screenshot({ path: join(artefacts, 'keep-sources.png'), fullPage: true });
  });

  await check('then the emptied fields and a yes remove the mailbox', async () => {
    const mail = card(page, 'Почта');
    await mail.getByPlaceholder('imap.gmail.com').fill('');
    await mail.getByPlaceholder('you@gmail.com').fill(' ');
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.getByRole('button', { name: 'Да, убрать' }).click();
    await mail.locator('.card-head').getByText('не настроена', { exact: true }).waitFor({ timeout: 5000 });
    assert(config().mailbox === null, `the mailbox is still saved: ${JSON.stringify(config().mailbox)}`);
  });

  await check('the proxy field shows the saved proxy, and an emptied field removes it only after a yes', async () => {
    await open_tab(page, 'Ключи');
    const field = page.getByPlaceholder('http://логин:пароль@адрес:порт');
    await page.waitForFunction((p) => document.querySelector('input[placeholder="http://логин:пароль@адрес:порт"]')?.value === p, proxy, {
      timeout: 5000,
    });
    const row = page.locator('.card .row', { has: field });
    await field.fill('');
    await row.getByRole('button', { name: 'Сохранить' }).click();
    await explain(page, 'Поле пустое — сохранённый прокси будет убран').waitFor({ timeout: 5000 });
    await assert_no_english(page, 'keys asking before the proxy goes');
    await page.locator('.explain').getByRole('button', { name: 'Оставить' }).click();
    assert((await field.inputValue()) === proxy, 'the field is not given back after «Оставить»');
    assert(config().cloud_proxy === proxy, 'the proxy went without a yes');
    // Saving what is shown keeps it.
    await row.getByRole('button', { name: 'Сохранить' }).click();
    await explain(page, 'Прокси сохранён: следующие облачные запросы пойдут через него.').waitFor({ timeout: 5000 });
    assert(config().cloud_proxy === proxy, `the proxy became ${config().cloud_proxy}`);
  });

  await check('the constructor\'s block is still there after a reload', async () => {
    await open_tab(page, 'Дашборды');
    await page.getByRole('button', { name: 'Конструктор' }).click();
    const phrase = page.getByPlaceholder('например: сравни время встреч с занятостью в календаре');
    await phrase.fill('выручка по дням');
    await page.getByRole('button', { name: 'Построить' }).last().click();
    const block = page.locator('.blocks .title', { hasText: 'выручка по дням' });
    await block.waitFor({ timeout: 30_000 });
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 15_000 });
    await open_tab(page, 'Дашборды');
    await page.getByRole('button', { name: 'Конструктор' }).click();
    await block.waitFor({ timeout: 5000 });
    await assert_no_english(page, 'the constructor after a reload');
    // Removed, it stays removed.
    await block.getByTitle('Убрать блок').click();
    await page.reload();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 15_000 });
    await open_tab(page, 'Дашборды');
    await page.getByRole('button', { name: 'Конструктор' }).click();
    await page.getByText('Блоков пока нет.', { exact: false }).waitFor({ timeout: 5000 });
  });

  await check('the model notes read as a user\'s words', async () => {
    await open_tab(page, 'Нейронки');
    await page.locator('.card').first().waitFor();
    const text = await page.locator('body').innerText();
    for (const word of ['SSIM', 'image_url', 'content_policy_violation', 'своё написание'])
      assert(!text.includes(word), `the models screen shows «${word}»`);
    await assert_no_english(page, 'models');
  });
});
