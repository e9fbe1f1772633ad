#!/usr/bin/env node
// Browser test of the access screen against a real `korvane --headless`: the guest bot's token brings the long poll
// to a Bot API served here, the people are written to korvane.json, the main bot's token is saved and removed, and
// on a node the guest card shows what the save of the token said.
// Usage: node e2e/access.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, bridge_recorder, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('access');
const { artefacts, state, home } = start;

// The Bot API: every getUpdates is kept (token, offset, timeout) and held like a long poll until its time-out ends
// or the bot hangs up; `hung_up` counts the polls the bot ended itself.
const TOKEN = '123456:AAbbCCddEEffGGhhIIjjKKllMMnn';
const polls = [];
let hung_up = 0;
const bot_api = createServer((req, res) => {
  const m = req.url.match(/^\/bot([^/]+)\/([A-Za-z]+)(?:\?(.*))?$/);
  res.setHeader('content-type', 'application/json');
  if (!m || m[2] !== 'getUpdates') {
    res.end(JSON.stringify({ ok: true, result: true }));
    return;
  }
  const q = new URLSearchParams(m[3] ?? '');
  const poll = { token: decodeURIComponent(m[1]), offset: q.get('offset'), timeout: q.get('timeout'), open: true };
  polls.push(poll);
  const held = setTimeout(() => {
    poll.open = false;
    res.end(JSON.stringify({ ok: true, result: [] }));
  }, Math.min(Number(q.get('timeout') ?? 0), 50) * 1000);
  res.on('close', () => {
    clearTimeout(held);
    if (poll.open) hung_up += 1;
    poll.open = false;
  });
});
await new Promise((r) => bot_api.listen(0, '127.0.0.1', r));
const env = backend_env(state, home, { KORVANE_TELEGRAM_URL: `http://127.0.0.1:${bot_api.address().port}` });
const call = korvane_call(start.call_exe, env);
const until = async (what, test, ms = 15_000) => {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) if (test()) return;
  throw new Error(`${what} did not happen within ${ms / 1000} s`);
};

const stored = () => {
  const c = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
  return { people: c.people, allow: c.telegram_allow_from };
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((s) => s.cmd === c).map((s) => s.args), cmd);

const cleanup = async () => {
  // The credential store of the test services is shared by the whole run: the tokens go with the test.
  for (const name of ['GUEST_BOT_TOKEN', 'TELEGRAM_BOT_TOKEN']) await call('set_secret', { name, value: '' }).catch(() => {});
  bot_api.closeAllConnections();
  await new Promise((r) => bot_api.close(r));
};

