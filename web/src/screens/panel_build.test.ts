import { describe, expect, it } from 'vitest';
import { afterEach, vi } from 'vitest';
import * as bridge from '../bridge';
import { CANCELLED_TEXT, any_build, build_screen_left, build_shown, cancel_build, clear_build, current_build, panel_draft, set_panel_draft, start_build } from './panel_build';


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
      return true as never;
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

describe('a cancel says what happened', () => {
  afterEach(() => vi.restoreAllMocks());

  it('shows the build\'s own outcome when the backend stopped nothing (the build had ended or was saving)', async () => {
    let answer_cancel!: (stopped: boolean) => void;
    vi.spyOn(bridge, 'invoke').mockImplementation(() => new Promise((r) => (answer_cancel = r as (v: boolean) => void)) as never);
    const b = held_build('add');
    const cancel = cancel_build('add');
    // The build saved its panel while the cancel was on its way.
    await b.answer(true, ['panel-1']);
    answer_cancel(false);
    await cancel;
    expect(current_build('add')).toMatchObject({ id: b.id, done: true, ok: true, cancelled: false, value: ['panel-1'] });
    clear_build('add', b.id);
  });

  it('keeps a build that has not ended running when its cancel stopped nothing, and ends it by its own answer', async () => {
    vi.spyOn(bridge, 'invoke').mockResolvedValue(false as never);
    const b = held_build('block');
    await cancel_build('block');
    expect(current_build('block')).toMatchObject({ id: b.id, done: false, cancelled: false });
    await b.answer(false, 'мозг не ответил');
    expect(current_build('block')).toMatchObject({ id: b.id, done: true, ok: false, text: 'мозг не ответил' });
    clear_build('block', b.id);
  });

  it('says the build was cancelled when the backend stopped it, and takes no answer after', async () => {
    vi.spyOn(bridge, 'invoke').mockResolvedValue(true as never);
    const b = held_build('add');
    await cancel_build('add');
    await b.answer(false, 'построение отменено — панель не сохранена');
    expect(current_build('add')).toMatchObject({ id: b.id, done: true, cancelled: true, text: CANCELLED_TEXT });
    clear_build('add', b.id);
  });
});
