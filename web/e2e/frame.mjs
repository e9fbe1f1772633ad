#!/usr/bin/env node
// Browser tests of what a new user meets first, against a real `korvane --headless` on a fresh home: the files
// screen of a fresh install, the secret fields that must not delete a saved value, the texts of this platform, and
// every screen (and the wizard) at the default window width and at 700 px.
// Usage: node e2e/frame.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, machine_step_ready, run_session, script_start } from './lib.mjs';

// A fresh home: nothing in it, no workspace folder either, and no keyring on the session bus (a bus address that
// leads nowhere), as on a bare window manager.
const start = script_start('frame');
const { artefacts, state, home } = start;
const env = backend_env(state, home, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(start.root, 'no-bus')}` });
const secrets_file = join(state, 'secrets.env');
const call = korvane_call(start.call_exe, env);

const WIDTHS = [
  { width: 920, height: 720 },
  { width: 700, height: 720 },
];

/** Everything on the page that reaches past the window's sides, or is cut by a box that hides its overflow. */
function overflowing() {
  const width = document.documentElement.clientWidth;
  const out = [];
  const describe = (e) =>
    `${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : ''}` +
    ` «${(e.textContent || e.getAttribute('placeholder') || '').trim().slice(0, 40)}»`;
  if (document.documentElement.scrollWidth > width + 1)
    out.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (getComputedStyle(e).visibility === 'hidden') continue;
    if (r.right > width + 1 || r.left < -1) {
      out.push(`${describe(e)} spans ${Math.round(r.left)}…${Math.round(r.right)} of ${width}`);
      continue;
    }
    // A control cut by a scrolling or clipping box around it.
    if (!e.matches('button, input, select, textarea, label, a')) continue;
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible') continue;
      const pr = p.getBoundingClientRect();
      if (p.scrollWidth > p.clientWidth + 1 && (r.right > pr.right + 1 || r.left < pr.left - 1))
        out.push(`${describe(e)} is cut by ${describe(p)}`);
      break;
    }
  }
  return [...new Set(out)].slice(0, 12);
}

async function fits(page, where) {
  const bad = await page.evaluate(overflowing);
  assert(bad.length === 0, `${where}: ${bad.join('; ')}`);
}

await run_session(start, { env }, async ({ page, address, check }) => {
  await page.goto(address);

  await check('the served page is Russian and called Korvane', async () => {
    const head = await page.evaluate(() => ({ lang: document.documentElement.lang, title: document.title }));
    assert(head.lang === 'ru' && head.title === 'Korvane', `the page says ${JSON.stringify(head)}`);
  });

  await check('the wizard fits at the default width and at 700 px on each of its steps', async () => {
    await machine_step_ready(page);
    const steps = [
      ['Что за машина', 'Дальше'],
      ['Режим работы', 'Дальше'],
      ['Ключи провайдеров', null],
    ];
    for (const [heading, next] of steps) {
      await page.getByRole('heading', { name: heading }).waitFor();
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        await fits(page, `wizard «${heading}» at ${size.width}`);
      }
      if (next) await page.getByRole('button', { name: next }).click();
    }
    const note = page.locator('.card > p.muted').first();
    const file_note = `Системное хранилище ключей (Secret Service) не отвечает — ключи сохраняются в файл ${secrets_file}, который читает только владелец.`;
    await page.waitForFunction((want) => document.querySelector('.card > p.muted')?.textContent === want, file_note, { timeout: 10_000 })
      .catch(async () => assert(false, `the wizard says: ${await note.textContent()}`));
    const example = await page.locator('.fields input').getAttribute('placeholder');
    assert(example === '~/old.env', `the .env example is not the README's: ${example}`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Назад' }).click();
  });

  await check('the import reads ~/ from the home folder, shows its error beside its button and clears it on success', async () => {
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
    const field = page.locator('.fields input');
    await field.fill('~/old.env');
    await page.getByRole('button', { name: 'Перенести' }).click();
    const error = page.locator('.fields + [role=status] .import-error');
    await error.waitFor({ timeout: 8000 });
    assert((await error.textContent()) === 'файла нет', `the import says: ${await error.textContent()}`);
    assert((await page.locator('.error-box').count()) === 0, 'the import error went to the top of the page');
    writeFileSync(join(home, 'old.env'), 'OPENAI_API_KEY=sk-old\n');
    await page.getByRole('button', { name: 'Перенести' }).click();
    await page.locator('.explain', { hasText: 'Перенесено: OpenAI. Старый .env можно удалить.' }).waitFor({ timeout: 8000 });
    assert((await page.locator('.import-error').count()) === 0, 'the import error stays after the import worked');
    const row = (await call('secrets_status', {})).find((s) => s.name === 'OPENAI_API_KEY');
    assert(row.present && row.in_file, `the imported key: ${JSON.stringify(row)}`);
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Назад' }).click();
    await finish_wizard(page, 'Всё на этой машине');
  });

  await check('the files screen of a fresh install lists the empty sandbox', async () => {
    await page.locator('.nav button', { hasText: 'Файлы агента' }).click();
    const folder = page.locator('.card', { has: page.getByRole('heading', { name: 'Песочница' }) });
    await folder.getByText('Здесь пусто.').waitFor({ timeout: 8000 });
    assert((await page.getByText('за пределы песочницы').count()) === 0, 'the sandbox root is called outside the sandbox');
  });

  await check('the jobs screen of a fresh install shows the four built-in jobs, all off', async () => {
    await page.locator('.nav button', { hasText: 'Задачи' }).click();
    const cards = page.locator('section.card', { has: page.getByRole('button', { name: 'Запустить сейчас' }) });
    await cards.nth(3).waitFor({ timeout: 8000 });
    const names = await cards.locator('h2').allTextContents();
    const expected = ['Утренняя сводка', 'Ночная сборка роликов', 'Секретарь календаря', 'Разбор входящих'];
    assert(JSON.stringify(names) === JSON.stringify(expected), `the job cards: ${names.join(', ')}`);
    assert((await cards.getByRole('button', { name: 'Включить' }).count()) === 4, 'a built-in job is not off');
  });

  await check('a blank secret field of the sources screen cannot delete the saved value', async () => {
    await page.locator('.nav button', { hasText: 'Источники' }).click();
    const card = page.locator('.card', { has: page.getByRole('heading', { name: 'Календарь', exact: true }) });
    const field = card.locator('input[type=password]');
    const save = card.getByRole('button', { name: 'Сохранить' });
    await field.waitFor({ timeout: 5000 });
    assert(await save.isDisabled(), 'Save is enabled while the calendar link is empty');
    await field.fill('https://calendar.example/ical/secret/basic.ics');
    assert(await save.isEnabled(), 'Save stays disabled with a link typed');
    await save.click();
    // the field empties itself once the link is saved
    await page.waitForFunction(() => document.querySelector('input[type=password]')?.value === '', null, { timeout: 8000 });
    const present = async () =>
      (await call('secrets_status', {})).find((s) => s.name === 'CALENDAR_ICS_URL')?.present === true;
    assert(await present(), 'the calendar link was not saved');
    await field.fill('   ');
    assert(await save.isDisabled(), 'Save is enabled for a field of blanks');
    await save.click({ force: true, timeout: 1000 }).catch(() => {});
    assert(await present(), 'the saved calendar link is gone');
    for (const [heading, button] of [
      ['Почта', 'Сохранить пароль'],
      ['Видео', 'Сохранить'],
    ]) {
      const c = page.locator('.card', { has: page.getByRole('heading', { name: heading, exact: true }) });
      assert(await c.getByRole('button', { name: button, exact: true }).isDisabled(), `«${button}» of «${heading}» is enabled while empty`);
    }
  });

  await check('the keys screen says the keys are in the real secrets.env when no keyring answers', async () => {
    await page.locator('.nav button', { hasText: 'Ключи' }).click();
    await page.locator('[data-secret=ANTHROPIC_API_KEY]').waitFor({ timeout: 5000 });
    const text = await page.locator('.card > p.muted').first().textContent();
    assert(!/Windows|Keychain/.test(text), `the keys screen names another platform: ${text}`);
    const want = `Системное хранилище ключей (Secret Service) не отвечает — ключи лежат в файле ${secrets_file}, который читает только владелец.`;
    assert(text === want, `the keys screen says: ${text}`);
  });

  await check('the agent without an installed runtime answers one Russian line, and long words wrap in the bubbles', async () => {
    await page.setViewportSize({ width: 700, height: 720 });
    await page.locator('.nav').getByRole('button', { name: 'Агент', exact: true }).click();
    const input = page.getByPlaceholder('Спросить агента');
    const long = `/home/user/${'очень-длинная-папка/'.repeat(12)}файл.txt`;
    await input.fill(long);
    await input.press('Enter');
    const bubble = page.locator('.turn.error');
    await bubble.waitFor({ timeout: 20_000 });
    const text = await bubble.textContent();
    assert(
      text.startsWith('мозг не отвечает: рантайм агента OpenQuobb не установлен. Это отдельная программа') &&
        text.includes('положите его в папку манифестов') &&
        !text.includes('\n'),
      `the agent answers: ${text}`,
    );
    for (const who of ['human', 'error']) {
      const box = await page.locator(`.turn.${who}`).last().evaluate((e) => {
        const r = e.getBoundingClientRect();
        const p = e.parentElement.getBoundingClientRect();
        return { inside: r.right <= p.right + 1 && r.left >= p.left - 1, overflow: e.scrollWidth > e.clientWidth + 1 };
      });
      assert(box.inside && !box.overflow, `the ${who} bubble does not hold its text at 700 px: ${JSON.stringify(box)}`);
    }
    await page.screenshot({ path: join(artefacts, 'agent-700.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check('what is only not set up yet reads calm: the link without a discovery daemon, no components yet', async () => {
    await page.locator('.nav button', { hasText: 'Связь с маком' }).click();
    await page.getByRole('heading', { name: 'Связь с маком', level: 2 }).waitFor();
    const discovery = await call('link_discover', {}).then(() => null, (e) => e.message);
    if (discovery) {
      // no daemon on this machine: a quiet line, never a failure box
      await page.locator('.card p.dim', { hasText: 'Поиск мака в сети недоступен' }).waitFor({ timeout: 8000 });
      assert((await page.locator('.card .explain', { hasText: 'поиск в сети' }).count()) === 0, `the link screen shows a failure: ${discovery}`);
    }
    await page.locator('.nav button', { hasText: 'Компоненты' }).click();
    await page.getByText('Компонентов пока нет — в папке манифестов ни одного описания, ничего не сломалось.', { exact: false }).waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Проверить', exact: true }).click();
    // Nothing is broken, but the mode that thinks here has nothing to think with: «Проверить» says so.
    await page.locator('.content > .explain', { hasText: 'не хватает компонентов' }).waitFor({ timeout: 8000 });
  });

  await check('every screen fits at the default width and at 700 px', async () => {
    const labels = await page.locator('.nav button').allTextContents();
    assert(labels.length === 15, `the navigation has ${labels.length} entries`);
    const bad = [];
    for (const size of WIDTHS) {
      await page.setViewportSize(size);
      for (const label of labels) {
        await page.locator('.nav button', { hasText: label }).first().click();
        await page.locator('.nav button.on', { hasText: label }).waitFor();
        // let the screen's first loads land
        await page.waitForTimeout(300);
        const found = await page.evaluate(overflowing);
        if (found.length) bad.push(`${label} at ${size.width}: ${found.join('; ')}`);
        if (size.width === 700) await page.screenshot({ path: join(artefacts, `700-${labels.indexOf(label)}.png`) });
      }
    }
    assert(bad.length === 0, bad.join('\n'));
  });
});
