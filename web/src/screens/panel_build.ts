// A panel being built outlives the screen it was started on: the build, its time so far, its outcome and the request
// it was made from live here, outside every screen, so leaving the dashboards and coming back shows the same build or
// what it ended with, with the fields as they were typed.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { error_text } from '../helpers';

/** The board's «Построить» (a panel from an address) and the constructor's (a panel from a phrase). */
export type BuildKind = 'add' | 'block';

export interface PanelBuild {
  id: number;
  /** the backend's name for it, which «Отменить» sends: only this build stops, wherever others run */
  key: string;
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
// A build's own ending, kept while its cancel is being answered: a cancel that came too late gives it back.
const own_endings = new Map<number, { ok: boolean; value: unknown }>();
// How each running build takes in its own ending.
const enders = new Map<number, (ok: boolean, value: unknown) => void>();
const listeners = new Set<() => void>();
// Unique across this page's builds and those of the other windows and the paired machine, which share the backend.
const page_tag = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

function put(kind: BuildKind, b: PanelBuild | null) {
  builds = { ...builds, [kind]: b };
  for (const l of listeners) l();
}

/** What the user typed for a build: the board's request (name, address, key header and key, phrase) or the phrase. */
export interface PanelDraft {
  name: string;
  url: string;
  header: string;
  key: string;
  phrase: string;
}
const empty_draft: PanelDraft = { name: '', url: '', header: '', key: '', phrase: '' };
// Kept in memory only (the key among them): a screen switch or a cancel keeps them, a build that worked empties them.
let drafts: Record<BuildKind, PanelDraft> = { add: empty_draft, block: empty_draft };
const draft_listeners = new Set<() => void>();

export function panel_draft(kind: BuildKind): PanelDraft {
  return drafts[kind];
}

export function set_panel_draft(kind: BuildKind, change: Partial<PanelDraft> | null) {
  drafts = { ...drafts, [kind]: change === null ? empty_draft : { ...drafts[kind], ...change } };
  for (const l of draft_listeners) l();
}

/** The request's fields of this kind and their setter; they outlive the screen. */
export function usePanelDraft(kind: BuildKind): [PanelDraft, (change: Partial<PanelDraft>) => void] {
  const [draft, setDraft] = useState(drafts[kind]);
  useEffect(() => {
    const l = () => setDraft(drafts[kind]);
    draft_listeners.add(l);
    l();
    return () => {
      draft_listeners.delete(l);
    };
  }, [kind]);
  return [draft, (change) => set_panel_draft(kind, change)];
}

/**
 * Starts a build; `call` gets the build's key to send with its command; `after` runs once it ends by itself (never
 * after a cancel), whether or not its screen is shown, and gives the text its message line keeps (null: none).
 * Returns the build's id.
 */
export function start_build(
  kind: BuildKind,
  call: (key: string) => Promise<unknown>,
  after: (ok: boolean, value: unknown) => string | null,
): number {
  const id = ++next_id;
  const key = `${page_tag}-${id}`;
  put(kind, { id, key, kind, started: Date.now(), done: false });
  const end = (ok: boolean, value: unknown) => {
    const b = builds[kind];
    if (b && b.id === id && b.cancelled && enders.has(id)) own_endings.set(id, { ok, value });
    if (!b || b.id !== id || b.done) return;
    enders.delete(id);
    const text = after(ok, value);
    put(kind, { ...b, done: true, ok, value: ok ? value : undefined, text });
  };
  enders.set(id, end);
  call(key).then(
    (v) => end(true, v),
    (e) => end(false, error_text(e)),
  );
  return id;
}

/**
 * Stops the build of this kind, and no other: its answer, when it comes, goes nowhere, and the backend saves nothing.
 * Its fields stay for a retry. The backend says whether it stopped the build: when it did not (the build had ended or
 * was saving), the build's own outcome is shown, not a cancel that did not happen.
 */
export async function cancel_build(kind: BuildKind) {
  const b = builds[kind];
  if (!b || b.done) return;
  put(kind, { ...b, done: true, ok: false, cancelled: true, text: CANCELLED_TEXT });
  const stopped = await invoke<boolean>('panel_build_cancel', { build: b.key }).catch(() => false);
  const now = builds[kind];
  if (stopped === true || !now || now.id !== b.id) {
    own_endings.delete(b.id);
    enders.delete(b.id);
    return;
  }
  // Not stopped: back to running, or to what it ended with meanwhile.
  put(kind, { ...now, done: false, ok: undefined, cancelled: false, text: undefined });
  const ended = own_endings.get(b.id);
  own_endings.delete(b.id);
  if (ended) enders.get(b.id)?.(ended.ok, ended.value);
}

/** The build of this kind as it stands now, or null. */
export function current_build(kind: BuildKind): PanelBuild | null {
  return builds[kind];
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
