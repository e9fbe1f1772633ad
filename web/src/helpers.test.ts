import { describe, expect, it } from 'vitest';
import {
  append_log,
  key_place,
  plural_ru,
  probe_summary,
  read_blocks,
  keys_place_text,
  wizard_place_text,
  answer_note,
  classify_event,
  dedupe_setter,
  for_mode,
  mode_start_summary,
  format_number,
  page_entry,
  recorder_text,
  showcase_to_open,
  size_gb,
  nav_groups,
  wizard_keys,
  wizard_keys_note,
} from './helpers';
import type { ComponentView } from './types';

const NBSP = '\u00a0';

describe('format_number', () => {
  it.each([
    [999.994, undefined, '999.99'],
    [999.996, undefined, '1000'],
    [1234.5, undefined, `1${NBSP}235`],
    [2.5, '%', '2.5 %'],
    [1234.5, 'руб', `1${NBSP}235 руб`],
    [1234.5, '', `1${NBSP}235`],
    [1.005, undefined, '1.01'],
    [0.1 + 0.2, undefined, '0.3'],
    [12, undefined, '12'],
    [0, undefined, '0'],
    [-0.001, undefined, '0'],
    [-1234.4, undefined, `-1${NBSP}234`],
    [1000, 'шт', `1${NBSP}000 шт`],
    [1234567.8, undefined, `1${NBSP}234${NBSP}568`],
  ])('%s with unit %s gives %s', (value, unit, text) => {
    expect(format_number(value, unit)).toBe(text);
  });
});

describe('dedupe_setter', () => {
  it('passes the first value, drops repeats and passes a value again after a different one', () => {
    const got: unknown[] = [];
    const set = dedupe_setter((v: unknown) => got.push(v));
    set({ a: 1, b: [1, 2] });
    set({ a: 1, b: [1, 2] });
    set(null);
    set(null);
    set({ a: 1, b: [1, 2] });
    set([]);
    set([]);
    expect(got).toEqual([{ a: 1, b: [1, 2] }, null, { a: 1, b: [1, 2] }, []]);
  });

  it('keeps a separate memory for each wrapper', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const sa = dedupe_setter((v: unknown) => a.push(v));
    const sb = dedupe_setter((v: unknown) => b.push(v));
    sa(1);
    sb(1);
    sa(1);
    expect(a).toEqual([1]);
    expect(b).toEqual([1]);
  });
});

describe('size_gb', () => {
  it.each([
    [1536, '2 ГБ'],
    [512, '1 ГБ'],
    [511, '0 ГБ'],
    [16384, '16 ГБ'],
  ])('%s MB is %s', (mb, text) => expect(size_gb(mb)).toBe(text));
});

describe('page_entry', () => {
  it.each([
    ['', { kind: 'main' }],
    ['?x=1', { kind: 'main' }],
    ['?dashboard=1', { kind: 'wall' }],
    ['?dashboard', { kind: 'wall' }],
    ['?dashboard=1&pages=', { kind: 'wall' }],
    ['?dashboard=1&pages=,,', { kind: 'wall' }],
    ['?dashboard=1&pages=a,b', { kind: 'pages', pages: ['a', 'b'] }],
    ['?dashboard=1&pages=%D0%B2%D1%8B%D1%80%D1%83%D1%87%D0%BA%D0%B0', { kind: 'pages', pages: ['выручка'] }],
    ['?dashboard=1&pages=a%2Cb,c%25d', { kind: 'pages', pages: ['a,b', 'c%d'] }],
    ['?dashboard=1&pages=ok,%E0%A4%A,,x', { kind: 'pages', pages: ['ok', '%E0%A4%A', 'x'] }],
    ['?pages=a&dashboard=0', { kind: 'pages', pages: ['a'] }],
  ])('%s', (search, entry) => expect(page_entry(search)).toEqual(entry));
});

describe('recorder_text', () => {
  it.each([
    [null, 'выключено'],
    [{ state: 'off' }, 'выключено'],
    [{ state: 'watching' }, 'жду начала встречи'],
    [{ state: 'recording', seconds: 59.5 }, 'идёт запись — 60 с'],
    [{ state: 'recording', seconds: 0.4 }, 'идёт запись — 0 с'],
    [{ state: 'broken', reason: 'нет микрофона' }, 'нет микрофона'],
  ])('%j', (status, text) => expect(recorder_text(status)).toBe(text));
});

