#!/usr/bin/env node
// Browser test of the interface as a screen reader and the keyboard meet it, against a real `korvane --headless`:
// axe-core's WCAG 2.1 A and AA rules over the wizard and every screen of the side bar, each with what it shows
// filled in (a processed meeting and its transcript, jobs, components of manifests, a world with a hero and a
// portrait, panels and agent pages, the agent's answer, people, a paired mac, a month's spending), in each of the
// three modes at 1280 and 900 px; and walks by the keyboard alone: the wizard, a form (a key and the proxy), a list
// (people's rights), the agent's chat, a message's Esc.
// Usage: node e2e/accessible.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { spawn, execFileSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, machine_step_ready, restart_with, run_session, script_start, start_test_brain } from './lib.mjs';
import { WIDTHS, audit, focused, settled, tab_to, walk_screens } from './a11y.mjs';

const start = script_start('accessible', { limit_ms: 280_000 });
const { artefacts, root, state, home } = start;
mkdirSync(state, { recursive: true, mode: 0o700 });
const now = Math.floor(Date.now() / 1000);

// ---- what the screens show, written before the start

// A month's spending and a line of the month before.
const spend = (at, source, provider, usd) => JSON.stringify({ at, source, provider, model: `${provider}/m`, usd, note: '' });
writeFileSync(join(state, 'расходы.jsonl'),
  [spend(now, 'chat', 'anthropic', 0.25), spend(now, 'meetings', 'openai', 1.0), spend(now - 40 * 86400, 'chat', 'anthropic', 3)].join('\n') + '\n');

// Two jobs, one of them on and failed at its last run.
const job = (over) => ({
  id: 'x', name: 'x', prompt: 'p', schedule: { kind: 'every-hours', hours: 24 }, context: [], action: null, strong: false,
  world: null, enabled: false, last: { state: 'never' }, ...over,
});
writeFileSync(join(state, 'jobs.json'), JSON.stringify({
  jobs: [
    job({ id: 'brief', name: 'Сводка', prompt: 'Собери сводку дня', strong: true }),
    job({ id: 'story', name: 'Сказка', prompt: 'Расскажи сказку', schedule: { kind: 'daily', hour: 7, minute: 5 }, enabled: true,
      last: { state: 'failed', at: now - 3600, error: 'мозг не ответил' } }),
  ],
}));

// Components: a service that runs, one whose program is missing, and a tool.
const manifests = join(root, 'manifests');
mkdirSync(manifests);
const child = join(dirname(start.exe), 'korvane-test-child');
writeFileSync(join(manifests, 'a-svc.json'), JSON.stringify({ id: 'svc', name: 'Тестовый сервис', kind: 'service',
  description: 'держится и пишет строку', start: { cmd: child, args: ['--out', 'привет\\n', '--sleep', '600000'] } }));
writeFileSync(join(manifests, 'b-broken.json'), JSON.stringify({ id: 'broken', name: 'Сломанный сервис', kind: 'service',
  restart: 'never', start: { cmd: join(root, 'нет-такой-программы') } }));
writeFileSync(join(manifests, 'c-tool.json'), JSON.stringify({ id: 'tool', name: 'Тестовый инструмент', kind: 'tool',
  probe: { path: join(root, 'нет-инструмента') } }));

// Two agent pages and two panels whose source answers here.
mkdirSync(join(state, 'дашборды'));
writeFileSync(join(state, 'дашборды', 'Выручка.html'), '<!doctype html><html lang="ru"><title>Выручка</title><h1>Выручка за неделю</h1>');
writeFileSync(join(state, 'дашборды', 'Погода.html'), '<!doctype html><html lang="ru"><title>Погода</title><h1>−5 °C, снег</h1>');

// The fake providers on one loopback server: Anthropic writes summaries, the panels' source gives its rows.
const SUMMARY = '# Смета на ремонт\nГотово: смета утверждена.';
const peer = createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.setHeader('content-type', 'application/json');
    if (req.url === '/v1/messages') res.end(JSON.stringify({ content: [{ type: 'text', text: SUMMARY }] }));
    else if (req.url === '/stats') res.end(JSON.stringify({ rows: [{ d: 'пн', v: 10 }, { d: 'вт', v: 12 }, { d: 'ср', v: 9 }], total: 31 }));
    else res.writeHead(404).end('{}');
  });
});
await new Promise((r) => peer.listen(0, '127.0.0.1', r));
const fake = `http://127.0.0.1:${peer.address().port}`;
const panel = (id, name, shape, spec) => ({ id, name, url: `${fake}/stats`, auth_header: null, secret_name: null, prompt: name,
  spec: { shape, title: name, unit: '₽', points: [], ...spec }, every_min: 15, span: 3 });
