#!/usr/bin/env node
// Browser test of the worlds screen against a real `korvane --headless`: a world made, lore and a hero added, a
// photo given through the file dialog (answered here, in place of the desktop's, by routing the page's bridge
// socket), the 40 × 40 portrait made by the real ffmpeg, a cancelled dialog, the hero forgotten, and the events of a
// world written beforehand.
// Usage: node e2e/worlds.mjs <path to korvane> [artefact folder].
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('worlds', { limit_ms: 200_000 });
const { artefacts, state, home, root } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// A world on disk with its log: the screen lists it newest first and cuts a long `what` to 70 whole characters.
const archive = join(state, 'миры', 'Архив');
mkdirSync(join(archive, 'персонажи'), { recursive: true });
writeFileSync(join(archive, 'мир.json'), JSON.stringify({ name: 'Архив', about: '' }));
const emoji = '😀'.repeat(80);
const events = [
  { at: 1, title: 'первое', what: 'началось', who: [] },
  { at: 2, title: 'второе', what: emoji, who: ['Аня'] },
  { at: 3, title: 'третье', what: 'кончилось' },
];
writeFileSync(join(archive, 'события.jsonl'), events.map((e) => JSON.stringify(e)).join('\n') + '\n');

// The photograph the dialog hands over, made by ffmpeg.
const photo = join(root, 'фото.jpg');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x3366cc:s=320x240', '-frames:v', '1', photo]);

const env = backend_env(state, home);

// The page's file dialog goes over its bridge socket; the test answers it and passes every other message on.
const dialog_calls = [];
const dialog_answers = [];
async function route_dialog(page) {
  await page.routeWebSocket(/.*/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      let m = null;
      try {
        m = JSON.parse(message);
      } catch {
        /* not a call */
      }
      if (m && m.cmd === 'shell:dialog|open') {
        dialog_calls.push(m.args);
        ws.send(JSON.stringify({ id: m.id, ok: true, value: dialog_answers.shift() ?? null }));
        return;
      }
      server.send(message);
    });
  });
}

