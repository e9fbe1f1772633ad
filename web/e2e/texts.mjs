#!/usr/bin/env node
// Browser test of the texts a user reads on a fresh `korvane --headless`: the wizard's memory verdict and its key
// step for each mode, the recorder's sidebar, the start lines on standard error, the README's sample component
// failing to start, a mail server without STARTTLS and the jobs hint. Every screen it visits shows no English
// system text; the peer's own words after a Russian sentence are allowed, as everywhere.
// Usage: node e2e/texts.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:net';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, card, machine_step_ready, run_session, script_start } from './lib.mjs';

const start = script_start('texts');
const { root, artefacts, state, home } = start;
const runtime = join(root, 'runtime');
const manifests = join(root, 'manifests');
mkdirSync(manifests, { recursive: true });

// The README's own sample manifest, as a user would copy it.
writeFileSync(
  join(manifests, 'model-server.json'),
  JSON.stringify({
    id: 'model-server',
    name: 'Сервер моделей',
    kind: 'service',
    modes: ['standalone'],
    description: 'держит локальную модель',
    install: { cmd: { cmd: 'sh', args: ['-c', 'mkdir -p {runtime}/models'] } },
    probe: { path: '{runtime}/models' },
    start: { cmd: '{runtime}/models/serve', args: ['--port', '11434'] },
    health: { tcp: { addr: '127.0.0.1:11434' } },
  }),
);

// An IMAP server that does not offer STARTTLS.
const imap = createServer((socket) => {
  socket.write('* OK IMAP4rev1 ready\r\n');
  let buffer = '';
  socket.on('data', (d) => {
    buffer += d;
    for (let at = buffer.indexOf('\r\n'); at >= 0; at = buffer.indexOf('\r\n')) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 2);
      const tag = line.split(' ')[0];
      if (/CAPABILITY/i.test(line)) socket.write(`* CAPABILITY IMAP4rev1\r\n${tag} OK done\r\n`);
      else socket.write(`${tag} BAD unknown\r\n`);
    }
  });
  socket.on('error', () => {});
});
await new Promise((r) => imap.listen(0, '127.0.0.1', r));

const env = backend_env(state, home, { KORVANE_MANIFESTS: manifests, KORVANE_RUNTIME: runtime, KORVANE_GATEWAY_PORT: '9' });
delete env.DBUS_SESSION_BUS_ADDRESS; // the keys stay in this run's state folder

