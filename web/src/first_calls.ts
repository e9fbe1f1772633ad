// The calls of the interface's first screen, sent as the page starts: the small entry script asks for them while
// the interface's own script (the framework and the frame) is still being fetched and compiled, so its first
// render finds their answers in, not one round trip after it has run.
import { invoke } from './bridge';

const started = new Map<string, Promise<unknown>>();

/** An early call's outcome once it is in. */
export type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };
const settled = new Map<string, Settled<unknown>>();
let generation = 0;

// What the main window's first screen reads at once: the settings and the recorder decide which screen and how it
// looks; the rest fills the overview and the frame's notices. `jobs_runner` says from the trust list alone whether a
// mac is paired: the link's own state may wait seconds for the secret store, and a machine with no pairing has
// nothing to check.
export const FIRST_CALLS = [
  'get_config',
  'recorder_status',
  'components',
  'load_error',
  'safe_mode',
  'meetings_folder',
  'link_state',
  'jobs_list',
  'jobs_runner',
  'brain_ready',
  'brain_spending',
] as const;

/** Sends the first screen's calls now; their answers wait for `first_call`. */
export function send_first_calls(): void {
  for (const cmd of FIRST_CALLS) {
    if (started.has(cmd)) continue;
    // The first time, the answer asked for in the socket's address (see main.tsx).
    const p = invoke(cmd, {}, { early: true });
    // An answer to calls since forgotten is not kept.
    const asked = generation;
    const current = () => asked === generation;
    // An answer nobody takes (a screen that never asks) is no unhandled rejection.
    p.then(
      (value) => {
        if (!current()) return;
        settled.set(cmd, { ok: true, value });
        if (cmd === 'get_config') performance.mark('korvane:state');
      },
      (error: unknown) => current() && settled.set(cmd, { ok: false, error }),
    );
    started.set(cmd, p);
  }
}

/** Drops the answers of the start's calls, taken or not: what they said is out of date (the wizard saved the settings). */
export function forget_first_calls(): void {
  generation += 1;
  started.clear();
  settled.clear();
}

/** The answer to a call sent at the start, taken once; any later call (and one never sent early) goes out anew. */
export function first_call<T>(cmd: string): Promise<T> {
  const p = started.get(cmd);
  if (!p) return invoke<T>(cmd);
  started.delete(cmd);
  return p as Promise<T>;
}

/** The early call's answer without taking it, or none when it was not sent early. */
export function peek_first_call<T>(cmd: string): Promise<T> | undefined {
  return started.get(cmd) as Promise<T> | undefined;
}

/** The early call's outcome when it is in already: what the first render is drawn with. */
export function first_answer<T>(cmd: string): Settled<T> | undefined {
  return settled.get(cmd) as Settled<T> | undefined;
}

/** How long the first screen waits for the settings: without them it cannot tell the wizard from the frame. */
export const SETTINGS_WAIT_MS = 10_000;

/** The settings' wait, shortened by a test through `korvaneSettingsWaitMs` on the page's global object. */
export function settings_wait_ms(): number {
  const set = (globalThis as { korvaneSettingsWaitMs?: unknown }).korvaneSettingsWaitMs;
  return typeof set === 'number' && set > 0 ? set : SETTINGS_WAIT_MS;
}

/** A promise's value, or `late` once `ms` have passed without one. */
async function within<T, L>(p: Promise<T>, ms: number, late: L): Promise<T | L> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([p, new Promise<L>((r) => (timer = setTimeout(() => r(late), ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Settles once the first screen can be drawn as it is: the settings are in and, on a configured machine, the
 * recorder's state too (the overview never shows "выключено" for a moment), that wait bounded by `recorder_ms`.
 * Everything else that is in by then is drawn with it; what comes later fills in. False when the settings' answer
 * did not come within `settings_ms`: the call was taken and never answered, and nothing can be drawn from it.
 */
export async function first_screen_ready(recorder_ms = 1500, settings_ms = settings_wait_ms()): Promise<boolean> {
  const config = started.get('get_config');
  if (!config) return true;
  const late = Symbol('late');
  let configured = true;
  try {
    const c = await within(config, settings_ms, late);
    if (c === late) return false;
    configured = (c as { configured?: unknown } | null)?.configured === true;
  } catch {
    /* unreadable settings open the frame, as when they say configured */
  }
  // The recorder's state and whether a mac is paired, both within the one bound: the overview's tiles of them are
  // drawn as they are, never as "not known yet" for a moment.
  const waits = ['recorder_status', 'jobs_runner'].map((cmd) => started.get(cmd)).filter((p) => p !== undefined);
  if (!configured || waits.length === 0) return true;
  await within(Promise.all(waits.map((p) => p.catch(() => {}))), recorder_ms, null);
  return true;
}
