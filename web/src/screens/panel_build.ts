// A panel being built outlives the screen it was started on: the build, its time so far and its outcome live
// here, outside every screen, so leaving the dashboards and coming back shows the same build or what it ended with.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { error_text } from '../helpers';

/** The board's «Построить» (a panel from an address) and the constructor's (a panel from a phrase). */
export type BuildKind = 'add' | 'block';

export interface PanelBuild {
  id: number;
  kind: BuildKind;
  started: number;
  done: boolean;
  ok?: boolean;
  cancelled?: boolean;
  /** the answer of a build that worked */
  value?: unknown;
  /** what the build ended with, as the message line shows it */
  text?: string | null;
  /** the ended build was on a screen the user saw */
  shown?: boolean;
}

export const CANCELLED_TEXT = 'Построение отменено — панель не сохранена.';

let builds: Record<BuildKind, PanelBuild | null> = { add: null, block: null };
let next_id = 0;
const listeners = new Set<() => void>();

function put(kind: BuildKind, b: PanelBuild | null) {
  builds = { ...builds, [kind]: b };
  for (const l of listeners) l();
}

/**
 * Starts a build; `after` runs once it ends by itself (never after a cancel), whether or not its screen is shown,
 * and gives the text its message line keeps (null: none). Returns the build's id.
 */
export function start_build(
  kind: BuildKind,
  call: () => Promise<unknown>,
  after: (ok: boolean, value: unknown) => string | null,
): number {
  const id = ++next_id;
  put(kind, { id, kind, started: Date.now(), done: false });
  const end = (ok: boolean, value: unknown) => {
    const b = builds[kind];
    if (!b || b.id !== id || b.done) return;
    const text = after(ok, value);
    put(kind, { ...b, done: true, ok, value: ok ? value : undefined, text });
  };
  call().then(
    (v) => end(true, v),
    (e) => end(false, error_text(e)),
  );
  return id;
}

/** Stops the build of this kind: its answer, when it comes, goes nowhere, and the backend saves nothing. */
export async function cancel_build(kind: BuildKind) {
  const b = builds[kind];
  if (!b || b.done) return;
  put(kind, { ...b, done: true, ok: false, cancelled: true, text: CANCELLED_TEXT });
  await invoke('panel_build_cancel').catch(() => {});
}

/** A build runs, or one ended and its outcome was not taken in yet. */
export function any_build(): boolean {
  return builds.add !== null || builds.block !== null;
}

/** An ended build's outcome has been drawn on a screen: leaving that screen lets it go. */
export function build_shown(kind: BuildKind, id: number) {
  const b = builds[kind];
  if (b && b.id === id && b.done && !b.shown) builds = { ...builds, [kind]: { ...b, shown: true } };
}

/**
 * A screen that shows builds of this kind goes: an outcome it has shown is let go, one that came while the screen was
 * going (never drawn there) waits for the next showing.
 */
export function build_screen_left(kind: BuildKind) {
  const b = builds[kind];
  if (b && b.done && b.shown) put(kind, null);
}

/** Forgets a build that ended (its outcome was taken in). */
export function clear_build(kind: BuildKind, id: number) {
  if (builds[kind]?.id === id) put(kind, null);
}

/** The build of this kind and its seconds so far, redrawn every second while it runs. */
export function usePanelBuild(kind: BuildKind): { build: PanelBuild | null; seconds: number } {
  const [build, setBuild] = useState(builds[kind]);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const l = () => setBuild(builds[kind]);
    listeners.add(l);
    l();
    return () => {
      listeners.delete(l);
      build_screen_left(kind);
    };
  }, [kind]);
  // After the paint that drew the outcome: an outcome that lands as the screen is being left is not taken for seen.
  useEffect(() => {
    if (build?.done) build_shown(kind, build.id);
  }, [kind, build]);
  const running = !!build && !build.done;
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return { build, seconds: build && running ? Math.max(0, Math.floor((now - build.started) / 1000)) : 0 };
}
