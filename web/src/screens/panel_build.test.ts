import { describe, expect, it } from 'vitest';
import { afterEach, vi } from 'vitest';
import * as bridge from '../bridge';
import { any_build, build_screen_left, build_shown, cancel_build, panel_draft, set_panel_draft, start_build } from './panel_build';

// A build whose answer the test gives when it likes.
function held_build(kind: 'add' | 'block') {
  let answer!: (ok: boolean, v: unknown) => void;
  const id = start_build(
    kind,
    () => new Promise((resolve, reject) => (answer = (ok, v) => (ok ? resolve(v) : reject(v)))),
    (ok, v) => (ok ? null : String(v)),
  );
  return { id, answer: async (ok: boolean, v: unknown) => (answer(ok, v), await new Promise((r) => setTimeout(r, 0))) };
}

describe('a panel build outlives its screen', () => {
  it('keeps an outcome that came while its screen was going, until a screen has drawn it', async () => {
    const b = held_build('add');
    build_screen_left('add');
    expect(any_build()).toBe(true);
    await b.answer(false, 'источник не ответил: источник ответил 500');
    // The screen went before it drew the outcome: the next showing has it.
    build_screen_left('add');
    expect(any_build()).toBe(true);
    build_shown('add', b.id);
    build_screen_left('add');
    expect(any_build()).toBe(false);
  });

  it('takes an older build drawn for the running one in no case', async () => {
    const old = held_build('block');
    await old.answer(false, 'мозг не ответил');
    const now = held_build('block');
    build_shown('block', old.id);
    build_screen_left('block');
    expect(any_build()).toBe(true);
    await now.answer(true, []);
    build_shown('block', old.id);
    build_screen_left('block');
    expect(any_build()).toBe(true);
    build_shown('block', now.id);
    build_screen_left('block');
    expect(any_build()).toBe(false);
  });
});

describe('a cancel names its build', () => {
  afterEach(() => vi.restoreAllMocks());

  it('sends the key the build was started with, a key of its own for each build, and keeps the fields', async () => {
    const sent: unknown[] = [];
    vi.spyOn(bridge, 'invoke').mockImplementation(async (cmd: string, args?: unknown) => {
      sent.push([cmd, args]);
      return null as never;
    });
    const keys: string[] = [];
    start_build('add', (key) => (keys.push(key), new Promise(() => {})), () => null);
    start_build('block', (key) => (keys.push(key), new Promise(() => {})), () => null);
    expect(keys[0]).not.toBe(keys[1]);
    set_panel_draft('add', { name: 'Выручка', url: 'http://127.0.0.1:1/s', key: 'секрет', phrase: 'выручка по дням' });
    await cancel_build('add');
    expect(sent).toEqual([['panel_build_cancel', { build: keys[0] }]]);
    expect(panel_draft('add')).toEqual({ name: 'Выручка', url: 'http://127.0.0.1:1/s', header: '', key: 'секрет', phrase: 'выручка по дням' });
    await cancel_build('block');
    expect(sent[1]).toEqual(['panel_build_cancel', { build: keys[1] }]);
    set_panel_draft('add', null);
    expect(panel_draft('add').url).toBe('');
  });
});
