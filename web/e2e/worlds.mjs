#!/usr/bin/env node
// Browser test of the worlds screen against a real `korvane --headless`: a world made, lore and a hero added, a
// photo given through the file dialog (answered here, in place of the desktop's, by routing the page's bridge
// socket), the 40 × 40 portrait made by the real ffmpeg, a cancelled dialog, the hero forgotten, and the events of a
// world written beforehand; a portrait drawn through a fal queue served here, sent to Telegram served here too, and
// the refusal without a fal key.
// Usage: node e2e/worlds.mjs <path to korvane> [artefact folder].
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { assert, backend_env, card, finish_wizard, korvane_call, route_dialog, run_session, script_start } from './lib.mjs';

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
// What the fal fake draws: another colour, so the new portrait shows as a change.
const drawn = join(root, 'нарисовано.jpg');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0xcc6633:s=200x300', '-frames:v', '1', drawn]);

// The fal queue (every request completes at once with the photo above) and the Bot API, on one loopback server.
const seen = { submits: [], photos: [] };
let next_id = 1;
let status_gate = null; // while set, status polls are answered only once it resolves
const peer = createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const base = `http://127.0.0.1:${peer.address().port}`;
    res.setHeader('content-type', 'application/json');
    if (req.method === 'POST' && req.url.startsWith('/fal-ai/')) {
      const id = `req-${next_id++}`;
      seen.submits.push({ model: req.url.slice(1), key: req.headers.authorization, body: JSON.parse(body.toString()) });
      res.end(JSON.stringify({ request_id: id, status_url: `${base}/requests/${id}/status`, response_url: `${base}/requests/${id}` }));
    } else if (req.url.startsWith('/requests/') && req.url.endsWith('/status')) {
      Promise.resolve(status_gate).then(() => res.end(JSON.stringify({ status: 'COMPLETED' })));
    } else if (req.url.startsWith('/requests/')) {
      res.end(JSON.stringify({ images: [{ url: `${base}/files/${req.url.slice(10)}.jpg` }] }));
    } else if (req.url.startsWith('/files/')) {
      res.setHeader('content-type', 'image/jpeg');
      res.end(readFileSync(drawn));
    } else if (req.url.endsWith('/sendPhoto')) {
      seen.photos.push({ url: req.url, body: body.toString('latin1') });
      res.end(JSON.stringify({ ok: true, result: {} }));
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
});
await new Promise((r) => peer.listen(0, '127.0.0.1', r));
const fake = `http://127.0.0.1:${peer.address().port}`;
const config = join(state, 'korvane.json');

const env = backend_env(state, home, { KORVANE_FAL_QUEUE: fake, KORVANE_TELEGRAM_URL: fake });
const call = korvane_call(start.call_exe, env);

// The page's file dialog is answered here: a queued path, else "cancelled".
const dialog_calls = [];
const dialog_answers = [];
const answer_dialog = (args) => {
  dialog_calls.push(args);
  return dialog_answers.shift() ?? null;
};

async function until(done, limit_ms = 10_000) {
  const end = Date.now() + limit_ms;
  while (!done()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

await run_session(start, { env, cleanup: () => peer.close() }, async ({ page, address, check }) => {
  await route_dialog(page, answer_dialog);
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
    await page.locator('p.explain', { hasText: 'Фотография героя «Аня» сохранена в мире.' }).waitFor({ timeout: 20_000 });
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

  await check('without a fal key the message line names it', async () => {
    // The credential store of the test services is shared by the whole run: a key another test left goes first.
    await call('set_secret', { name: 'FAL_KEY', value: '' });
    const heroes = card(page, 'Герои');
    await heroes.getByRole('button', { name: 'Нарисовать' }).click();
    await page.getByPlaceholder('Внешность для рисунка: возраст, лицо, свет, настроение').fill('вечер');
    await page.getByPlaceholder('Внешность для рисунка: возраст, лицо, свет, настроение').press('Enter');
    await page.locator('p.explain', { hasText: 'ключ fal.ai не задан' }).waitFor({ timeout: 20_000 });
    assert(seen.submits.length === 0, 'a request without a key');
  });

  await check('a hero is drawn, the portrait shown and sent to the owner, not to a guest first on the list', async () => {
    const settings = JSON.parse(readFileSync(config, 'utf8'));
    // A guest who may order pictures stands first; the owner's portrait goes where his meeting notes go.
    settings.people = [
      { id: '999', name: 'Петя (друг)', can: ['images', 'video', 'text'] },
      { id: '4242', name: 'Оля', can: ['chat', 'meetings', 'images'] },
    ];
    settings.telegram_allow_from = ['999', '4242'];
    writeFileSync(config, JSON.stringify(settings, null, 2));
    await call('set_secret', { name: 'FAL_KEY', value: 'fal-test-key' });
    await call('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: '12345:test-token' });
    const heroes = card(page, 'Герои');
    const before = await heroes.locator('li img').getAttribute('src');
    const field = page.getByPlaceholder('Внешность для рисунка: возраст, лицо, свет, настроение');
    await field.fill(' старше, вечерний свет ');
    let release;
    status_gate = new Promise((r) => (release = r));
    await page.locator('button.accent', { hasText: 'Нарисовать' }).click();
    // The fal fake holds its answer: the screen is busy and says so until the drawing ends.
    await page.locator('button.accent', { hasText: 'Рисую…' }).waitFor({ timeout: 20_000 });
    status_gate = null;
    release();
    await page
      .locator('li p.draw-done', { hasText: 'Портрет героя «Аня» готов — он же ушёл в телеграм (кому: «Оля», id 4242).' })
      .waitFor({ timeout: 60_000 });
    assert(JSON.stringify(seen.submits.map((s) => s.model)) === JSON.stringify(['fal-ai/nano-banana-pro', 'fal-ai/nano-banana-pro/edit']),
      `submits ${JSON.stringify(seen.submits.map((s) => s.model))}`);
    assert(seen.submits.every((s) => s.key === 'Key fal-test-key'), 'the fal key was not sent');
    assert(seen.submits[0].body.prompt.includes('Most important, this overrides the description above: старше, вечерний свет.'),
      seen.submits[0].body.prompt);
    await until(() => seen.photos.length === 1, 30_000);
    assert(seen.photos[0].url === '/bot12345:test-token/sendPhoto', seen.photos[0].url);
    assert(/name="chat_id"\r\n\r\n4242\r\n/.test(seen.photos[0].body), 'not the holder of «Встречи»');
    assert(seen.photos[0].body.includes('filename="picture.jpg"'), 'not picture.jpg');
    const after = await heroes.locator('li img').getAttribute('src');
    assert(after.startsWith('data:image/jpeg;base64,') && after !== before, 'the portrait did not change');
    // The folder also holds the per-hero lock files: only its sub-folders are castings.
    const castings = readdirSync(join(state, 'миры', 'Лес', 'персонажи', 'кастинг'), { withFileTypes: true })
      .filter((e) => e.isDirectory()).map((e) => e.name);
    const record = JSON.parse(readFileSync(join(state, 'миры', 'Лес', 'персонажи', 'кастинг', castings[0], 'кастинг.json'), 'utf8'));
    assert(record['шаг'] === 'Утверждён', `step ${record['шаг']}`);
    await page.screenshot({ path: join(artefacts, 'worlds-drawn.png') });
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
