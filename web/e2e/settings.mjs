#!/usr/bin/env node
// Browser tests of the keys, files, models and prompts screens against a real `korvane --headless` on a temporary
// state folder, with the key providers faked by a loopback server. The files screen's deletes, restores and
// refusals are in settings-files.mjs, so that neither script waits for too many of that screen's refreshes.
// Usage: node e2e/settings.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, backend_env, bridge_recorder, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('settings');
const { artefacts, state, home } = start;
// The sandbox root and one folder in it exist, as on a machine in use: the sandbox never creates its root, and a
// file can only be written into a folder that already exists.
mkdirSync(join(home, 'QuobbSpace', 'd'), { recursive: true });

// The fake providers: Anthropic says the balance is empty, OpenAI refuses the key. Each remembers the key it got.
// While `anthropic_gate` holds a promise, Anthropic answers only once it settles: the test sees the check under way
// for as long as it wants, never racing the answer.
const seen = { anthropic: null, openai: null };
let anthropic_gate = null;
const provider = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', async () => {
    res.setHeader('content-type', 'application/json');
    if (req.url === '/v1/messages') {
      seen.anthropic = req.headers['x-api-key'] ?? '';
      if (anthropic_gate) await anthropic_gate;
      res.statusCode = 400;
      res.end(JSON.stringify({ error: { message: 'Your credit balance is too low to access the API.' } }));
    } else if (req.url === '/v1/chat/completions') {
      seen.openai = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      res.statusCode = 401;
      res.end(JSON.stringify({ error: { code: 'invalid_api_key', message: 'Incorrect API key provided.' } }));
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const fake = `http://127.0.0.1:${provider.address().port}`;
const env = backend_env(state, home, { KORVANE_ANTHROPIC_URL: fake, KORVANE_OPENAI_URL: `${fake}/` });

// Under scripts/with-services the keys go to that run's own keyring, which every test of the run shares: the keys
// this script saves are taken out of it before and after, so neither an earlier test nor a repeat of this one
// finds them set. Only that private keyring is touched, never a desktop's own.
const clear_keys = () => {
  if (!process.env.KV_TEST_HOME || !process.env.DBUS_SESSION_BUS_ADDRESS) return;
  for (const user of ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY']) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'ai.quobb.korvane', 'user', user], { timeout: 10_000 });
    } catch {
      /* no such key, or no keyring to ask: the screen's own check says which */
    }
  }
};
clear_keys();

/** One agent command through korvane-call, as the agent's tools run it. */
const call = korvane_call(start.call_exe, env);

function config() {
  return JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
}

async function open_tab(page, label, heading) {
  await page.locator('.nav button', { hasText: label }).click();
  await page.locator('.card h2', { hasText: heading }).first().waitFor({ timeout: 5000 });
}