writeFileSync(join(state, 'panels.json'), JSON.stringify([
  panel('p1', 'Выручка по дням', 'line', { items: 'rows', label: 'd', value: 'v' }),
  panel('p2', 'Итого', 'number', { items: '', label: '', value: 'total' }),
]));

// The stand-in whisper-cli and its model, one answer per track.
const runtime = join(root, 'runtime');
mkdirSync(join(runtime, 'whisper', 'models'), { recursive: true });
symlinkSync(join(dirname(start.exe), 'korvane-fake-whisper'), join(runtime, 'whisper', 'whisper-cli'));
writeFileSync(join(runtime, 'whisper', 'models', 'ggml-large-v3.bin'), 'ggml');
const answers = join(root, 'answers');
mkdirSync(answers);
writeFileSync(join(answers, 'system.16k.json'), JSON.stringify({ transcription: [{ offsets: { from: 0, to: 1500 }, text: ' Добрый день' }] }));
writeFileSync(join(answers, 'mic.16k.json'), JSON.stringify({ transcription: [{ offsets: { from: 200, to: 1800 }, text: ' Смета готова' }] }));

/** A finished two-track meeting of two seconds of tone, as the recorder leaves it in its folder. */
function place_meeting(folder, started) {
  const d = new Date(started * 1000);
  const p = (n) => String(n).padStart(2, '0');
  const dir = join(folder, `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}_${p(d.getUTCHours())}-${p(d.getUTCMinutes())}-${p(d.getUTCSeconds())}`);
  mkdirSync(dir, { recursive: true });
  const frames = 2 * 48000;
  const tone = (channels) => {
    const s = new Float32Array(frames * channels);
    for (let i = 0; i < frames; i++) for (let c = 0; c < channels; c++) s[i * channels + c] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / 48000);
    return Buffer.from(s.buffer);
  };
  writeFileSync(join(dir, 'system.f32le.raw'), tone(2));
  writeFileSync(join(dir, 'mic.f32le.raw'), tone(1));
  const track = (kind, channels) => ({ track: kind, file: `${kind}.f32le.raw`, channels, format: 'f32le', device: '', frames });
  writeFileSync(join(dir, 'meeting.json'), JSON.stringify({ id: String(started), started_at: started, finished_at: started + 1500,
    trigger: 'manual', state: 'finished', sample_rate: 48000, tracks: [track('system', 2), track('mic', 1)], note: null }, null, 2));
}

// The agent runtime's gateway, with the device identity it knows.
const pem = generateKeyPairSync('ed25519').privateKey.export({ type: 'pkcs8', format: 'pem' });
const identity = join(home, '.openquobb-korvane', 'identity');
mkdirSync(identity, { recursive: true });
writeFileSync(join(identity, 'device.json'), JSON.stringify({ deviceId: 'dev-e2e', privateKeyPem: pem }));
writeFileSync(join(identity, 'device-auth.json'), JSON.stringify({ tokens: { operator: { token: 'tok' } } }));
writeFileSync(join(home, 'device.pem'), pem);
const gateway = spawn(join(dirname(start.exe), 'korvane-fake-gateway'),
  ['--port', '0', '--device-key', join(home, 'device.pem'), '--delta-gap-ms', '20'], { stdio: ['ignore', 'pipe', 'inherit'] });
const gateway_port = await new Promise((res, rej) => {
  let out = '';
  const t = setTimeout(() => rej(new Error('the fake gateway printed no port')), 10_000);
  gateway.stdout.on('data', (d) => {
    const m = (out += d).match(/listening (\d+)/);
    if (m) {
      clearTimeout(t);
      res(m[1]);
    }
  });
});

// The mac of the node mode: the test brain with its pairing code open.
const { brain, ports } = await start_test_brain(start.exe, ['--seed', '33'.repeat(32), '--code', '123456', '--name', 'Studio Mac']);

// The portrait's photograph.
const photo = join(root, 'фото.jpg');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x3366cc:s=320x240', '-frames:v', '1', photo]);