describe('for_mode', () => {
  const row = (id: string, modes?: ComponentView['modes']): ComponentView => ({
    id,
    name: id,
    kind: 'service',
    status: { state: 'stopped' },
    modes,
  });
  const rows = [row('all', []), row('solo', ['standalone']), row('node', ['node', 'standalone']), row('none')];

  it('keeps rows for every mode and rows naming the mode; all rows when no mode is known', () => {
    expect(for_mode(rows, 'node').map((r) => r.id)).toEqual(['all', 'node', 'none']);
    expect(for_mode(rows, 'recorder').map((r) => r.id)).toEqual(['all', 'none']);
    expect(for_mode(rows, null).map((r) => r.id)).toEqual(['all', 'solo', 'node', 'none']);
  });
});

describe('answer_note', () => {
  const base = { model: 'm1', reason: 'коротко', took_ms: 1234, cost: 0, billed_as: 'm1' };
  it.each([
    [base, 'm1 · коротко · 1.2 с · бесплатно'],
    [{ ...base, cost: 0.01234 }, 'm1 · коротко · 1.2 с · 0.0123 $'],
    [{ ...base, billed_as: 'm2' }, 'm1 · коротко · 1.2 с · бесплатно · посчитано по m2'],
    [{ ...base, model: 'мозг на маке', reason: 'ответил мак', billed_as: 'link' }, 'мозг на маке · ответил мак · 1.2 с · счёт на маке'],
    [{ ...base, model: 'панель', billed_as: 'panel' }, 'панель · коротко · 1.2 с · бесплатно'],
    // Halves go up as written in decimals, not as the nearest binary fraction happens to fall.
    [{ ...base, took_ms: 1150, cost: 0.00125 }, 'm1 · коротко · 1.2 с · 0.0013 $'],
    [{ ...base, took_ms: 0, cost: 0.0027 }, 'm1 · коротко · 0.0 с · 0.0027 $'],
  ])('%j', (r, text) => expect(answer_note(r)).toBe(text));
});

describe('classify_event', () => {
  const line = { stream: 'stdout', text: 'hi', at_ms: 1 };
  it.each([
    ['korvane://ask', { kind: 'ask' }],
    ['Google подключён: календарь можно менять', { kind: 'notice', text: 'Google подключён: календарь можно менять' }],
    [{ type: 'status', id: 'gw', status: { state: 'running' } }, { kind: 'status', id: 'gw', status: { state: 'running' } }],
    [{ type: 'log', id: 'gw', line }, { kind: 'log', id: 'gw', line }],
    [{ type: 'log', line }, { kind: 'ignored' }],
    [
      { type: 'google_login', ok: false, text: 'вход в Google не завершён: Google вернул отказ', consent: 'http://x/auth?state=2' },
      { kind: 'sign_in', ok: false, text: 'вход в Google не завершён: Google вернул отказ', consent: 'http://x/auth?state=2' },
    ],
    [
      { type: 'google_login', ok: true, text: 'Google подключён: календарь можно менять', consent: null },
      { kind: 'sign_in', ok: true, text: 'Google подключён: календарь можно менять', consent: null },
    ],
    [{ type: 'google_login', ok: false }, { kind: 'ignored' }],
    [42, { kind: 'ignored' }],
    [null, { kind: 'ignored' }],
  ])('%j', (payload, ev) => expect(classify_event(payload)).toEqual(ev));
});

describe('append_log', () => {
  it('creates the list of an unknown id and keeps the last 500 lines', () => {
    const l = (n: number) => ({ stream: 'stdout', text: String(n), at_ms: n });
    let logs = append_log({ other: [l(0)] }, 'gw', l(1));
    expect(logs).toEqual({ other: [l(0)], gw: [l(1)] });
    for (let i = 2; i <= 501; i++) logs = append_log(logs, 'gw', l(i));
    expect(logs.gw.length).toBe(500);
    expect(logs.gw[0].text).toBe('2');
    expect(logs.gw[499].text).toBe('501');
    expect(logs.other).toEqual([l(0)]);
  });
});

describe('showcase_to_open', () => {
  it.each([
    [null, null, null],
    [{ pages: [], at: 5 }, null, null],
    [{ pages: ['a'], at: 5 }, null, ['a']],
    [{ pages: ['a'], at: 5 }, '5', null],
    [{ pages: ['a', 'b'], at: 6 }, '5', ['a', 'b']],
    [{ pages: ['a'], at: 5 }, 'мусор', ['a']],
  ])('%j with %s stored', (sc, stored, pages) => expect(showcase_to_open(sc, stored)).toEqual(pages));
});