await run_session(start, { env, init: [bridge_recorder], cleanup: () => { provider.close(); clear_keys(); } }, async ({ page, address, check, restart_backend }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');

  await check('a key saved on the keys screen turns its row present, sent without surrounding blanks', async () => {
    await open_tab(page, 'Ключи', 'Ключи');
    // Under scripts/with-services the session bus has an unlocked keyring, so the keys go there.
    if (process.env.KV_TEST_HOME && process.env.DBUS_SESSION_BUS_ADDRESS) {
      const place = page.locator('.card > p.muted').first();
      const want = 'Ключи лежат в хранилище этой машины: системная связка ключей (Secret Service).';
      await page.waitForFunction((w) => document.querySelector('.card > p.muted')?.textContent === w, want, { timeout: 5000 })
        .catch(async () => assert(false, `with a keyring the keys screen says: ${await place.textContent()}`));
    }
    const row = page.locator('[data-secret=ANTHROPIC_API_KEY]');
    await row.getByText('не задан').waitFor();
    assert((await row.getByRole('button', { name: 'Проверить' }).count()) === 0, 'an absent key offers a test');
    await row.getByRole('button', { name: 'Задать' }).click();
    const field = row.getByPlaceholder('Новое значение для Anthropic');
    await field.fill('   ');
    assert(await row.getByRole('button', { name: 'Сохранить' }).isDisabled(), 'a blank value can be saved');
    await field.fill('  test-anthropic-1  ');
    await field.press('Enter');
    await row.locator('.badge', { hasText: 'задан' }).waitFor({ timeout: 10_000 });
    await row.locator('[role=status] .explain', { hasText: 'Ключ сохранён.' }).waitFor();
    assert((await row.locator('input').count()) === 0, 'the input row stays open after the save');
    await row.getByRole('button', { name: 'Заменить' }).waitFor();
    // later keys are listed apart and never tested
    const later = page.locator('[data-secret=HF_TOKEN]');
    await later.waitFor();
    assert((await page.getByRole('heading', { name: 'Заведены на будущее' }).count()) === 1, 'no section for later keys');
  });

  await check('verify_secret against the fake providers shows each verdict', async () => {
    const row = page.locator('[data-secret=ANTHROPIC_API_KEY]');
    let release;
    anthropic_gate = new Promise((r) => (release = r));
    await row.getByRole('button', { name: 'Проверить' }).click();
    // the check says at once that it runs, beside its key, and its verdict takes that place naming the key
    await row.locator('[role=status] .explain', { hasText: 'Anthropic: проверяю ключ у провайдера' }).waitFor({ timeout: 5000 });
    anthropic_gate = null;
    release();
    await row
      .locator('[role=status] .explain', { hasText: 'Anthropic: Деньги кончились: на счету провайдера нет средств' })
      .waitFor({ timeout: 15_000 });
    assert(seen.anthropic === 'test-anthropic-1', 'the provider did not get the trimmed key');

    const openai = page.locator('[data-secret=OPENAI_API_KEY]');
    await openai.getByRole('button', { name: 'Задать' }).click();
    await openai.locator('input').fill('test-openai-1');
    await openai.getByRole('button', { name: 'Сохранить' }).click();
    await openai.getByRole('button', { name: 'Проверить' }).click();
    await openai.locator('[role=status] .explain', { hasText: 'Ключ не подошёл: ключ неверный или отозван' }).waitFor({ timeout: 15_000 });
    assert((await row.locator('.explain').count()) === 0, 'the first key keeps its verdict after another key was checked');
    assert(seen.openai === 'test-openai-1', 'the OpenAI fake did not get the key');
  });

  await check('the proxy is saved to the settings and confirmed', async () => {
    await page.getByPlaceholder('http://логин:пароль@адрес:порт').fill('  http://127.0.0.1:9  ');
    await page.locator('.card .row', { has: page.getByPlaceholder('http://логин:пароль@адрес:порт') }).getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Прокси сохранён: следующие облачные запросы пойдут через него.', { exact: false }).waitFor({ timeout: 10_000 });
    assert(config().cloud_proxy === 'http://127.0.0.1:9', `korvane.json has cloud_proxy ${config().cloud_proxy}`);
  });

  await check('the files screen lists and writes within the sandbox, keeps a sub-folder over a refresh and shows the journal', async () => {
    await open_tab(page, 'Файлы агента', 'Права агента');
    await page.getByRole('button', { name: 'Весь корень' }).click();
    await page.locator('.period button.on', { hasText: 'Весь корень' }).waitFor({ timeout: 5000 });
    assert(config().sandbox_level === 'full', `korvane.json has sandbox_level ${config().sandbox_level}`);

    await call('fs_write', { path: 'a.txt', text: 'hi' });
    await call('fs_write', { path: 'd/b.txt', text: 'x'.repeat(1536) });
    const folder = page.locator('.card', { has: page.getByRole('heading', { name: 'Песочница' }) });
    await folder.locator('li', { hasText: 'a.txt' }).getByText('2 Б').waitFor({ timeout: 8000 });
    const journal = page.locator('.card', { has: page.getByRole('heading', { name: 'Что делал агент' }) });
    await journal.locator('li').first().getByText('записал d/b.txt').waitFor({ timeout: 8000 });

    await folder.getByRole('button', { name: 'd', exact: true }).click();
    const sub = page.locator('.card', { has: page.getByRole('heading', { name: '/d' }) });
    await sub.locator('li', { hasText: 'b.txt' }).getByText('2 КБ').waitFor({ timeout: 5000 });
    // One refresh passes: the screen's next listing of the sub-folder, and the journal it reads once that listing
    // is on screen. The sub-folder stays on screen.
    const opened = await page.evaluate(() => window.__sent.length);
    await page.waitForFunction(
      (from) => {
        const later = window.__sent.slice(from);
        const at = later.findIndex((m) => m.cmd === 'fs_list' && m.args?.path === 'd');
        return at >= 0 && later.slice(at + 1).some((m) => m.cmd === 'fs_feed');
      },
      opened,
      { timeout: 15_000 },
    );
    await sub.locator('li', { hasText: 'b.txt' }).waitFor({ timeout: 1000 });
    await sub.getByRole('button', { name: 'Вверх' }).click();
    await folder.locator('li', { hasText: 'a.txt' }).waitFor({ timeout: 5000 });
    await page.screenshot({ path: join(artefacts, 'files.png'), fullPage: true });
  });

  // the role picked and the rule edited, to be checked again after the restart
  let picked = null;
  let rule = null;
  await check('a model choice and a prompt edit show as changed', async () => {
    await open_tab(page, 'Нейронки', 'Нейронки');
    await page.locator('[data-role] select').first().waitFor({ timeout: 10_000 });
    const roles = await page.locator('[data-role]').evaluateAll((els) =>
      els.map((e) => ({ key: e.dataset.role, n: e.querySelector('select').options.length, at: e.querySelector('select').selectedIndex })),
    );
    const r = roles.find((x) => x.n >= 2);
    assert(r, 'no role with two candidates');
    const entry = page.locator(`[data-role="${r.key}"]`);
    const target = r.at === 0 ? 1 : 0;
    const text = await entry.locator('option').nth(target).textContent();
    await entry.locator('select').selectOption({ index: target });
    await entry.locator('.badge', { hasText: 'своя' }).waitFor({ timeout: 35_000 });
    picked = { key: r.key, text };

    await open_tab(page, 'Промпты', 'Промпты');
    const first = page.locator('[data-rule]').first();
    await first.waitFor({ timeout: 10_000 });
    rule = await first.getAttribute('data-rule');
    const area = first.locator('textarea');
    const original = await area.inputValue();
    assert(await first.getByRole('button', { name: 'Сохранить' }).isDisabled(), 'an unedited rule can be saved');
    assert(await first.getByRole('button', { name: 'Вернуть как было' }).isDisabled(), 'an unchanged rule can be reset');
    await area.fill(`${original}\nМоё правило из теста`);
    await first.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Правило сохранено — работает со следующей просьбы.').waitFor({ timeout: 10_000 });
    await first.locator('.badge', { hasText: 'изменено' }).waitFor();
    rule = { key: rule, original };
  });

  await check('both survive a restart of korvane, and blank brings the defaults back', async () => {
    assert(picked && rule, 'nothing was changed before the restart');
    await page.goto(await restart_backend());
    await page.locator('.sidebar').waitFor({ timeout: 10_000 });

    await open_tab(page, 'Нейронки', 'Нейронки');
    const entry = page.locator(`[data-role="${picked.key}"]`);
    await entry.locator('.badge', { hasText: 'своя' }).waitFor({ timeout: 10_000 });
    const shown = await entry.locator('select').evaluate((s) => s.options[s.selectedIndex].textContent);
    assert(shown === picked.text, `the role shows ${shown}, not ${picked.text}`);
    await entry.getByRole('button', { name: 'Вернуть' }).click();
    await page.waitForFunction((k) => !document.querySelector(`[data-role="${k}"] .badge`), picked.key, { timeout: 35_000 });

    await open_tab(page, 'Промпты', 'Промпты');
    const r = page.locator(`[data-rule="${rule.key}"]`);
    await r.locator('.badge', { hasText: 'изменено' }).waitFor({ timeout: 10_000 });
    assert((await r.locator('textarea').inputValue()).endsWith('Моё правило из теста'), 'the edited rule was lost');
    await r.getByRole('button', { name: 'Вернуть как было' }).click();
    await r.getByText('Стереть вашу правку правила', { exact: false }).waitFor({ timeout: 5000 });
    assert((await r.locator('textarea').inputValue()).endsWith('Моё правило из теста'), 'one click reset the rule');
    await r.getByRole('button', { name: 'Да, вернуть' }).click();
    await page.getByText('Вернул исходное правило.').waitFor({ timeout: 10_000 });
    assert((await r.locator('.badge').count()) === 0, 'the reset rule still shows as changed');
    assert((await r.locator('textarea').inputValue()) === rule.original, 'the reset rule does not show its built-in text');
    await page.screenshot({ path: join(artefacts, 'prompts.png'), fullPage: true });
  });
});