async function until(done, limit_ms = 10_000) {
  const end = Date.now() + limit_ms;
  while (!done()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const card = (page, heading) =>
  page.locator('section.card', { has: page.getByRole('heading', { name: heading, exact: true, level: 2 }) });

await run_session(start, { env }, async ({ page, address, check }) => {
  await route_dialog(page);
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await page.locator('.nav button', { hasText: 'Миры' }).click();
  await page.getByRole('heading', { name: 'Миры', level: 2 }).waitFor({ timeout: 10_000 });

  await check('a new world is made and shown at once, with lore added', async () => {
    const worlds = card(page, 'Миры');
    await worlds.locator('.period button', { hasText: 'Архив' }).waitFor({ timeout: 10_000 });
    await page.getByPlaceholder('название нового мира').fill(' Лес ');
    await page.getByPlaceholder('о чём он, одной фразой').fill('тёмный и старый');
    await page.getByRole('button', { name: 'Завести' }).click();
    await worlds.locator('.period button.on', { hasText: 'Лес' }).waitFor({ timeout: 10_000 });
    await card(page, 'Что известно о мире').locator('p.muted', { hasText: 'тёмный и старый' }).waitFor();
    await page.getByPlaceholder('дописать в лор: правила мира, места, привычки героев…').fill('  Тропа ведёт на север. ');
    await page.getByRole('button', { name: 'Дописать' }).click();
    await card(page, 'Что известно о мире').locator('pre.note-text', { hasText: 'Тропа ведёт на север.' }).waitFor();
    assert(existsSync(join(state, 'миры', 'Лес', 'лор.md')), 'no лор.md in the world folder');
  });

  await check('a hero is added and gets a photo as a 40 × 40 portrait', async () => {
    await page.getByPlaceholder('Имя героя').fill('  Аня ');
    await page.getByPlaceholder('Внешность: возраст, черты, причёска').fill('рыжая, 30 лет');
    await page.getByPlaceholder('Одежда').fill('плащ');
    await page.getByRole('button', { name: 'Добавить героя' }).click();
    const heroes = card(page, 'Герои');
    await heroes.locator('li', { hasText: 'Аня' }).waitFor({ timeout: 10_000 });
    assert((await heroes.locator('li .dot').count()) === 1, 'a hero without a portrait has no amber dot');
    assert((await heroes.locator('li .muted').textContent()) === 'рыжая, 30 лет…', 'appearance cut');

    dialog_answers.push(photo);
    await heroes.getByRole('button', { name: 'Дать фото' }).click();
    await page.locator('p.explain', { hasText: 'Фотография для «Аня» сохранена в мире.' }).waitFor({ timeout: 20_000 });
    const img = heroes.locator('li img');
    await img.waitFor();
    const src = await img.getAttribute('src');
    assert(src.startsWith('data:image/jpeg;base64,'), `portrait ${src.slice(0, 40)}`);
    const box = await img.boundingBox();
    assert(box && Math.round(box.width) === 40 && Math.round(box.height) === 40, `portrait box ${JSON.stringify(box)}`);
    assert(await img.evaluate((el) => el.complete && el.naturalWidth === 160), 'the thumbnail is not 160 wide');
    assert(
      JSON.stringify(dialog_calls[0]) ===
        JSON.stringify({ directory: false, multiple: false, filters: [{ name: 'Фотография', extensions: ['jpg', 'jpeg', 'png', 'webp'] }] }),
      `dialog options ${JSON.stringify(dialog_calls[0])}`,
    );
    await heroes.getByRole('button', { name: 'Заменить фото' }).waitFor();
    await page.screenshot({ path: join(artefacts, 'worlds-hero.png') });
  });

  await check('a cancelled dialog changes nothing', async () => {
    const heroes = card(page, 'Герои');
    const before = await heroes.locator('li img').getAttribute('src');
    const files = readdirSync(join(state, 'миры', 'Лес', 'персонажи')).sort();
    const calls = dialog_calls.length;
    await heroes.getByRole('button', { name: 'Заменить фото' }).click();
    // The call came and was answered "cancelled"; nothing changed on the page or on disk.
    await until(() => dialog_calls.length === calls + 1);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('button')].some((b) => b.textContent === 'Заменить фото' && !b.disabled),
    );
    assert((await page.locator('p.explain').count()) === 0, 'a message after a cancelled dialog');
    assert((await heroes.locator('li img').getAttribute('src')) === before, 'the portrait changed');
    assert(JSON.stringify(readdirSync(join(state, 'миры', 'Лес', 'персонажи')).sort()) === JSON.stringify(files), 'files changed');
  });

  await check('the hero is forgotten', async () => {
    const heroes = card(page, 'Герои');
    await heroes.getByRole('button', { name: 'Убрать' }).click();
    await page.locator('p.explain', { hasText: '«Аня» убран из мира.' }).waitFor({ timeout: 10_000 });
    await heroes.locator('p.muted', { hasText: 'Героев пока нет.' }).waitFor();
    const old = join(state, 'миры', 'Лес', 'персонажи', 'старое');
    const moved = readdirSync(old).flatMap((d) => readdirSync(join(old, d)));
    assert(moved.includes('Аня.json') && moved.includes('Аня.jpg'), `set aside: ${JSON.stringify(moved)}`);
  });

  await check('events written beforehand show newest first, a long one as 70 whole characters', async () => {
    await card(page, 'Миры').locator('.period button', { hasText: 'Архив' }).click();
    const log = card(page, 'Что уже было');
    await log.locator('.card-head .muted', { hasText: '3' }).waitFor({ timeout: 10_000 });
    const items = await log.locator('li').evaluateAll((els) =>
      els.map((li) => ({
        title: [...li.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''),
        what: li.querySelector('.muted').textContent,
      })),
    );
    assert(JSON.stringify(items.map((i) => i.title)) === JSON.stringify(['«третье»', '«второе»', '«первое»']), JSON.stringify(items));
    assert(items[1].what === '😀'.repeat(70), `cut to ${[...items[1].what].length} characters, ${items[1].what.length} units`);
    await page.screenshot({ path: join(artefacts, 'worlds-events.png') });
  });
});
