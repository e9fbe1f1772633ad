#!/usr/bin/env node
// Browser test of the access screen as a new user meets it on a fresh `korvane --headless` in recorder mode: the
// word mark says what the mode is, a guest token saved while the Bot API cannot be reached shows the poll's failure
// in Russian under the guest card, and an id that is not a number is refused beside «Добавить» with nothing stored.
// Usage: node e2e/newcomer-access.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('newcomer-access');
const { artefacts, state, home } = start;

// A port nothing listens on: taken from the system, then let go.
const closed_port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const env = backend_env(state, home, { KORVANE_TELEGRAM_URL: `http://127.0.0.1:${closed_port}` });
const call = korvane_call(start.call_exe, env);

const cleanup = async () => {
  // The credential store of the test services is shared by the whole run: the token goes with the test.
  await call('set_secret', { name: 'GUEST_BOT_TOKEN', value: '' }).catch(() => {});
};

await run_session(start, { env, cleanup }, async ({ page, address, check }) => {
  await call('set_secret', { name: 'GUEST_BOT_TOKEN', value: '' });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check('in recorder mode the word mark does not promise an agent', async () => {
    const line = await page.locator('.wordmark span').textContent();
    assert(line === 'диктофон встреч', `under the word mark: ${JSON.stringify(line)}`);
  });

  await page.locator('.nav').getByRole('button', { name: 'Доступы', exact: true }).click();
  await page.getByRole('heading', { name: 'Бот для гостей' }).waitFor({ timeout: 10_000 });
  const guest_card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Бот для гостей' }) });
  const add_card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Добавить человека' }) });

  await check('a guest bot that cannot reach the Bot API says so in Russian under its card', async () => {
    await guest_card.getByText('токена нет').waitFor({ timeout: 10_000 });
    assert((await guest_card.locator('p.guest-poll').count()) === 0, 'a poll line while no bot runs');
    await guest_card.getByPlaceholder('токен бота для гостей').fill('123456:AAbbCCddEEffGGhhIIjjKKllMMnn');
    await guest_card.getByRole('button', { name: 'Сохранить' }).click();
    await guest_card.getByText('токен есть').waitFor({ timeout: 10_000 });
    const failure = guest_card.locator('p.explain.guest-poll');
    await failure.waitFor({ timeout: 15_000 });
    // The save's promise that guests may write does not stay under the poll's failure.
    assert((await page.getByText('бот поднят — гость может писать').count()) === 0, 'the save still promises a working bot');
    const text = await failure.textContent();
    const want = `Бот не достучался до телеграма: не удалось соединиться: соединение отклонено — 127.0.0.1:${closed_port}. Пробует снова сам.`;
    assert(text === want, `poll line ${JSON.stringify(text)}`);
    const dot = await guest_card.locator('.card-head .dot').getAttribute('style');
    assert(dot.includes('--red'), `the dot of a failing bot: ${dot}`);
    await assert_no_english(page, 'the access screen with a failing guest bot');
    await page.screenshot({ path: join(artefacts, 'guest-bot-failing.png'), fullPage: true });
  });

  await check('an id that is not a number is refused beside «Добавить» and nothing is stored', async () => {
    await page.setViewportSize({ width: 900, height: 800 });
    await page.getByPlaceholder('id в телеграме').fill('abc');
    await page.getByPlaceholder('имя', { exact: true }).fill('Оля');
    await page.getByRole('button', { name: 'Добавить', exact: true }).click();
    const refusal = add_card.locator('p.explain', { hasText: 'идентификатор в телеграме — это число, например 123456789' });
    await refusal.waitFor({ timeout: 10_000 });
    assert(await refusal.isVisible(), 'the refusal is out of view');
    // The field keeps what was typed, so it can be put right.
    assert((await page.getByPlaceholder('id в телеграме').inputValue()) === 'abc', 'the id field was emptied');
    await page.getByText('Пока никого.').waitFor();
    const file = join(state, 'korvane.json');
    const people = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8').replace(/^\uFEFF+/, '')).people ?? [] : [];
    assert(people.length === 0, `stored ${JSON.stringify(people)}`);
    await assert_no_english(page, 'the access screen after a refused id');

    // A number goes through and the refusal goes away.
    await page.getByPlaceholder('id в телеграме').fill('4242');
    await page.getByRole('button', { name: 'Добавить', exact: true }).click();
    await page.locator('.person', { has: page.locator('span.muted', { hasText: /^4242$/ }) }).waitFor({ timeout: 10_000 });
    assert((await refusal.count()) === 0, 'the refusal stayed after a good id');
    await page.screenshot({ path: join(artefacts, 'id-refused.png'), fullPage: true });
  });
});
