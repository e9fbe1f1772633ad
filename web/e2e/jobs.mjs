#!/usr/bin/env node
// Browser test of the jobs screen against a real `korvane --headless` with a jobs.json written before the start,
// whose local brain is the runtime's command-line tool played by korvane-fake-node. Usage:
// node e2e/jobs.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { audit } from './a11y.mjs';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('jobs', { limit_ms: 180_000 });
const { artefacts, root, state, home } = start;

// The runtime folder: node is the stand-in, its standard output the tool's answer; a pause makes the run last.
const runtime = join(root, 'runtime');
mkdirSync(join(runtime, 'node', 'bin'), { recursive: true });
mkdirSync(join(runtime, 'brain', 'node_modules', 'openquobb'), { recursive: true });
symlinkSync(join(dirname(start.exe), 'korvane-fake-node'), join(runtime, 'node', 'bin', 'node'));
// The runtime's script only has to be there: the stand-in node answers without reading it.
mkdirSync(join(runtime, 'brain', 'node_modules', 'openquobb'), { recursive: true });
writeFileSync(join(runtime, 'brain', 'node_modules', 'openquobb', 'openquobb.mjs'), '');
writeFileSync(join(runtime, 'brain', 'node_modules', 'openquobb', 'openquobb.mjs'), '');
writeFileSync(join(root, 'node-stdout'), JSON.stringify({ ok: true, result: { payloads: [{ text: 'Готовая сводка' }] } }));

const job = (over) => ({
  id: 'x',
  name: 'x',
  prompt: 'p',
  schedule: { kind: 'every-hours', hours: 24 },
  context: [],
  action: null,
  strong: false,
  world: null,
  enabled: false,
  last: { state: 'never' },
  ...over,
});
mkdirSync(state, { recursive: true });
writeFileSync(
  join(state, 'jobs.json'),
  JSON.stringify({
    jobs: [
      job({ id: 'brief', name: 'Сводка', prompt: 'Собери сводку дня', strong: true }),
      job({
        id: 'story',
        name: 'Сказка',
        prompt: 'Расскажи сказку',
        schedule: { kind: 'daily', hour: 7, minute: 5 },
        world: 'Тайга',
        enabled: true,
        last: { state: 'failed', at: 1786500000, error: 'старая ошибка' },
      }),
    ],
  }),
);

const env = backend_env(state, home, {
  KORVANE_RUNTIME: runtime,
  KV_FAKE_NODE_STDOUT: join(root, 'node-stdout'),
  KV_FAKE_NODE_SLEEP_MS: '1500',
});