async function open_tab(page, label) {
  await page.locator('.nav button', { hasText: label }).first().click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
const key_rows = (page) => page.locator('.secret label').allTextContents();

await run_session(start, { env, cleanup: () => new Promise((r) => imap.close(r)) }, async (session) => {
  const { page, address, check } = session;
  await page.goto(address);

  await check('the machine step names the memory that falls short, never «0 ГБ» available', async () => {
    await machine_step_ready(page);
    const shown = await page.locator('section.card').innerText();
    assert(shown.includes('Рекомендуем режим'), `the machine step: ${shown}`);
    assert(!shown.includes('доступно всего 0 ГБ'), `the machine step: ${shown}`);
    await assert_no_english(page, 'the wizard\'s machine step');
  });

  await check('the key step asks each mode only for what it can use and says why', async () => {
    const to_keys = async (label) => {
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.locator('label.choice', { hasText: label }).click();
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
      await page.locator('.secret').first().waitFor({ timeout: 10_000 });
    };
    const note = () => page.locator('.wizard-keys-note').textContent();

    await to_keys('Всё на этой машине');
    const all = await key_rows(page);
    assert(all.includes('Anthropic') && all.includes('Google (id приложения)'), `standalone rows: ${all}`);
    assert(!all.includes('Google (разрешение на календарь)'), 'the Google sign-in token is asked to be typed');
    assert((await note()).includes('«Источники»'), `standalone note: ${await note()}`);
    await assert_no_english(page, 'the wizard\'s key step for the standalone mode');
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Назад' }).click();

    await to_keys('Узел (мозг на другой машине)');
    assert((await note()).includes('мак получает ключ, только когда он сопряжён'), `node note: ${await note()}`);
    await assert_no_english(page, 'the wizard\'s key step for the node mode');
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Назад' }).click();

    await to_keys('Диктофон');
    const recorder = await key_rows(page);
    assert(JSON.stringify(recorder) === JSON.stringify(['Anthropic', 'OpenAI']), `recorder rows: ${recorder}`);
    assert((await note()).includes('аккаунты не нужны'), `recorder note: ${await note()}`);
    await assert_no_english(page, 'the wizard\'s key step for the recorder mode');
    await page.screenshot({ path: join(artefacts, 'texts-wizard-keys.png'), fullPage: true });
    await page.getByRole('button', { name: 'Готово — запустить' }).click();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
  });

  await check('the recorder\'s sidebar sets the agent\'s screens apart, pairing and the jobs under the mac', async () => {
    const nav = await page.locator('.nav').innerText();
    const mac = nav.indexOf('С маком — после сопряжения задачи выполняет его мозг');
    const apart = nav.indexOf('Для агента — в режиме «Диктофон» не работают');
    assert(mac > 0 && apart > mac, `the sidebar: ${nav}`);
    for (const own of ['Обзор', 'Записи встреч', 'Ключи', 'Компоненты']) assert(nav.indexOf(own) < mac, `${own} is set apart`);
    for (const through of ['Задачи', 'Связь с маком']) assert(nav.indexOf(through) > mac && nav.indexOf(through) < apart, `${through} is not the mac's`);
    for (const agent of ['Агент', 'Миры']) assert(nav.indexOf(agent) > apart, `${agent} is listed as the recorder's`);
    await assert_no_english(page, 'the overview of a recorder');
  });

  await check('the start lines on standard error carry no English reason', async () => {
    const err = session.backend.stderr();
    assert(err.includes('личности устройства нет (файла device.json нет)'), `stderr: ${err}`);
    for (const english of ['os error', 'No such file', 'parse error'])
      assert(!err.includes(english), `stderr says «${english}»: ${err}`);
  });

  await check('the README\'s sample component names the file it looked for and why it did not start, in Russian', async () => {
    await open_tab(page, 'Компоненты');
    await page.locator('p.dim', { hasText: '1 компонент в режиме «Диктофон» не нужен.' }).waitFor({ timeout: 10_000 });
    await page.getByRole('button', { name: 'Показать всё' }).click();
    const server = card(page, 'Сервер моделей');
    await server.getByRole('button', { name: 'Установить' }).click();
    await server.getByRole('button', { name: 'Запустить' }).click({ timeout: 15_000 });
    const why = server.locator('p.explain');
    await why.waitFor({ timeout: 15_000 });
    const want = `${join(runtime, 'models', 'serve')} не запускается: файла нет`;
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('section.card p.explain')].some((p) => p.textContent.includes(want)),
      want,
      { timeout: 15_000 },
    ).catch(async () => assert(false, `the reason reads: ${await why.textContent()}`));
    assert(!(await why.textContent()).includes('{runtime}'), 'the placeholder is shown unfilled');
    await assert_no_english(page, 'components with a failed start');
    await page.screenshot({ path: join(artefacts, 'texts-components.png'), fullPage: true });
  });

  await check('a mail server without STARTTLS is named for what it refused, in Russian', async () => {
    await open_tab(page, 'Источники');
    const mail = card(page, 'Почта');
    await mail.getByPlaceholder('imap.gmail.com').fill(`127.0.0.1:${imap.address().port}`);
    await mail.getByPlaceholder('you@gmail.com').fill('ann@example.org');
    await mail.getByRole('button', { name: 'Сохранить ящик' }).click();
    await mail.locator('.card-head').getByText('нет пароля', { exact: true }).waitFor({ timeout: 15_000 });
    await mail.getByPlaceholder('пароль приложения').fill('app password');
    await mail.getByRole('button', { name: 'Сохранить пароль' }).click();
    await mail.locator('.card-head').getByText('нет защищённого соединения', { exact: false }).waitFor({ timeout: 15_000 });
    await mail.locator('p.explain', { hasText: 'сервер не предлагает на этом порту защищённое соединение (STARTTLS)' }).waitFor();
    const shown = await mail.innerText();
    assert(!shown.includes('не отвечает') && !shown.includes('StartTls is not'), `the mail card: ${shown}`);
    await assert_no_english(page, 'sources with a mail server without STARTTLS');
  });

  await check('the jobs hint tells the way to a local model without a file to edit', async () => {
    await open_tab(page, 'Задачи');
    const hint = page.locator('.runner-hint');
    await hint.waitFor({ timeout: 10_000 });
    const text = await hint.innerText();
    assert(!text.includes('korvane.json') && !text.includes('local_model'), `the hint: ${text}`);
    await assert_no_english(page, 'jobs');
  });

  await check('the other screens a recorder opens show no English system text', async () => {
    for (const tab of ['Записи встреч', 'Ключи', 'Нейронки', 'Статистика', 'Миры']) {
      await open_tab(page, tab);
      await page.waitForTimeout(300);
      await assert_no_english(page, tab);
    }
  });
});
