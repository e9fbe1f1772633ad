#!/usr/bin/env node
// Browser tests of the recordings screen against a real `korvane --headless`: recording by hand through the sound
// server, a meeting placed in the inbox processed with the stand-in whisper-cli and faked Anthropic, the note
// reader (the transcript as lines of time and speaker), sending a note to a faked Telegram (none offered without a
// bot, a refusal beside its button), and the folder asked for as text when headless (no dialog there).
// Usage: node e2e/recorder.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('recorder');
const { artefacts, root, state, home } = start;

// The stand-in whisper-cli and a model where the worker looks for them, with one answer per track.
const runtime = join(root, 'runtime');
mkdirSync(join(runtime, 'whisper', 'models'), { recursive: true });
symlinkSync(join(dirname(start.exe), 'korvane-fake-whisper'), join(runtime, 'whisper', 'whisper-cli'));
writeFileSync(join(runtime, 'whisper', 'models', 'ggml-large-v3.bin'), 'ggml');
const answers = join(root, 'answers');
mkdirSync(answers);
writeFileSync(join(answers, 'system.16k.json'),
  JSON.stringify({ transcription: [{ offsets: { from: 0, to: 1500 }, text: ' Добрый день' }] }));
writeFileSync(join(answers, 'mic.16k.json'),
  JSON.stringify({ transcription: [{ offsets: { from: 200, to: 1800 }, text: ' Смета готова' }] }));

// The fake providers on one loopback server: Anthropic writes the summary, Telegram takes every message.
const SUMMARY = '# Смета на ремонт\nГотово: *смета* <b>утверждена</b>.';
const seen = { anthropic: 0, telegram: [] };
let telegram_gate = null; // while set, Telegram answers only once it resolves
let telegram_refuses = false; // while set, Telegram refuses every message as for an unknown chat
const provider = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    res.setHeader('content-type', 'application/json');
    if (req.url === '/v1/messages') {
      seen.anthropic += 1;
      res.end(JSON.stringify({ content: [{ type: 'text', text: SUMMARY }] }));
    } else if (req.url.endsWith('/sendMessage') && telegram_refuses) {
      res.statusCode = 400;
      res.end(JSON.stringify({ ok: false, error_code: 400, description: 'Bad Request: chat not found' }));
    } else if (req.url.endsWith('/sendMessage')) {
      seen.telegram.push({ url: req.url, body: JSON.parse(body) });
      Promise.resolve(telegram_gate).then(() => res.end(JSON.stringify({ ok: true, result: {} })));
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const fake = `http://127.0.0.1:${provider.address().port}`;
const env = backend_env(state, home, {
  KORVANE_RUNTIME: runtime,
  KORVANE_ANTHROPIC_URL: fake,
  KORVANE_OPENAI_URL: fake,
  KORVANE_TELEGRAM_URL: fake,
  KV_FAKE_WHISPER_ANSWERS: answers,
});
const call = korvane_call(start.call_exe, env);

/** Records the page's calls (id and command) and the ids of the answers it got. */
const wire = () => {
  window.__sent = [];
  window.__answered = new Set();
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const m = JSON.parse(data);
      window.__sent.push({ id: m.id, cmd: m.cmd });
    } catch {
      /* not a call */
    }
    if (!this.__watched) {
      this.__watched = true;
      this.addEventListener('message', (e) => {
        try {
          const m = JSON.parse(String(e.data));
          if (m.id !== undefined) window.__answered.add(m.id);
        } catch {
          /* not an answer */
        }
      });
    }
    return send.call(this, data);
  };
};

/** A finished two-track meeting of two seconds of tone, as the recorder leaves it in its folder. */
function place_meeting(folder, started) {
  const d = new Date(started * 1000);
  const p = (n) => String(n).padStart(2, '0');
  const name = `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}_${p(d.getUTCHours())}-${p(d.getUTCMinutes())}-${p(d.getUTCSeconds())}`;
  const dir = join(folder, name);
  mkdirSync(dir, { recursive: true });
  const frames = 2 * 48000;
  const tone = (channels) => {
    const samples = new Float32Array(frames * channels);
    for (let i = 0; i < frames; i++)
      for (let c = 0; c < channels; c++) samples[i * channels + c] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / 48000);
    return Buffer.from(samples.buffer);
  };
  writeFileSync(join(dir, 'system.f32le.raw'), tone(2));
  writeFileSync(join(dir, 'mic.f32le.raw'), tone(1));
  const track = (kind, channels) => ({ track: kind, file: `${kind}.f32le.raw`, channels, format: 'f32le', device: '', frames });
  const meeting = {
    id: String(started),
    started_at: started,
    finished_at: started + 1500,
    trigger: 'manual',
    state: 'finished',
    sample_rate: 48000,
    tracks: [track('system', 2), track('mic', 1)],
    note: null,
  };
  writeFileSync(join(dir, 'meeting.json'), JSON.stringify(meeting, null, 2));
  return dir;
}

