#!/usr/bin/env node
// Browser test of the components screen against a real `korvane --headless` with a manifests folder of stand-ins:
// a service that keeps running and prints a line, a service whose program does not exist, a tool installed by an
// `sh -c` command and found by a path probe, and a component only the standalone mode needs.
// Usage: node e2e/components.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('components', { limit_ms: 200_000 });
const { artefacts, state, home, root } = start;
const manifests = join(root, 'manifests');
const installed = join(root, 'installed', 'tool');
mkdirSync(manifests, { recursive: true });
const child = join(dirname(start.exe), 'korvane-test-child');
const manifest = (file, m) => writeFileSync(join(manifests, file), JSON.stringify(m));
manifest('a-svc.json', {
  id: 'svc',
  name: 'Тестовый сервис',
  kind: 'service',
  description: 'держится и пишет строку',
  start: { cmd: child, args: ['--out', 'привет от сервиса\\n', '--sleep', '600000'] },
});
manifest('b-broken.json', {
  id: 'broken',
  name: 'Сломанный сервис',
  kind: 'service',
  restart: 'never',
  start: { cmd: join(root, 'нет-такой-программы') },
});
manifest('c-tool.json', {
  id: 'tool',
  name: 'Тестовый инструмент',
  kind: 'tool',
  install: { cmd: { cmd: 'sh', args: ['-c', `mkdir -p '${dirname(installed)}' && echo ставлю && touch '${installed}'`] } },
  probe: { path: installed },
});
manifest('d-big.json', { id: 'big', name: 'Большая модель', kind: 'tool', modes: ['standalone'] });

const env = backend_env(state, home, { KORVANE_MANIFESTS: manifests });