/** Every text the run buttons show, in order, each once in a row. */
const button_watch = () => {
  window.__runs = [];
  new MutationObserver(() => {
    const b = document.querySelector('section.card .card-actions button');
    if (!b) return;
    if (window.__runs[window.__runs.length - 1] !== b.textContent) window.__runs.push(b.textContent);
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

const card = (page, name) => page.locator('section.card', { has: page.getByRole('heading', { name, exact: true }) });
const dot = async (c) => c.locator('.dot').getAttribute('style');
const stored = () => JSON.parse(readFileSync(join(state, 'jobs.json'), 'utf8')).jobs;

await run_session(start, { env, init: [button_watch] }, async ({ page, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await page.locator('.nav').getByRole('button', { name: 'Задачи', exact: true }).click();
  const brief = card(page, 'Сводка');
  const story = card(page, 'Сказка');

  await check('the jobs of jobs.json with their schedules, a failed run red with its explain line', async () => {
    await brief.waitFor({ timeout: 15_000 });
    await brief.locator('.muted', { hasText: 'каждые 24 ч' }).waitFor();
    await story.locator('.muted', { hasText: 'каждый день в 07:05' }).waitFor();
    await story.locator('.muted', { hasText: 'мир «Тайга»' }).waitFor();
    assert((await dot(brief)).includes('var(--off)'), `brief dot ${await dot(brief)}`);
    assert((await dot(story)).includes('var(--red)'), `story dot ${await dot(story)}`);
    const line = story.locator('.card-actions p.explain');
    assert((await line.textContent()).endsWith(' — не вышло: старая ошибка'), `line ${await line.textContent()}`);
    assert((await brief.locator('.card-actions p.dim').textContent()) === 'ещё ни разу не запускалась', 'brief line');
    assert((await page.getByText('Завёл агент').count()) === 0, 'an agent section without agent schedules');
  });

  await check('«Включить» saves the switch and flips the button', async () => {
    await brief.getByRole('button', { name: 'Включить' }).click();
    await brief.getByRole('button', { name: 'Выключить' }).waitFor({ timeout: 15_000 });
    assert((await dot(brief)).includes('var(--accent)'), `brief dot ${await dot(brief)}`);
    assert(stored()[0].enabled === true, 'jobs.json does not hold the switch');
  });

  await check('«Запустить сейчас» works until the run ends, then shows the new line and what was said', async () => {
    await brief.getByRole('button', { name: 'Запустить сейчас' }).click();
    await brief.locator('p.said', { hasText: 'Готовая сводка' }).waitFor({ timeout: 30_000 });
    const line = await brief.locator('.card-actions p.dim').textContent();
    assert(/^последний раз .+ — за \d+ с$/.test(line), `line ${line}`);
    const runs = await page.evaluate(() => window.__runs);
    assert(JSON.stringify(runs) === JSON.stringify(['Запустить сейчас', 'Работает…', 'Запустить сейчас']), `buttons ${JSON.stringify(runs)}`);
    const last = stored()[0].last;
    assert(last.state === 'ok' && last.said === 'Готовая сводка', `stored ${JSON.stringify(last)}`);
    await page.screenshot({ path: join(artefacts, 'jobs.png'), fullPage: true });
  });

  await check('the strong job went to the strong tier; one that is not strong says the recorder\'s jobs are the mac\'s', async () => {
    await story.getByRole('button', { name: 'Запустить сейчас' }).click();
    await story
      .locator('.card-actions p.explain', {
        hasText:
          'не вышло: мак не сопряжён, а локальной модели на этой машине нет: задачи выполняет мозг на маке — сопрягите его на вкладке «Связь с маком»',
      })
      .waitFor({ timeout: 30_000 });
    assert((await dot(story)).includes('var(--red)'), `story dot ${await dot(story)}`);
    const said = await page.locator('.content').textContent();
    assert(said.includes('Задачи выполняет мозг на маке, когда он на связи') && !said.includes('только локально'),
      `the recorder's jobs screen says: ${said}`);
    const found = await audit(page, 'the recorder\'s jobs after a run with no mac');
    assert(found.length === 0, found.join('\n'));
  });

  await check('the recorder\'s side bar puts pairing and the jobs with the mac, apart from what does not work here', async () => {
    const nav = await page.locator('.nav').innerText();
    const mac = nav.indexOf('С маком — после сопряжения задачи выполняет его мозг');
    const apart = nav.indexOf('Для агента — в режиме «Диктофон» не работают');
    assert(mac > 0 && apart > mac, `the side bar: ${nav}`);
    for (const own of ['Обзор', 'Записи встреч', 'Доступы']) assert(nav.indexOf(own) < mac, `${own} is not among the recorder's own: ${nav}`);
    for (const through of ['Связь с маком', 'Задачи']) {
      const at = nav.indexOf(through);
      assert(at > mac && at < apart, `${through} is not under the mac's line: ${nav}`);
    }
    for (const agent of ['Агент', 'Миры', 'Дашборды']) assert(nav.indexOf(agent) > apart, `${agent} is not set apart: ${nav}`);
    await page.screenshot({ path: join(artefacts, 'recorder-sidebar.png'), fullPage: true });
  });
});