// No keyring on the session bus: the keys go to the state folder's file, apart from other tests' keys.
const env = backend_env(state, home, {
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}`,
  KORVANE_RUNTIME: runtime,
  KORVANE_MANIFESTS: manifests,
  KORVANE_ANTHROPIC_URL: fake,
  KORVANE_OPENAI_URL: fake,
  KORVANE_GATEWAY_PORT: gateway_port,
  KV_FAKE_WHISPER_ANSWERS: answers,
});
const call = korvane_call(start.call_exe, env);

const cleanup = async () => {
  brain.kill('SIGTERM');
  gateway.kill('SIGTERM');
  peer.close();
};

/** Fails with every violation, the first 40 in the message. */
function none(found) {
  assert(found.length === 0, `${found.length} serious or critical violations:\n  ${found.slice(0, 40).join('\n  ')}`);
}

const nav = (page, label) => page.locator('.nav').getByRole('button', { name: label, exact: true }).click();

// The further states a screen is audited in: the meeting's transcript open, the dashboards' constructor.
const extra = {
  'Записи встреч': async (page) => {
    const open = page.locator('ul.meetings button.link', { hasText: 'расшифровка' }).first();
    if ((await open.count()) === 0) return [];
    return [{ name: 'расшифровка открыта', open: async () => {
      await open.click();
      await page.locator('ul.meetings .note').waitFor({ timeout: 10_000 });
    } }];
  },
  // a chart opened larger by the keyboard, Tab kept inside it, and closed by Esc
  'Статистика': async () => [{ name: 'график крупно', open: async (page) => {
    await page.locator('section.chart-card').first().focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ timeout: 5000 });
    for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), `${key} left the open dialog`);
    }
  }, close: async (page) => {
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: 5000 });
  } }],
  'Дашборды': async () => [{ name: 'конструктор', open: async (page) => {
    await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
    await page.getByRole('heading', { name: 'Панели с данными' }).waitFor({ timeout: 5000 });
  } }],
};

await run_session(start, { env, cleanup }, async (session) => {
  const { page, check } = session;
  await page.goto(session.address);

  await check('the wizard has no serious violation on any step at either width, and is walked by the keyboard alone', async () => {
    await machine_step_ready(page, 20_000);
    const found = [];
    const step = async (name) => {
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        found.push(...(await audit(page, `wizard «${name}» at ${size.width}`)));
      }
      await page.setViewportSize(WIDTHS[0]);
    };
    await step('Что за машина');
    await tab_to(page, 'button', { text: 'Дальше' });
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Режим работы' }).waitFor();
    const heading = await focused(page);
    assert(heading.includes('Режим работы'), `the new step's heading does not take the keyboard: ${heading}`);
    await step('Режим работы');
    // the arrows move the choice along the modes; Space on the start-at-login box turns it off
    await tab_to(page, 'input[type=radio]');
    for (let i = 0; i < 3 && !(await page.locator('label.choice.on', { hasText: 'Всё на этой машине' }).count()); i++)
      await page.keyboard.press('ArrowDown');
    await page.locator('label.choice.on', { hasText: 'Всё на этой машине' }).waitFor({ timeout: 2000 });
    await tab_to(page, 'input[type=checkbox]');
    await page.keyboard.press('Space');
    assert(!(await page.locator('input[type=checkbox]').isChecked()), 'Space did not change the start-at-login box');
    await tab_to(page, 'button', { text: 'Дальше' });
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
    await step('Ключи провайдеров');
    await tab_to(page, 'button', { text: 'Готово — запустить' });
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
    none(found);
  });

  // A wizard the keyboard could not finish is finished by the mouse: the screens behind it are audited all the same.
  if ((await page.locator('.nav').count()) === 0) {
    await page.reload();
    await finish_wizard(page, 'Всё на этой машине');
  }

  // The data the screens show, through the commands the page and the agent use.
  await call('set_secret', { name: 'ANTHROPIC_API_KEY', value: 'sk-ant-test' });
  place_meeting((await call('meetings_folder', {})).path, now - 7200);
  await call('person_save', { id: '4242', name: 'Аня', can: ['images', 'text'] });
  await call('person_save', { id: '777', name: 'Борис', can: ['chat', 'meetings'] });
  await call('world_create', { name: 'Тайга', about: 'зимний лес и его жители' });
  await call('world_add_lore', { name: 'Тайга', text: 'Снег лежит полгода.' });
  await call('world_add_character', { world: 'Тайга', name: 'Аня', appearance: 'рыжая, в очках', wardrobe: 'синий пуховик' });
  await call('world_set_portrait', { world: 'Тайга', character: 'Аня', path: photo });

  await check('the agent is asked by the keyboard alone: the field, Enter, the answer in the conversation', async () => {
    await nav(page, 'Агент');
    await page.getByRole('heading', { name: 'мозг на связи' }).waitFor({ timeout: 15_000 });
    await tab_to(page, 'input', { text: 'Вопрос агенту' });
    await page.keyboard.type('привет');
    await page.keyboard.press('Enter');
    await page.locator('.turns[role=log] .turn.agent', { has: page.locator('.note') }).waitFor({ timeout: 30_000 });
  });

  await check('the meeting is processed: its transcript and summary are there to be shown', async () => {
    await nav(page, 'Записи встреч');
    await page.waitForFunction(() => document.querySelectorAll('ul.meetings .stage.stage-done').length === 3, null, { timeout: 60_000 });
  });

  await check('«Всё на этой машине»: no serious violation on any screen at either width', async () => {
    none(await walk_screens(page, 'standalone', extra));
    await page.screenshot({ path: join(artefacts, 'standalone-last.png'), fullPage: true });
  });

  await check('a form by the keyboard: a key set with Enter, its verdict beside it, the proxy\'s question closed by Esc', async () => {
    await nav(page, 'Ключи');
    const row = page.locator('[data-secret=OPENAI_API_KEY]');
    await row.waitFor();
    await tab_to(page, '[data-secret=OPENAI_API_KEY] button', { text: 'Задать' });
    await page.keyboard.press('Enter');
    await row.locator('input[type=password]').waitFor();
    assert((await focused(page)).startsWith('input'), `the opened field does not take the keys: ${await focused(page)}`);
    await page.keyboard.type('sk-test-openai');
    await page.keyboard.press('Enter');
    await row.locator('[role=status] .explain', { hasText: 'Ключ сохранён.' }).waitFor({ timeout: 10_000 });
    none(await audit(page, 'standalone «Ключи» (ключ сохранён) at 1280'));
    // the proxy: typed, saved with Space on its button, emptied, and the question that follows answered by Esc
    await tab_to(page, 'input', { text: 'Прокси для облака' });
    await page.keyboard.type('http://127.0.0.1:9');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.getByText('Прокси сохранён', { exact: false }).waitFor({ timeout: 10_000 });
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    const question = page.getByRole('alertdialog');
    await question.waitFor({ timeout: 5000 });
    assert((await focused(page)).includes('Оставить'), `the question does not take the keyboard: ${await focused(page)}`);
    none(await audit(page, 'standalone «Ключи» (вопрос о прокси) at 1280'));
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached', timeout: 5000 });
    assert((await page.getByPlaceholder('http://логин:пароль@адрес:порт').inputValue()) === 'http://127.0.0.1:9', 'Esc did not keep the proxy');
  });

  await check('a list by the keyboard: a person\'s right turned on with Space and said pressed; a message closed by Esc', async () => {
    await nav(page, 'Доступы');
    const person = page.locator('.person', { has: page.locator('span.muted', { hasText: /^777$/ }) });
    await person.waitFor({ timeout: 10_000 });
    const chip = person.getByRole('button', { name: 'Панели' });
    assert((await chip.getAttribute('aria-pressed')) === 'false', 'a right that is off is not said unpressed');
    await tab_to(page, '.person button.chip', { text: 'Панели' });
    // the first person's chip comes first: Борис is the second
    for (let i = 0; i < 20 && !(await chip.evaluate((e) => e === document.activeElement)); i++) await tab_to(page, '.person button.chip', { text: 'Панели' });
    await page.keyboard.press('Space');
    await page.waitForFunction(() => {
      const p = [...document.querySelectorAll('.person')].find((x) => x.textContent.includes('777'));
      return [...(p?.querySelectorAll('button.chip') ?? [])].some((b) => b.textContent === 'Панели' && b.getAttribute('aria-pressed') === 'true');
    }, null, { timeout: 10_000 });
    // the top bar's «Проверить» by Enter, its message read out, and Esc closes it
    await tab_to(page, '.topbar button', { text: 'Проверить', back: true, limit: 200 });
    await page.keyboard.press('Enter');
    const notice = page.locator('.content > p.explain[role=status]');
    await notice.waitFor({ timeout: 10_000 });
    await page.keyboard.press('Escape');
    await notice.waitFor({ state: 'detached', timeout: 5000 });
  });

  await check('«Диктофон»: no serious violation on any screen at either width', async () => {
    await restart_with(session, state, (c) => void (c.mode = 'recorder'));
    none(await walk_screens(page, 'recorder', extra));
  });

  await check('«Узел»: paired with the mac, no serious violation on any screen at either width', async () => {
    await restart_with(session, state, (c) => {
      c.mode = 'node';
      c.link_port = ports.link;
    });
    await nav(page, 'Связь с маком');
    await page.getByPlaceholder(/адрес/).fill('127.0.0.1');
    await page.getByPlaceholder('код с экрана мака').fill('123456');
    await page.getByRole('button', { name: 'Сопрячь' }).click();
    await page.getByText('сопряжено с Studio Mac').waitFor({ timeout: 20_000 });
    none(await walk_screens(page, 'node', extra));
    await page.screenshot({ path: join(artefacts, 'node-last.png'), fullPage: true });
  });
});