describe('where the keys are kept', () => {
  const F = '/tmp/st/secrets.env';
  const row = (present: boolean, in_file: boolean) => ({ present, in_file, file: F });
  it.each([
    ['no answer yet', null, 'unknown'],
    ['the keyring holds every key and answers', [row(true, false), row(false, false)], 'store'],
    // the keyring gives no answer: the unset keys would go to the file, whatever else is set
    ['no keyring, nothing set', [row(false, true), row(false, true)], 'file'],
    ['no keyring, one key in the file', [row(true, true), row(false, true)], 'file'],
    ['the keyring answers, one key left in the file', [row(true, true), row(false, false)], 'some-file'],
    ['an older answer without the fields', [{}, {}], 'store'],
  ] as const)('%s', (_, list, where) => expect(key_place(list as never).where).toBe(where));

  it('names the real file and the store in both places', () => {
    expect(keys_place_text(key_place([row(false, false)]))).toBe(
      'Ключи лежат в хранилище этой машины: системная связка ключей (Secret Service).',
    );
    expect(keys_place_text(key_place([row(false, true)]))).toBe(
      `Системное хранилище ключей (Secret Service) не отвечает — ключи лежат в файле ${F}, который читает только владелец.`,
    );
    expect(keys_place_text(key_place([row(true, true), row(false, false)]))).toBe(
      `Ключи лежат в системной связке ключей (Secret Service), а те, что она не приняла, — в файле ${F}, который читает только владелец.`,
    );
    expect(wizard_place_text(key_place([row(false, false)]))).toBe(
      'Ключи сохраняются в системной связке ключей (Secret Service), а не в файл рядом с программой.',
    );
    expect(wizard_place_text(key_place([row(false, true)]))).toBe(
      `Системное хранилище ключей (Secret Service) не отвечает — ключи сохраняются в файл ${F}, который читает только владелец.`,
    );
    // unread (before the list, or in a tab whose program is gone): no place is claimed
    expect(wizard_place_text(key_place(null))).toBe('');
    expect(keys_place_text(key_place(null))).toBe('');
  });
});

describe('probe_summary', () => {
  const c = (id: string, state: string) => ({ id, name: id.toUpperCase(), kind: 'tool', status: { state } });
  it.each([
    ['nothing changed', [c('a', 'ready')], [c('a', 'ready')], 'проверено, всё на месте'],
    ['no components at all', [], [], 'проверено, всё на месте'],
    ['one installed since', [c('a', 'not-installed'), c('b', 'ready')], [c('a', 'ready'), c('b', 'ready')], 'проверено: A — установлен'],
    ['one appeared, one went', [c('a', 'ready')], [c('b', 'stopped')], 'проверено: B — остановлен, A — убран'],
  ])('%s', (_, before, after, text) => expect(probe_summary(before, after)).toBe(text));

  it('names what the chosen mode lacks, never "всё на месте" over a missing piece', () => {
    const svc = (id: string, state: string, installed = true) => ({ ...c(id, state), kind: 'service', installed });
    expect(probe_summary([], [], 'standalone')).toContain('режиму «Всё на этой машине» не хватает компонентов');
    expect(probe_summary([], [], 'recorder')).toBe('проверено, всё на месте');
    const rows = [svc('a', 'not-installed', false), svc('b', 'running')];
    expect(probe_summary(rows, rows, 'node')).toBe('проверено: режиму «Узел» не хватает: A — не установлен');
    expect(probe_summary([svc('b', 'stopped')], [svc('b', 'failed')], 'node')).toBe(
      'проверено: B — сломан; режиму «Узел» не хватает: B — сломан',
    );
  });

  it('names what the mode needs beyond its components, and only what that mode needs', () => {
    const needs = (o: object) => ({ engine: 'cloud', mac_paired: true, agent_runtime: true, ...o });
    const broken = { ...c('m', 'failed'), kind: 'service', installed: true, modes: ['standalone' as const] };
    const runtime = 'рантайм агента — не установлен (его манифест кладут в папку манифестов, см. «Компоненты»)';
    expect(probe_summary([broken], [broken], 'standalone', needs({ agent_runtime: false }))).toBe(
      `проверено: режиму «Всё на этой машине» не хватает: M — сломан, ${runtime}`,
    );
    // A node's brain is the mac: neither the runtime nor a component of the other mode is named, the mac is.
    expect(probe_summary([broken], [broken], 'node', needs({ agent_runtime: false }))).toBe('проверено, всё на месте');
    expect(probe_summary([], [], 'node', needs({ agent_runtime: false, mac_paired: false }))).toBe(
      'проверено: режиму «Узел» не хватает: мак — не сопряжён (экран «Связь с маком»)',
    );
    expect(probe_summary([], [], 'recorder', needs({ engine: 'none', agent_runtime: false }))).toBe(
      'проверено: режиму «Диктофон» не хватает: расшифровка — нечем: нет ни ключа «OpenAI» на экране «Ключи», ни whisper-cli с моделью в папке среды',
    );
    expect(probe_summary([], [], 'recorder', needs({ engine: 'local', agent_runtime: false, mac_paired: false }))).toBe(
      'проверено, всё на месте',
    );
    expect(probe_summary([], [], 'standalone', needs({}))).toBe('проверено, всё на месте');
  });
});

