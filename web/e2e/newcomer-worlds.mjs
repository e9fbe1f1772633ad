#!/usr/bin/env node
// Browser test of the worlds and dashboards screens as a new user meets them on a fresh `korvane --headless` with
// no keyring (the keys land in the state folder's secrets.env) and no window: a text file named .jpg refused as a
// portrait, «Дать фото» without a window naming the file to put by hand, drawing without a fal key, the lore as
// several lines, the world kept over a reload, and a failed panel add leaving no key. No English system text on any
// of these screens. The showcase's refusal and a page's removal are in newcomer-showcase.mjs.
// Usage: node e2e/newcomer-worlds.mjs <path to korvane> [artefact folder].
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  assert,
  assert_no_english,
  backend_env,
  card,
  finish_wizard,
  route_dialog,
  run_session,
  script_start,
} from './lib.mjs';

const start = script_start('newcomer-worlds', { limit_ms: 240_000 });
const { artefacts, state, home, root } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });

// Two worlds on disk, the one to keep over a reload second in the list; a hero without a portrait in it.
const worlds = join(state, 'миры');
for (const name of ['Архив', 'Лес']) {
  mkdirSync(join(worlds, name, 'персонажи'), { recursive: true });
  writeFileSync(join(worlds, name, 'мир.json'), JSON.stringify({ name, about: '' }));
}
writeFileSync(
  join(worlds, 'Лес', 'персонажи', 'Боря.json'),
  JSON.stringify({ name: 'Боря', appearance: 'высокий, в очках', wardrobe: 'свитер' }),
);
const portrait = join(worlds, 'Лес', 'персонажи', 'Боря.jpg');

// What the dialog hands over: text under a photo's name.
const fake = join(root, 'fake.jpg');
writeFileSync(fake, 'это не фотография, а текст\n');

// The panel's source refuses every request, after the key has reached it.
const seen = [];
const source = createServer((req, res) => {
  const key = req.headers['x-api-key'];
  seen.push(key === undefined ? null : Buffer.from(key, 'latin1').toString('utf8'));
  res.writeHead(500).end('{}');
});
await new Promise((res) => source.listen(0, '127.0.0.1', res));
const source_url = `http://127.0.0.1:${source.address().port}/stats`;

// No session bus: no keyring, as on a new user's machine without one.
const env = backend_env(state, home, { KORVANE_GATEWAY_PORT: '9' });
delete env.DBUS_SESSION_BUS_ADDRESS;

// The dialog's answers, in order: a path answers here, `undefined` leaves the call to the backend.
const dialog_answers = [];
const answer_dialog = () => dialog_answers.shift();