await run_session(start, { env, init: [wire], cleanup: () => provider.close() }, async (session) => {
  const { check } = session;
  const page = session.page;
  await page.goto(session.address);
  await finish_wizard(page, 'Диктофон');

  // Telegram's chats are a setting without a screen of its own: written into the settings file between starts.
  const config_file = join(state, 'korvane.json');
  const config = JSON.parse(readFileSync(config_file, 'utf8').replace(/^\uFEFF+/, ''));
  config.telegram_allow_from = ['4242', '999'];
  writeFileSync(config_file, JSON.stringify(config, null, 2));
  await page.goto(await session.restart_backend());
  // The credential store of the test services is shared by the whole run: keys other tests left there go first.
  for (const name of ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY']) await call('set_secret', { name, value: '' });
  await call('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: '12345:test-token' });

  const open_recorder = async () => {
    await page.locator('.nav button', { hasText: 'Записи встреч' }).click();
    await page.locator('.card h2', { hasText: 'Запись встреч' }).waitFor({ timeout: 5000 });
  };
  await open_recorder();
  const folder = (await call('meetings_folder', {})).path;
  const started = 1741338300;
  const meeting_dir = place_meeting(folder, started);
  // 1500 s long: "25 мин" in its line.
  const item = page.locator('ul.meetings > li').filter({ hasText: '25 мин' });

  await check('without a key the summary waits calmly for one, with the way to the keys and a retry', async () => {
    const failure =
      'Обработка не прошла: модель: некому написать саммари: не задан ни один ключ. Запись цела и лежит на диске.';
    // nothing is broken, a key is not set up yet: a quiet line, not the amber failure box
    await page.locator('ul.meetings p.key-wait', { hasText: failure }).waitFor({ timeout: 90_000 });
    assert((await item.locator('p.explain').count()) === 0, 'a missing key is shown as a failure');
    await item.getByRole('button', { name: 'Ключи', exact: true }).waitFor();
    await item.getByRole('button', { name: 'Повторить' }).waitFor();
    await item.locator('.stage.stage-failed', { hasText: 'саммари' }).waitFor();
    assert(seen.anthropic === 0, 'Anthropic was asked without a key');
  });

  await check('with the key set, a retry brings the title, three done stages and the files', async () => {
    await call('set_secret', { name: 'ANTHROPIC_API_KEY', value: 'sk-ant-test' });
    await item.getByRole('button', { name: 'Повторить' }).click();
    await item.locator('.meeting-title', { hasText: 'Смета на ремонт' }).waitFor({ timeout: 90_000 });
    await page.waitForFunction(() => document.querySelectorAll('ul.meetings .stage.stage-done').length === 3, null, {
      timeout: 30_000,
    });
    const chips = await item.locator('.stage').allTextContents();
    assert(JSON.stringify(chips) === JSON.stringify(['сведение', 'расшифровка', 'саммари']), `stages ${chips}`);
    const files = await item.locator('button.link').allTextContents();
    assert(
      JSON.stringify(files) === JSON.stringify(['послушать', 'расшифровка', 'саммари', 'разобрать заново']),
      `file buttons ${files}`,
    );
    assert((await item.locator('p.explain, p.key-wait').count()) === 0, 'the failure paragraph stayed');
    assert(seen.anthropic === 1, `Anthropic was asked ${seen.anthropic} times`);
    await page.screenshot({ path: join(artefacts, 'processed.png'), fullPage: true });
  });

  await check('"саммари" opens the summary and a second click closes it', async () => {
    const button = item.getByRole('button', { name: 'саммари', exact: true });
    await button.click();
    const note = item.locator('.note');
    await note.waitFor({ timeout: 10_000 });
    assert((await note.locator('.note-text').textContent()) === readFileSync(join(meeting_dir, 'summary.md'), 'utf8'),
      'the note is not summary.md');
    assert((await note.locator('.note-head b').textContent()) === 'саммари', 'the note title');
    assert((await button.getAttribute('class')) === 'link open', 'the open file is not marked');
    await button.click();
    await note.waitFor({ state: 'detached', timeout: 5000 });
  });

  await check('«расшифровка» reads as lines of time, speaker and words at 1280 and 900 px, not as JSON', async () => {
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 800 });
      const button = item.getByRole('button', { name: 'расшифровка', exact: true });
      await button.click();
      const note = item.locator('.note');
      await note.waitFor({ timeout: 10_000 });
      const text = await note.locator('.note-text').textContent();
      const lines = text.split('\n');
      assert(!text.includes('{') && !text.includes('"segments"'), `the transcript shows as JSON at ${width} px: ${text}`);
      assert(lines.length === 2, `${lines.length} lines at ${width} px: ${text}`);
      assert(/^0:00 собеседники: Добрый день$/.test(lines[0]), `the first line reads «${lines[0]}»`);
      assert(/^0:00 .+: Смета готова$/.test(lines[1]), `the second line reads «${lines[1]}»`);
      const fits = await note.evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
      assert(fits, `the transcript runs past its note at ${width} px`);
      await button.click();
      await note.waitFor({ state: 'detached', timeout: 5000 });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check('with no bot the note offers no send but says where the bot is set, at 1280 and 900 px', async () => {
    await call('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: '' });
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 800 });
      await item.getByRole('button', { name: 'саммари', exact: true }).click();
      const note = item.locator('.note');
      const lack = note.locator('p.telegram-lack');
      await lack.waitFor({ timeout: 10_000 });
      const text = await lack.textContent();
      for (const part of ['«Доступы»', '«Основной бот»', '@BotFather'])
        assert(text.includes(part), `the note's word on Telegram lacks ${part}: ${text}`);
      assert(!text.includes('«Добавить человека»'), `the chat is named as missing though it is set: ${text}`);
      assert((await note.getByRole('button', { name: 'Отправить в телеграм' }).count()) === 0, 'a send is offered with no bot');
      assert(await lack.isVisible(), `the word on Telegram is not in view at ${width} px`);
      await note.getByRole('button', { name: 'Закрыть' }).click();
      await note.waitFor({ state: 'detached', timeout: 5000 });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await call('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: '12345:test-token' });
  });

  await check('a send Telegram refuses says why right under its button', async () => {
    await item.getByRole('button', { name: 'саммари', exact: true }).click();
    const note = item.locator('.note');
    await note.waitFor({ timeout: 10_000 });
    telegram_refuses = true;
    await note.getByRole('button', { name: 'Отправить в телеграм' }).click();
    const outcome = note.locator('.note-head + p.send-outcome');
    await outcome.waitFor({ timeout: 15_000 });
    telegram_refuses = false;
    const text = await outcome.textContent();
    assert(text.includes('chat not found') || text.includes('400'), `the refusal reads: ${text}`);
    assert((await item.locator(':scope > p.explain').count()) === 0, 'the refusal is shown below the meeting, away from its button');
    await note.getByRole('button', { name: 'Закрыть' }).click();
    await note.waitFor({ state: 'detached', timeout: 5000 });
  });

  await check('"Отправить в телеграм" goes through "Отправляю…" to "Отправлено ✓"', async () => {
    await item.getByRole('button', { name: 'саммари', exact: true }).click();
    const note = item.locator('.note');
    await note.waitFor({ timeout: 10_000 });
    let release;
    telegram_gate = new Promise((r) => (release = r));
    const before = seen.telegram.length;
    const send = note.getByRole('button', { name: 'Отправить в телеграм' });
    // The button says to whom: the first holder of «Встречи», here the owner folded from the first id.
    await note.getByRole('button', { name: 'Отправить в телеграм: хозяин' }).waitFor({ timeout: 10_000 });
    await send.click();
    await note.getByRole('button', { name: 'Отправляю…' }).waitFor({ timeout: 10_000 });
    assert(await note.getByRole('button', { name: 'Отправляю…' }).isDisabled(), 'the send button is not disabled');
    release();
    telegram_gate = null;
    await note.getByRole('button', { name: 'Отправлено ✓' }).waitFor({ timeout: 15_000 });
    const got = seen.telegram.slice(before);
    assert(got.length === 1, `${got.length} messages reached Telegram`);
    assert(got[0].url === '/bot12345:test-token/sendMessage', `sent to ${got[0].url}`);
    assert(JSON.stringify(got[0].body) === JSON.stringify({ chat_id: '4242', text: SUMMARY }), JSON.stringify(got[0].body));
    await note.getByRole('button', { name: 'Закрыть' }).click();
    await note.waitFor({ state: 'detached', timeout: 5000 });
  });

  await check('«Разобрать заново все» asks first, naming the meetings, the minutes and the engine; nothing is paid before its yes', async () => {
    const card = page.locator('.card', { has: page.locator('h2', { hasText: 'Разобранные встречи' }) });
    const paid = seen.anthropic;
    const resets = () => page.evaluate(() => window.__sent.filter((c) => c.cmd === 'reprocess_all_meetings').length);
    await card.getByRole('button', { name: 'Разобрать заново все' }).click();
    const question = card.locator('.row.explain', { hasText: 'Разобрать заново' });
    await question.waitFor({ timeout: 10_000 });
    const text = await question.textContent();
    // The minutes are those of the sound that will be sent (two seconds here), not the 25 min of the wall clock.
    for (const part of ['Разобрать заново 1 встречу — 1 мин записи?', 'whisper-cli на этой машине', 'Саммари'])
      assert(text.includes(part), `the question lacks «${part}»: ${text}`);
    await card.getByRole('button', { name: 'Оставить' }).click();
    await question.waitFor({ state: 'detached', timeout: 5000 });
    assert((await resets()) === 0, 'the meetings were reset without a yes');
    assert(seen.anthropic === paid, 'a summary was bought without a yes');

    await card.getByRole('button', { name: 'Разобрать заново все' }).click();
    await card.getByRole('button', { name: 'Разобрать заново', exact: true }).click();
    await page.waitForFunction(() => window.__sent.some((c) => c.cmd === 'reprocess_all_meetings'), null, { timeout: 10_000 });
    // Reset only after the yes, and said so.
    await page.getByText('Встречи поставлены в очередь на переразбор').first().waitFor({ timeout: 10_000 });
    assert((await resets()) === 1, `the meetings were reset ${await resets()} times`);
  });

  await check('"Сменить" without a window asks for the folder as text, and «Отмена» leaves it as it was', async () => {
    const card = page.locator('.card', { has: page.locator('h2', { hasText: 'Запись встреч' }) });
    const before = await card.locator('.card-actions code').textContent();
    await card.getByRole('button', { name: 'Сменить' }).click();
    const field = card.getByRole('textbox', { name: 'Новая папка записей' });
    await field.waitFor({ timeout: 10_000 });
    // The folder chosen is shown and offered, not the recorder's inbox in it: saved unchanged, nothing moves.
    assert(!before.endsWith('/inbox'), `the card shows the recorder's inbox ${before}`);
    assert((await field.inputValue()) === before, `the field starts from «${await field.inputValue()}»`);
    assert(!(await card.textContent()).includes('выбрать файл можно только в окне'), 'the card says a file cannot be chosen');
    await card.getByRole('button', { name: 'Отмена' }).click();
    await field.waitFor({ state: 'detached', timeout: 5000 });
    const calls = await page.evaluate(() => window.__sent.map((s) => s.cmd));
    assert(!calls.includes('set_meetings_folder'), 'set_meetings_folder was called after «Отмена»');

    // A folder typed in is the new recordings folder.
    const typed = join(root, 'Встречи по вторникам');
    await card.getByRole('button', { name: 'Сменить' }).click();
    await field.fill(typed);
    await card.getByRole('button', { name: 'Сохранить' }).click();
    await field.waitFor({ state: 'detached', timeout: 10_000 });
    await card.locator('.card-actions code', { hasText: typed }).waitFor({ timeout: 10_000 });
    const folder = await call('meetings_folder', {});
    assert(folder.path.startsWith(typed), `the recorder writes to ${folder.path}`);
    // The rest of this script records into the folder it began with.
    await card.getByRole('button', { name: 'Сменить' }).click();
    await field.fill(before);
    await card.getByRole('button', { name: 'Сохранить' }).click();
    await card.locator('.card-actions code', { hasText: before }).waitFor({ timeout: 10_000 });
  });

  await check('"Записать сейчас" turns the dot red and counts; "Остановить" ends it', async () => {
    const card = page.locator('.card', { has: page.locator('h2', { hasText: 'Запись встреч' }) });
    const dot = card.locator('.card-head .dot');
    const colour = () => dot.evaluate((e) => e.style.background);
    assert((await colour()) === 'var(--off)', `dot ${await colour()} before recording`);
    await card.getByRole('button', { name: 'Записать сейчас' }).click();
    await card.locator('.card-head .muted', { hasText: /^идёт запись — \d+ с$/ }).waitFor({ timeout: 10_000 });
    assert((await colour()) === 'var(--red)', `dot ${await colour()} while recording`);
    await card.locator('.card-head .muted', { hasText: /^идёт запись — [1-9]\d* с$/ }).waitFor({ timeout: 10_000 });
    await card.getByRole('button', { name: 'Остановить' }).click();
    await card.getByRole('button', { name: 'Записать сейчас' }).waitFor({ timeout: 15_000 });
    assert((await colour()) === 'var(--off)', `dot ${await colour()} after the stop`);
    const status = await call('recorder_status', {});
    assert(status.state !== 'recording', `the recorder still says ${status.state}`);
  });

  for (const name of ['ANTHROPIC_API_KEY', 'TELEGRAM_BOT_TOKEN']) await call('set_secret', { name, value: '' });
});
