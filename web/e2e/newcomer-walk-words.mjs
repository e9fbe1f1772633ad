#!/usr/bin/env node
// Browser test of what a new user reads on a fresh `korvane --headless`: the wizard's import suggests ~/old.env; the
// manifests folder opens through the real opener (a stand-in file manager registered for folders); a component whose
// program is not there is «не установлен» on «Обзор», «Компоненты», in «Проверить» and «Запустить режим», and is never
// started; the top notice keeps its «×» at its right; the agent's files name their folder; a recorder counts the
// components of its mode on every screen and lists «Доступы» among its own; and a node's agent waiting on a paired mac
// that stays silent (the test brain) shows its seconds and bound and can be left.
// Usage: node e2e/newcomer-walk-words.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, finish_wizard, korvane_call, machine_step_ready, restart_with, run_session, script_start, start_test_brain } from './lib.mjs';

const start = script_start('newcomer-walk-words', { limit_ms: 280_000 });
const { artefacts, state, home, root } = start;

// The brain: takes every request and answers none of them.
const { brain, ports } = await start_test_brain(start.exe, ['--seed', '44'.repeat(32), '--code', '135790', '--name', 'Тихий мак']);

// The desktop's file manager: a stand-in registered for folders, which notes the folder it is given.
const opened_file = join(root, 'opened.txt');
const files_app = join(root, 'file-manager');
writeFileSync(files_app, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened_file}'\n`);
chmodSync(files_app, 0o755);
mkdirSync(join(home, '.local', 'share', 'applications'), { recursive: true });
writeFileSync(join(home, '.local', 'share', 'applications', 'kv-files.desktop'),
  `[Desktop Entry]\nType=Application\nName=Files\nExec=${files_app} %f\nMimeType=inode/directory;\nNoDisplay=true\n`);
mkdirSync(join(home, '.config'), { recursive: true });
writeFileSync(join(home, '.config', 'mimeapps.list'), '[Default Applications]\ninode/directory=kv-files.desktop\n');

const runtime = join(home, 'runtime');
mkdirSync(runtime, { recursive: true });
const manifests = join(home, 'manifests');  // named and empty: nothing set up yet
mkdirSync(manifests, { recursive: true });
const env = backend_env(state, home, { KORVANE_RUNTIME: runtime, KORVANE_MANIFESTS: manifests });
delete env.DBUS_SESSION_BUS_ADDRESS;  // the secrets in this run's state folder
const call = korvane_call(start.call_exe, env);