const nav = (page, name) => page.locator('.nav').getByRole('button', { name, exact: true }).click();
const secrets_file = () => {
  const file = join(state, 'secrets.env');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

await run_session(
  start,
  { env, cleanup: () => new Promise((res) => source.close(res)) },
  async ({ page, address, check }) => {
    await route_dialog(page, answer_dialog);
    await page.goto(address);
    await finish_wizard(page, 'Диктофон');
    await nav(page, 'Миры');
    const heroes = card(page, 'Герои');
    await card(page, 'Миры').locator('.period button', { hasText: 'Лес' }).click();
    await heroes.locator('li', { hasText: 'Боря' }).waitFor({ timeout: 10_000 });

    await check('a text file named .jpg is refused as a portrait, nothing copied', async () => {
      dialog_answers.push(fake);
      await heroes.getByRole('button', { name: 'Дать фото' }).click();
      await page
        .locator('p.explain', { hasText: 'это не фотография: подходят только файлы JPEG, PNG и WebP' })
        .waitFor({ timeout: 10_000 });
      assert((await page.getByText('сохранена в мире').count()) === 0, 'the refusal reads as a success');
      assert(!existsSync(portrait), 'the text file was copied in as the portrait');
      assert((await heroes.locator('li .dot').count()) === 1, 'the hero shows a portrait');
      await assert_no_english(page, 'the refused portrait');
    });

    await check('«Дать фото» without a window says so and names the file a photo can be put in by hand', async () => {
      dialog_answers.push(undefined);
      await heroes.getByRole('button', { name: 'Дать фото' }).click();
      const message = page.locator('p.explain', { hasText: 'выбрать файл можно только в окне Korvane' });
      await message.waitFor({ timeout: 10_000 });
      const text = await message.textContent();
      assert(text.includes(`по пути ${portrait} `), `the message names no portrait file: ${text}`);
      await assert_no_english(page, 'the dialog without a window');
      await page.screenshot({ path: join(artefacts, 'no-window-photo.png') });
      // The way the message gives works: a photo put there shows once the world opens again.
      execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x3366cc:s=320x240', '-frames:v', '1', '-f', 'image2', portrait]);
      await card(page, 'Миры').locator('.period button', { hasText: 'Лес' }).click();
      await heroes.locator('li img[alt="Боря"]').waitFor({ timeout: 20_000 });
    });

    await check('drawing without a fal key says where the key is entered', async () => {
      await heroes.getByRole('button', { name: 'Нарисовать' }).click();
      const field = page.getByPlaceholder('Внешность для рисунка: возраст, лицо, свет, настроение');
      await field.fill('вечер');
      await field.press('Enter');
      await page
        .locator('p.explain', { hasText: 'ключ fal.ai не задан — впишите его на экране «Ключи»' })
        .waitFor({ timeout: 20_000 });
      const sidebar = await page.locator('.nav').getByRole('button', { name: 'Ключи', exact: true }).count();
      assert(sidebar === 1, 'the sidebar has no «Ключи»');
      await assert_no_english(page, 'drawing without a key');
    });

    await check('the lore field takes several lines', async () => {
      const field = page.locator('textarea[placeholder="дописать в лор: правила мира, места, привычки героев…"]');
      await field.fill('Тропа ведёт на север.\nЗимой здесь тихо.');
      await page.getByRole('button', { name: 'Дописать' }).click();
      const lore = card(page, 'Что известно о мире').locator('pre.note-text');
      await lore.waitFor({ timeout: 10_000 });
      assert((await lore.textContent()).includes('Тропа ведёт на север.\nЗимой здесь тихо.'), await lore.textContent());
    });

    await check('after a reload the world in use stays selected', async () => {
      await page.reload();
      await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 15_000 });
      await nav(page, 'Миры');
      await card(page, 'Миры').locator('.period button.on', { hasText: 'Лес' }).waitFor({ timeout: 10_000 });
      await heroes.locator('li', { hasText: 'Боря' }).waitFor();
    });

    await check('a failed «Построить» leaves no key in the secret store', async () => {
      await nav(page, 'Дашборды');
      await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
      const board = page.locator('section.card', { has: page.getByRole('heading', { name: 'Панели с данными' }) });
      await board.getByRole('button', { name: 'Добавить панель' }).click();
      await page.getByPlaceholder('https://my-service.example/api/admin/dashboard').fill(source_url);
      await page.getByPlaceholder('что построить: выручка по дням, активные подписки числом…').fill('выручка по дням');
      await page.getByPlaceholder('заголовок ключа, например x-api-token').fill('X-Api-Key');
      await page.getByPlaceholder('сам ключ (ляжет в хранилище, не в файл панели)').fill('ключ-панели');
      await board.getByRole('button', { name: 'Построить' }).click();
      await page.locator('p.explain', { hasText: 'источник не ответил' }).waitFor({ timeout: 30_000 });
      // The key was stored and sent, and went again with the failure.
      assert(seen.length === 1 && seen[0] === 'ключ-панели', `the source got ${JSON.stringify(seen)}`);
      const left = secrets_file();
      assert(!left.includes('PANEL_') && !left.includes('ключ-панели'), `secrets.env keeps ${left}`);
      assert(!existsSync(join(state, 'panels.json')) || JSON.parse(readFileSync(join(state, 'panels.json'), 'utf8')).length === 0,
        'a panel was saved');
      await assert_no_english(page, 'the failed panel add');
    });

  },
);