describe('mode_start_summary', () => {
  const svc = (id: string, state: string) => ({ id, name: id.toUpperCase(), kind: 'service', status: { state } });
  it.each([
    ['nothing to start', [], [], 'Запускать нечего: у режима «Узел» нет ни одного сервиса'],
    ['tools only', [], [{ ...svc('t', 'ready'), kind: 'tool' }], 'Запускать нечего'],
    ['one started', [svc('a', 'stopped')], [svc('a', 'running')], 'Запущено: A.'],
    ['all running already', [svc('a', 'running')], [svc('a', 'running')], 'Всё режима «Узел» уже работает: A.'],
    ['one would not start', [svc('a', 'stopped'), svc('b', 'stopped')], [svc('a', 'starting'), svc('b', 'failed')], 'Запущено: A. Не работает: B — сломан.'],
    ['one would not start, and why', [svc('b', 'stopped')], [{ ...svc('b', 'failed'), why: 'не запускается: файла нет' }], 'Не работает: B — сломан (не запускается: файла нет).'],
  ])('%s', (_, before, after, text) => expect(mode_start_summary(before, after, 'node')).toContain(text));
});

describe('read_blocks', () => {
  const good = { id: '1', kind: 'stat', title: 'выручка', span: 2, sources: ['crm'] };
  it.each([
    [null, []],
    ['', []],
    ['{', []],
    ['{"id":"1"}', []],
    [JSON.stringify([good]), [good]],
    // each bad block is skipped alone; the good one beside it stays
    [JSON.stringify([{ ...good, kind: 'pie' }, good]), [good]],
    [JSON.stringify([{ ...good, span: '2' }, { ...good, sources: [1] }, null, 5, good]), [good]],
    [JSON.stringify([{ ...good, span: 0 }, { ...good, span: 1.5 }]), []],
  ])('%s', (stored, blocks) => {
    expect(read_blocks(stored)).toEqual(blocks);
  });
});

describe('plural_ru', () => {
  it.each([
    [0, 'инструментов'],
    [1, 'инструмент'],
    [2, 'инструмента'],
    [4, 'инструмента'],
    [5, 'инструментов'],
    [11, 'инструментов'],
    [12, 'инструментов'],
    [14, 'инструментов'],
    [21, 'инструмент'],
    [22, 'инструмента'],
    [111, 'инструментов'],
    [112, 'инструментов'],
    [101, 'инструмент'],
  ])('%d', (n, word) => expect(plural_ru(n, 'инструмент', 'инструмента', 'инструментов')).toBe(word));
});

describe('the first-run wizard key rows', () => {
  const names = [
    'ANTHROPIC_API_KEY',
    'OPENAI_API_KEY',
    'TELEGRAM_BOT_TOKEN',
    'GOOGLE_CLIENT_ID',
    'GOOGLE_REFRESH_TOKEN',
    'IMAP_PASSWORD',
    'HF_TOKEN',
  ];
  const list = names.map((name) => ({ name, working: name !== 'HF_TOKEN' }));
  it.each([
    ['recorder', ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY']],
    ['node', ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'TELEGRAM_BOT_TOKEN', 'GOOGLE_CLIENT_ID', 'IMAP_PASSWORD']],
    ['standalone', ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'TELEGRAM_BOT_TOKEN', 'GOOGLE_CLIENT_ID', 'IMAP_PASSWORD']],
  ] as const)('for %s leave out the sign-in token and what the mode cannot use', (mode, shown) => {
    expect(wizard_keys(list, mode).map((s) => s.name)).toEqual(shown);
  });
  it('say why the recorder needs no account and where a node keeps its keys', () => {
    expect(wizard_keys_note('recorder')).toContain('аккаунты не нужны');
    expect(wizard_keys_note('node')).toContain('мак');
    expect(wizard_keys_note('standalone')).toContain('вход через Google');
  });
});

describe('the sidebar groups', () => {
  const table = [{ id: 'overview' }, { id: 'agent' }, { id: 'recorder' }, { id: 'link' }, { id: 'keys' }, { id: 'access' }];
  it('set the agent screens apart only on a recorder-only machine, the bot that takes its notes among its own and pairing and jobs as the mac\'s', () => {
    expect(nav_groups([{ id: 'jobs' }, ...table], 'recorder')).toEqual({
      own: [{ id: 'overview' }, { id: 'recorder' }, { id: 'keys' }, { id: 'access' }],
      mac: [{ id: 'link' }, { id: 'jobs' }],
      agent: [{ id: 'agent' }],
    });
    for (const mode of ['node', 'standalone', null] as const)
      expect(nav_groups(table, mode)).toEqual({ own: table, mac: [], agent: [] });
  });
});
