import { describe, expect, it } from 'vitest';
import { any_build, build_screen_left, build_shown, start_build } from './panel_build';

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
