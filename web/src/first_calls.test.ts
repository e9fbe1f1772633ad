import { describe, expect, it, vi } from 'vitest';

// Each call answers when the test says, with what it says.
const pending: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
vi.mock('./bridge', () => ({
  invoke: (cmd: string) =>
    new Promise((resolve, reject) => {
      pending.push({ cmd, resolve, reject });
    }),
}));

const { FIRST_CALLS, first_answer, first_call, first_screen_ready, forget_first_calls, send_first_calls } =
  await import('./first_calls');

const answer = (cmd: string, value: unknown) => {
  const i = pending.findIndex((p) => p.cmd === cmd);
  expect(i).toBeGreaterThanOrEqual(0);
  pending.splice(i, 1)[0].resolve(value);
};

describe('the first screen calls', () => {
  it('are asked anew after the wizard, and an answer to the calls before it is never taken for the new one', async () => {
    send_first_calls();
    expect(pending.map((p) => p.cmd)).toEqual([...FIRST_CALLS]);
    answer('get_config', { configured: false, mode: null });
    await first_screen_ready();
    expect(first_answer('get_config')).toEqual({ ok: true, value: { configured: false, mode: null } });

    // The wizard saved the settings: what was asked before it is out of date.
    forget_first_calls();
    expect(first_answer('get_config')).toBeUndefined();
    const before = pending.splice(0);
    send_first_calls();
    expect(pending.map((p) => p.cmd)).toEqual([...FIRST_CALLS]);
    // A slow answer to the old components call arrives after the new calls went out.
    before.find((p) => p.cmd === 'components')!.resolve([{ id: 'old' }]);
    answer('get_config', { configured: true, mode: 'recorder' });
    const ready = first_screen_ready(50);
    answer('recorder_status', { recording: false });
    await ready;
    await Promise.resolve();
    expect(first_answer('get_config')).toEqual({ ok: true, value: { configured: true, mode: 'recorder' } });
    expect(first_answer('components')).toBeUndefined();
    answer('components', [{ id: 'new' }]);
    await expect(first_call('components')).resolves.toEqual([{ id: 'new' }]);
  });

  it('give up on settings that never come, and are ready once a new round answers', async () => {
    forget_first_calls();
    pending.splice(0);
    send_first_calls();
    // The settings' call is taken and never answered: the wait ends, saying so.
    await expect(first_screen_ready(50, 30)).resolves.toBe(false);
    forget_first_calls();
    pending.splice(0);
    send_first_calls();
    answer('get_config', { configured: false, mode: null });
    await expect(first_screen_ready(50, 30)).resolves.toBe(true);
  });

  it('wait, within the recorder\'s bound, for whether a mac is paired too, so the link is drawn as it is', async () => {
    forget_first_calls();
    pending.splice(0);
    send_first_calls();
    answer('get_config', { configured: true, mode: 'standalone' });
    let ready = false;
    const waiting = first_screen_ready(5000).then(() => (ready = true));
    answer('recorder_status', { recording: false });
    await new Promise((r) => setTimeout(r, 20));
    expect(ready).toBe(false);
    answer('jobs_runner', { local_model: null, paired: false });
    await waiting;
    expect(first_answer('jobs_runner')).toEqual({ ok: true, value: { local_model: null, paired: false } });
    // An answer that never comes holds the first screen no longer than the bound.
    forget_first_calls();
    pending.splice(0);
    send_first_calls();
    answer('get_config', { configured: true, mode: 'standalone' });
    answer('recorder_status', { recording: false });
    await expect(first_screen_ready(30)).resolves.toBe(true);
  });
});