await run_session(start, { env }, async ({ page, address, check }) => {
  const card = (name) => page.locator('section.card', { has: page.getByRole('heading', { name, exact: true }) });
  const state_of = (name) => card(name).locator('.card-head .muted');
  const wait_state = (name, label, timeout = 15_000) =>
    page.waitForFunction(
      ({ name, label }) =>
        [...document.querySelectorAll('section.card')].some(
          (c) => c.querySelector('h2')?.textContent === name && c.querySelector('.card-head .muted')?.textContent === label,
        ),
      { name, label },
      { timeout },
    );
  const pid_of = async (name) => {
    const code = card(name).locator('.card-head code', { hasText: 'pid ' });
    await code.waitFor({ timeout: 10_000 });
    return (await code.textContent()).replace('pid ', '');
  };

  // The list the frame is first drawn with is asked as the wizard ends, while the mode's services are starting, and
  // before the frame listens to the supervisor's events. The race of a start failing just after that list was taken
  // is made certain here: the list says the broken service is still starting, and the event of its failure reaches
  // the page before the frame listens, so it is told to nobody. The frame must still come to «сломан».
  let stale = null;
  let stale_given = false;
  await page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    let finished = false;
    const parse = (m) => {
      try {
        return JSON.parse(m);
      } catch {
        return null;
      }
    };
    ws.onMessage((m) => {
      const call = parse(m);
      if (call?.cmd === 'finish_setup') finished = true;
      else if (finished && stale === null && call?.cmd === 'components') stale = call.id;
      server.send(m);
    });
    server.onMessage((m) => {
      const j = parse(m);
      if (j && stale !== null && !stale_given && j.id === stale && j.ok && Array.isArray(j.value)) {
        stale_given = true;
        j.value = j.value.map((r) => (r.id === 'broken' ? { ...r, status: { state: 'starting' } } : r));
        ws.send(JSON.stringify(j));
        return;
      }
      if (!stale_given && j?.payload?.type === 'status' && j.payload.id === 'broken') return;
      ws.send(m);
    });
  });

  await check('the node mode hides and counts what only the standalone mode needs', async () => {
    await page.goto(address);
    await finish_wizard(page, 'Узел (мозг на другой машине)');
    await page.locator('.nav button', { hasText: 'Компоненты' }).click();
    await page.getByRole('heading', { name: 'Компоненты', level: 1 }).waitFor();
    await card('Тестовый сервис').waitFor({ timeout: 10_000 });
    await page.locator('p.dim', { hasText: '1 компонент этой машине не нужен — его работу делает мак.' }).waitFor();
    assert((await card('Большая модель').count()) === 0, 'the standalone-only component is shown in node mode');
    await page.getByRole('button', { name: 'Показать всё' }).click();
    await card('Большая модель').waitFor();
    assert((await page.locator('p.dim', { hasText: 'этой машине не нуж' }).count()) === 0, 'the hidden count stays');
  });

  await check('a service whose program does not exist is broken, with its reason under the card', async () => {
    assert(stale_given, 'the list asked as the wizard ended was not seen');
    // Generous: the list asked once the frame listens is one round trip, on a loaded machine too.
    await wait_state('Сломанный сервис', 'сломан', 30_000);
    const why = await card('Сломанный сервис').locator('p.explain').textContent();
    assert(why.includes('не запускается: файла нет'), `the reason reads: ${why}`);
  });

  await check('the tool installs by its command and its probe then finds it', async () => {
    await wait_state('Тестовый инструмент', 'не установлен');
    await card('Тестовый инструмент').getByRole('button', { name: 'Установить' }).click();
    // A tool found after its install is installed at once: it is never started, so never "stopped".
    await wait_state('Тестовый инструмент', 'установлен');
    assert((await card('Тестовый инструмент').getByRole('button', { name: 'Запустить' }).count()) === 0, 'a tool offers a start');
    // The state comes with the supervisor's event, the installed mark with the reload after the command's answer.
    await card('Тестовый инструмент').getByRole('button', { name: 'Установить' })
      .waitFor({ state: 'detached', timeout: 10_000 })
      .catch(() => assert(false, 'the install button stays after the install'));
    await page.locator('.topbar').getByRole('button', { name: 'Проверить' }).click();
    await wait_state('Тестовый инструмент', 'установлен');
  });

  await check('the service stops, starts with its pid, shows its line in the log, stops and is repaired', async () => {
    const svc = card('Тестовый сервис');
    // The mode started it with the wizard.
    await wait_state('Тестовый сервис', 'работает');
    await svc.getByRole('button', { name: 'Остановить' }).click();
    await wait_state('Тестовый сервис', 'остановлен');
    await svc.getByRole('button', { name: 'Запустить' }).click();
    await wait_state('Тестовый сервис', 'работает');
    const first = await pid_of('Тестовый сервис');
    await svc.getByRole('button', { name: 'Логи' }).click();
    await svc.locator('.logs', { hasText: 'привет от сервиса' }).waitFor({ timeout: 10_000 });
    await svc.getByRole('button', { name: 'Скрыть логи' }).waitFor();
    await page.screenshot({ path: join(artefacts, 'components.png'), fullPage: true });

    await svc.getByRole('button', { name: 'Остановить' }).click();
    await wait_state('Тестовый сервис', 'остановлен');
    // The log box stays open and has the supervisor's remark, pushed by event, with no new fetch.
    await svc.locator('.logs', { hasText: 'останавливаю' }).waitFor({ timeout: 10_000 });
    await svc.getByRole('button', { name: 'Починить' }).click();
    await wait_state('Тестовый сервис', 'работает', 20_000);
    const second = await pid_of('Тестовый сервис');
    assert(second !== first, `the repaired service kept pid ${first}`);
    assert((await state_of('Тестовый сервис').textContent()) === 'работает', 'the state label is not "работает"');
  });

  await check('the overview lists the components of this mode with their states', async () => {
    await page.locator('.nav button', { hasText: 'Обзор' }).click();
    const rows = page.locator('ul.plain.rows li');
    await rows.first().waitFor();
    const texts = await rows.allTextContents();
    assert(texts.some((t) => t.includes('Тестовый сервис') && t.includes('работает')), `rows: ${texts.join(' | ')}`);
    assert(texts.some((t) => t.includes('Сломанный сервис') && t.includes('сломан')), `rows: ${texts.join(' | ')}`);
    assert(!texts.some((t) => t.includes('Большая модель')), 'the overview shows the standalone-only component');
  });
});