await run_session(start, { env, init: [bridge_recorder], cleanup }, async ({ page, address, check }) => {
  for (const name of ['GUEST_BOT_TOKEN', 'TELEGRAM_BOT_TOKEN']) await call('set_secret', { name, value: '' });
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  const open = async () => {
    await page.locator('.nav').getByRole('button', { name: 'Доступы', exact: true }).click();
    await page.getByRole('heading', { name: 'Бот для гостей' }).waitFor({ timeout: 10_000 });
  };
  await open();
  const guest_card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Бот для гостей' }) });
  const main_card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Основной бот' }) });
  const person = (id) => page.locator('.person', { has: page.locator('span.muted', { hasText: new RegExp(`^${id}$`) }) });
  const message = page.locator('section.card + p');

  await check('a saved guest token brings the long poll and «токен есть»', async () => {
    await guest_card.getByText('токена нет').waitFor({ timeout: 10_000 });
    await page.getByText('Пока никого.').waitFor();
    const save = guest_card.getByRole('button', { name: 'Сохранить' });
    assert(await save.isDisabled(), 'enabled with an empty field');
    await guest_card.getByPlaceholder('токен бота для гостей').fill('   ');
    assert(await save.isDisabled(), 'enabled with a blank field');
    await guest_card.getByPlaceholder('токен бота для гостей').fill(TOKEN);
    await save.click();
    await guest_card.getByText('токен есть').waitFor({ timeout: 10_000 });
    await page.locator('p.dim', { hasText: 'Токен сохранён, бот поднят — гость может писать.' }).waitFor();
    assert((await guest_card.getByPlaceholder('токен бота для гостей').inputValue()) === '', 'the field kept the token');
    await until('the first poll', () => polls.some((p) => p.token === TOKEN));
    const first = polls.find((p) => p.token === TOKEN);
    assert(first.offset === '0' && first.timeout === '50', `poll ${JSON.stringify(first)}`);
  });

  await check('«Добавить» and a skill chip rewrite people and telegram_allow_from', async () => {
    const add = page.getByRole('button', { name: 'Добавить', exact: true });
    await page.getByPlaceholder('id в телеграме').fill('   ');
    assert(await add.isDisabled(), '«Добавить» enabled with a blank id');
    await page.getByPlaceholder('id в телеграме').fill(' 4242 ');
    await page.getByPlaceholder('имя', { exact: true }).fill('Оля');
    await add.click();
    await person('4242').waitFor({ timeout: 10_000 });
    assert((await page.getByPlaceholder('id в телеграме').inputValue()) === '', 'the id field kept its text');
    assert(
      same(stored(), { people: [{ id: '4242', name: 'Оля', can: ['images', 'video', 'text'] }], allow: ['4242'] }),
      `stored ${JSON.stringify(stored())}`,
    );
    // The new person's chips: «Футажи» off, «Разговор» on; the set stays for the next one.
    const new_chips = page.locator('section.card', { has: page.getByRole('heading', { name: 'Добавить человека' }) }).locator('.chips');
    await new_chips.getByRole('button', { name: 'Футажи' }).click();
    await new_chips.getByRole('button', { name: 'Разговор' }).click();
    await page.getByPlaceholder('id в телеграме').fill('777');
    await add.click();
    await person('777').waitFor({ timeout: 10_000 });
    assert(same(stored().people[1], { id: '777', name: '', can: ['images', 'text', 'chat'] }), `second ${JSON.stringify(stored())}`);
    assert(same(stored().allow, ['4242', '777']), `allow ${stored().allow}`);
    const on = await person('777').locator('.chips button.chip.on').allTextContents();
    assert(same(on, ['Картинки', 'Правки текста', 'Разговор']), `chips on ${on}`);

    await person('4242').getByRole('button', { name: 'Картинки' }).click();
    await person('4242').locator('.chips button.chip:not(.on)', { hasText: 'Картинки' }).waitFor({ timeout: 10_000 });
    assert(same(stored().people[0].can, ['video', 'text']), `toggled off ${JSON.stringify(stored().people[0])}`);
    await person('4242').getByRole('button', { name: 'Панели' }).click();
    await person('4242').locator('.chips button.chip.on', { hasText: 'Панели' }).waitFor({ timeout: 10_000 });
    assert(same(stored().people[0].can, ['video', 'text', 'dashboards']), `toggled on ${JSON.stringify(stored().people[0])}`);
  });

  await check('a name is saved trimmed when it changed, and leaving it unchanged calls nothing', async () => {
    const field = person('777').locator('input.имя-человека');
    assert((await field.getAttribute('placeholder')) === '777', 'the id is not the placeholder');
    const before = (await sent(page, 'person_save')).length;
    await field.click();
    await field.fill('  ');
    await page.locator('h2', { hasText: 'Кому открыто' }).click();
    await field.click();
    await field.fill('  Борис ');
    await page.locator('h2', { hasText: 'Кому открыто' }).click();
    await until('the name saved', () => stored().people[1].name === 'Борис');
    const saves = (await sent(page, 'person_save')).slice(before);
    assert(same(saves, [{ id: '777', name: 'Борис', can: ['images', 'text', 'chat'] }]), `saves ${JSON.stringify(saves)}`);
    await field.click();
    await field.fill(' Борис  ');
    await page.locator('h2', { hasText: 'Кому открыто' }).click();
    await person('4242').locator('input.имя-человека').click();
    await page.locator('h2', { hasText: 'Кому открыто' }).click();
    assert((await sent(page, 'person_save')).length === before + 1, 'an unchanged name was saved');
  });

  await check('«Убрать» removes a person, and the last one shows the refusal', async () => {
    await person('777').getByRole('button', { name: 'Убрать' }).click();
    await person('777').waitFor({ state: 'detached', timeout: 10_000 });
    assert(same(stored(), { people: [{ id: '4242', name: 'Оля', can: ['video', 'text', 'dashboards'] }], allow: ['4242'] }),
      `after removal ${JSON.stringify(stored())}`);
    await person('4242').getByRole('button', { name: 'Убрать' }).click();
    await page.locator('p.explain', { hasText: 'нельзя убрать последнего: до бота станет не достучаться' }).waitFor({ timeout: 10_000 });
    await person('4242').waitFor();
    assert(same(stored().allow, ['4242']), 'the last person went');
    await page.screenshot({ path: join(artefacts, 'access.png'), fullPage: true });
  });

  await check('the main bot: the save says where the key went, «Убрать бота» says it is gone', async () => {
    const field = main_card.locator('input[type=password]');
    assert((await field.getAttribute('placeholder')) === 'Токен от @BotFather', 'placeholder without a token');
    assert((await main_card.getByRole('button', { name: 'Убрать бота' }).count()) === 0, '«Убрать бота» without a token');
    await field.fill('  42:main-token ');
    await main_card.getByRole('button', { name: 'Сохранить' }).click();
    await page.locator('p.explain', { hasText: 'Ключ сохранён.' }).waitFor({ timeout: 10_000 });
    assert((await field.getAttribute('placeholder')) === 'Новый токен — заменить прежний', 'placeholder with a token');
    const saved = (await sent(page, 'set_secret')).filter((a) => a.name === 'TELEGRAM_BOT_TOKEN');
    assert(same(saved, [{ name: 'TELEGRAM_BOT_TOKEN', value: '42:main-token' }]), `sent ${JSON.stringify(saved)}`);
    await main_card.getByRole('button', { name: 'Убрать бота' }).click();
    await page.locator('p.dim', { hasText: 'Токен убран. Бот перестанет отвечать после перезапуска мозга.' }).waitFor({ timeout: 10_000 });
    assert((await field.getAttribute('placeholder')) === 'Токен от @BotFather', 'placeholder after removal');
    const status = await call('secrets_status', {});
    assert(!status.find((s) => s.name === 'TELEGRAM_BOT_TOKEN').present, 'the main token is still stored');
  });

  await check('on a node the guest card shows what the save said, and the bot stops', async () => {
    const c = await call('set_mode', { mode: 'node' });
    assert(c.mode === 'node', `mode ${c.mode}`);
    await page.reload();
    await open();
    await until('a poll held open', () => polls.some((p) => p.open));
    const ended = hung_up;
    await guest_card.getByPlaceholder('токен бота для гостей').fill(TOKEN);
    await guest_card.getByRole('button', { name: 'Сохранить' }).click();
    const said = 'Ключ сохранён здесь, но мак не на связи — на маке он не обновился. Повторите, когда связь поднимется.';
    await page.locator('p.explain', { hasText: 'Ключ сохранён здесь, но мак не на связи' }).waitFor({ timeout: 10_000 });
    const shown = await message.textContent();
    assert(shown === said, `message ${JSON.stringify(shown)}`);
    // The running bot ends its long poll at once instead of waiting it out.
    await until('the held poll ended by the bot', () => hung_up > ended);
    assert(!polls.some((p) => p.open), `a poll still open ${JSON.stringify(polls)}`);
  });
});