const nav = (page, label) => page.locator('.nav button', { hasText: label }).first().click();
async function open_tab(page, label) {
  await nav(page, label);
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
const notice = (page) => page.locator('.content > p.explain').first();
const topbar = (page, name) => page.locator('.topbar').getByRole('button', { name });
const card = (page, name) => page.locator('section.card', { has: page.getByRole('heading', { name, exact: true, level: 2 }) });

await run_session(start, { env, cleanup: async () => brain.kill('SIGTERM') }, async (session) => {
  const { page, check } = session;
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(session.address);

  await check('the wizard suggests the import path the README names', async () => {
    await machine_step_ready(page, 20_000);
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.locator('label.choice', { hasText: 'Всё на этой машине' }).click();
    await page.getByRole('button', { name: 'Дальше' }).click();
    await page.getByPlaceholder('~/old.env').waitFor({ timeout: 5000 });
    assert((await page.content()).indexOf('open_quobb') < 0, 'the wizard names another program\'s path');
    await page.getByRole('button', { name: 'Назад' }).click();
    await page.getByRole('button', { name: 'Назад' }).click();
  });
  await finish_wizard(page, 'Всё на этой машине');

  await check('«Открыть папку манифестов» opens the folder through the desktop\'s opener', async () => {
    await open_tab(page, 'Компоненты');
    await page.getByRole('button', { name: 'Открыть папку манифестов' }).click();
    await page.locator('p.manifests-open', { hasText: `Открыл папку ${manifests}` }).waitFor({ timeout: 10_000 });
    const deadline = Date.now() + 10_000;
    while (!existsSync(opened_file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert(existsSync(opened_file) && readFileSync(opened_file, 'utf8').trim() === manifests,
      `the file manager was given ${existsSync(opened_file) ? readFileSync(opened_file, 'utf8') : 'nothing'}`);
    await assert_no_english(page, 'the manifests folder opened', { allow: ['Component manifests'] });
  });

  // The model server's manifest, its program never installed: read at the next start.
  writeFileSync(join(manifests, 'model-server.json'), JSON.stringify({
    id: 'model-server', name: 'Сервер моделей', kind: 'service', modes: ['standalone'],
    start: { cmd: '{runtime}/models/serve', args: [] }, probe: { path: '{runtime}/models/serve' }, restart: 'never',
  }));
  await restart_with(session, state, () => {});

  await check('a component whose program is not there is «не установлен» on every screen and is never started', async () => {
    const row = page.locator('.rows li', { hasText: 'Сервер моделей' });
    await row.getByText('не установлен').waitFor({ timeout: 10_000 });
    await topbar(page, 'Запустить режим').click();
    await notice(page).getByText('Сервер моделей — не установлен').waitFor({ timeout: 10_000 });
    assert(!(await notice(page).textContent()).includes('сломан'), `«Запустить режим» said: ${await notice(page).textContent()}`);
    await topbar(page, 'Проверить').click();
    await notice(page).getByText('проверено').waitFor({ timeout: 10_000 });
    const probed = await notice(page).textContent();
    assert(probed.includes('Сервер моделей — не установлен') && !probed.includes('сломан'), `«Проверить» said: ${probed}`);
    await open_tab(page, 'Компоненты');
    const server = card(page, 'Сервер моделей');
    await server.locator('.card-head .muted', { hasText: 'не установлен' }).waitFor({ timeout: 5000 });
    assert(!(await server.textContent()).includes('сломан'), `the card reads ${await server.textContent()}`);
    await server.getByRole('button', { name: 'Установить' }).waitFor();
    const logs = await call('component_logs', { id: 'model-server' });
    assert(logs.length === 0, `the component was started: ${JSON.stringify(logs)}`);
    const [listed] = (await call('components', {})).filter((c) => c.id === 'model-server');
    assert(listed.status.state === 'not-installed', `its state: ${JSON.stringify(listed.status)}`);
    await assert_no_english(page, 'components with one not installed');
  });

  await check('the top notice keeps its × at its right end, on its first line, however the text wraps', async () => {
    await page.setViewportSize({ width: 900, height: 720 });
    await open_tab(page, 'Обзор');
    await topbar(page, 'Проверить').click();
    const box = notice(page);
    await box.getByText('проверено').waitFor({ timeout: 10_000 });
    const close = box.getByRole('button', { name: 'Закрыть сообщение' });
    const [b, c, text] = [await box.boundingBox(), await close.boundingBox(), await box.locator('.top-notice-text').boundingBox()];
    assert(text.height >= 30, `the notice did not wrap at 900 px (${text.height} px of text)`);
    assert(c.y - b.y < 16 && b.x + b.width - (c.x + c.width) < 20, `the × stands at ${JSON.stringify(c)} in ${JSON.stringify(b)}`);
    await close.click();
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check('the agent\'s files screen names the sandbox\'s folder', async () => {
    await open_tab(page, 'Файлы агента');
    await page.locator('.sandbox-folder code', { hasText: join(home, 'QuobbSpace') }).waitFor({ timeout: 5000 });
  });

  await check('a recorder counts the components of its mode on every screen and keeps «Доступы» among its own', async () => {
    await restart_with(session, state, (c) => {
      c.mode = 'recorder';
    });
    const tile = page.locator('.tile', { hasText: 'Компоненты' });
    await tile.getByText('0 из 0 работает').waitFor({ timeout: 5000 });
    await open_tab(page, 'Компоненты');
    await page.getByText('1 компонент в режиме «Диктофон» не нужен.').waitFor({ timeout: 5000 });
    assert((await page.getByText('Компонентов пока нет').count()) === 0, 'the components screen says there are none at all');
    await open_tab(page, 'Статистика');
    const restarts = page.locator('.tile, .stat', { hasText: 'Перезапусков' }).first();
    await restarts.getByText('сервисов нет').waitFor({ timeout: 10_000 });
    const stats = await page.locator('.content').textContent();
    assert(!stats.includes('Сервер моделей') && !/\d из 1 сервис/.test(stats), `the statistics count another mode: ${stats}`);
    const nav_text = await page.locator('.nav').innerText();
    const group = nav_text.indexOf('в режиме «Диктофон» не работают');
    assert(group > 0 && nav_text.indexOf('Доступы') >= 0 && nav_text.indexOf('Доступы') < group,
      `the sidebar lists «Доступы» among what does not work: ${nav_text}`);
    await page.screenshot({ path: join(artefacts, 'recorder-stats.png'), fullPage: true });
  });

  await check('a node\'s agent waiting on a silent mac shows its seconds and bound, and the wait can be left', async () => {
    await restart_with(session, state, (c) => {
      c.mode = 'node';
      c.link_port = ports.link;
    });
    await open_tab(page, 'Связь с маком');
    await page.getByPlaceholder(/адрес/).fill('127.0.0.1');
    await page.getByPlaceholder('код с экрана мака').fill('135790');
    await page.getByRole('button', { name: 'Сопрячь' }).click();
    await page.getByText(/^Тихий мак · онлайн, /).waitFor({ timeout: 20_000 });
    await open_tab(page, 'Агент');
    const input = page.getByPlaceholder('Спросить агента');
    await input.fill('какая погода?');
    await input.press('Enter');
    const waiting = page.locator('.turn.agent', { hasText: /^Думает… [2-9] с из 120 с$/ });
    await waiting.waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Не ждать' }).click();
    const left = page.locator('.turn.error', { hasText: 'Перестал ждать через' });
    await left.waitFor({ timeout: 5000 });
    assert((await left.textContent()).includes('Вопрос остался в очереди к маку'), `the conversation says ${await left.textContent()}`);
    assert((await page.locator('.turn.agent', { hasText: 'Думает…' }).count()) === 0, 'still waiting after «Не ждать»');
    await input.fill('ещё вопрос');
    assert(await page.getByRole('button', { name: 'Спросить' }).isEnabled(), 'no new question after the wait was left');
    await assert_no_english(page, 'the node\'s agent after a wait was left');
  });
});
