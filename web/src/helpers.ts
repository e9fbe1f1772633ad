// Pure helpers shared by the screens. Nothing here touches the bridge or the DOM.
import type { Block, ComponentStatus, ComponentView, LogLine, Mode, RecorderStatus, Showcase } from './types';

/** Wraps a setter so that a value is passed on only when its JSON text differs from the last one passed. */
export function dedupe_setter<T>(set: (value: T) => void): (value: T) => void {
  let last: string | undefined;
  return (value: T) => {
    const text = JSON.stringify(value) ?? 'undefined';
    if (text === last) return;
    last = text;
    set(value);
  };
}

/** Rounds half upward at the given number of decimals, working on the decimal text to avoid binary drift. */
export function round_half_up(value: number, decimals: number): number {
  if (!Number.isFinite(value)) return value;
  const text = String(value);
  if (text.includes('e')) {
    const f = 10 ** decimals;
    return Math.round(value * f) / f;
  }
  const shifted = Math.round(Number(`${text}e${decimals}`));
  return Number(`${shifted}e-${decimals}`);
}

// Made on the first figure shown: a formatter loads the locale's data, which a screen without figures never needs.
let grouping: Intl.NumberFormat | null = null;

/** Panel figure: whole and grouped from 1000 up, else at most two decimals with a point. */
export function format_number(value: number, unit?: string | null): string {
  let text: string;
  if (Math.abs(value) >= 1000) {
    grouping ??= new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0, useGrouping: true });
    text = grouping.format(round_half_up(value, 0));
  } else {
    const r = round_half_up(value, 2);
    text = String(Object.is(r, -0) ? 0 : r);
  }
  return unit ? `${text} ${unit}` : text;
}

/** Megabytes as whole gigabytes (halves upward) for the first-run wizard. */
export function size_gb(mb: number): string {
  return `${Math.round(mb / 1024)} ГБ`;
}

/** Fixed decimals, as the tiles and the chat notes show money. */
export function fixed(value: number, decimals: number): string {
  return round_half_up(value, decimals).toFixed(decimals);
}

export { page_entry, type PageEntry } from './page_entry';

export const component_status_styles: Record<string, { color: string; label: string }> = {
  'not-installed': { color: 'var(--off)', label: 'не установлен' },
  installing: { color: 'var(--amber)', label: 'ставится' },
  ready: { color: 'var(--accent)', label: 'установлен' },
  stopped: { color: 'var(--gray)', label: 'остановлен' },
  starting: { color: 'var(--amber)', label: 'запускается' },
  running: { color: 'var(--accent)', label: 'работает' },
  unhealthy: { color: 'var(--amber)', label: 'не отвечает' },
  failed: { color: 'var(--red)', label: 'сломан' },
};

/**
 * A component's state in one word on every screen: one that is not installed says so, whatever its last status (a
 * start of a missing program fails, and is still no broken component), except while it is being installed.
 */
export function component_row_style(c: ComponentView): { color: string; label: string } {
  const state = c.status?.state;
  if (c.installed === false && state !== 'installing')
    return { color: state === 'failed' ? 'var(--red)' : status_style('not-installed').color, label: status_style('not-installed').label };
  return status_style(state);
}

/** The short names of the modes, as the top bar's messages say them. */
export const mode_short: Record<Mode, string> = {
  recorder: 'Диктофон',
  node: 'Узел',
  standalone: 'Всё на этой машине',
};

const lacking_states = new Set(['not-installed', 'failed', 'unhealthy']);

/** What a mode needs beyond its components, as `mode_needs` answers (the fields read here). */
export interface NeedsSeen {
  engine: string;
  mac_paired: boolean;
  agent_runtime: boolean;
}

/**
 * What the chosen mode lacks: each of its components not installed or broken, by name and state, and what it needs
 * beyond them — the agent runtime where the brain runs here, the paired mac for a node (its brain is the mac), an
 * engine to transcribe with for the recorder. With no component and no runtime a machine that thinks here hears
 * where components come from. Empty when nothing is missing.
 */
export function mode_lacks(rows: readonly ComponentView[], mode: Mode | null | undefined, needs?: NeedsSeen | null): string {
  if (!mode) return '';
  const mine = for_mode([...rows], mode);
  if (mode === 'standalone' && mine.length === 0 && !needs?.agent_runtime) {
    return `режиму «${mode_short[mode]}» не хватает компонентов: их манифестов нет, рантайма агента тоже — агенту, задачам и конструктору панелей нечем работать; откуда берутся компоненты, сказано на вкладке «Компоненты»`;
  }
  const missing = mine.filter((c) => c.installed === false || lacking_states.has(c.status?.state ?? ''));
  const names = missing.map((c) => `${c.name} — ${component_row_style(c).label}`);
  if (needs) {
    if (mode === 'standalone' && !needs.agent_runtime)
      names.push('рантайм агента — не установлен (его манифест кладут в папку манифестов, см. «Компоненты»)');
    if (mode === 'node' && !needs.mac_paired) names.push('мак — не сопряжён (экран «Связь с маком»)');
    if (mode === 'recorder' && needs.engine === 'none')
      names.push('расшифровка — нечем: нет ни ключа «OpenAI» на экране «Ключи», ни whisper-cli с моделью в папке среды');
  }
  if (names.length === 0) return '';
  return `режиму «${mode_short[mode]}» не хватает: ${names.join(', ')}`;
}

/**
 * What the top bar's «Проверить» found: each row whose state changed, appeared or went, and what the chosen mode
 * still lacks; "всё на месте" only when nothing changed and nothing is missing.
 */
export function probe_summary(
  before: readonly ComponentView[],
  after: readonly ComponentView[],
  mode?: Mode | null,
  needs?: NeedsSeen | null,
): string {
  const changes: string[] = [];
  const old = new Map(before.map((c) => [c.id, c]));
  for (const c of after) {
    const was = old.get(c.id);
    if (!was) changes.push(`${c.name} — ${component_row_style(c).label || 'появился'}`);
    else if (component_row_style(was).label !== component_row_style(c).label)
      changes.push(`${c.name} — ${component_row_style(c).label}`);
    old.delete(c.id);
  }
  for (const c of old.values()) changes.push(`${c.name} — убран`);
  const lacks = mode_lacks(after, mode, needs);
  if (changes.length === 0) return lacks ? `проверено: ${lacks}` : 'проверено, всё на месте';
  return `проверено: ${changes.join(', ')}${lacks ? `; ${lacks}` : ''}`;
}

const live_states = new Set(['running', 'starting']);

/** What «Запустить режим» did: the services it started, that all were running already, or that there is none. */
export function mode_start_summary(
  before: readonly ComponentView[],
  after: readonly ComponentView[],
  mode: Mode | null | undefined,
): string {
  const services = for_mode([...after], mode).filter((c) => c.kind === 'service');
  const name = mode ? `режима «${mode_short[mode]}»` : 'режима';
  if (services.length === 0)
    return `Запускать нечего: у ${name} нет ни одного сервиса — компоненты появляются из манифестов, о них на вкладке «Компоненты».`;
  const was = new Map(before.map((c) => [c.id, c.status?.state]));
  const started = services.filter((c) => live_states.has(c.status?.state ?? '') && !live_states.has(was.get(c.id) ?? ''));
  const stillDown = services.filter((c) => !live_states.has(c.status?.state ?? ''));
  if (started.length === 0 && stillDown.length === 0) return `Всё ${name} уже работает: ${services.map((c) => c.name).join(', ')}.`;
  const parts: string[] = [];
  if (started.length > 0) parts.push(`Запущено: ${started.map((c) => c.name).join(', ')}.`);
  if (stillDown.length > 0)
    parts.push(
      `Не работает: ${stillDown
        .map((c) => `${c.name} — ${component_row_style(c).label}${c.why && c.installed !== false ? ` (${c.why})` : ''}`)
        .join(', ')}.`,
    );
  return parts.join(' ');
}

/**
 * Where the brain is while no mac is paired: it runs here only on a machine that does everything itself, and only
 * once it answers (`brainReady`).
 */
export function unpaired_brain_text(mode: Mode | null, brainReady: boolean | null = null): string {
  if (mode === 'node') return 'мак не сопряжён — мозга у этой машины пока нет';
  if (mode === 'recorder') return 'мак не сопряжён — диктофону мозг не нужен';
  return brainReady === true ? 'мозг работает на этой машине' : 'мак не сопряжён, а мозг этой машины не запущен';
}

export function status_style(state: string | undefined): { color: string; label: string } {
  return (state && component_status_styles[state]) || { color: 'var(--off)', label: state ?? '' };
}

/** The components a mode needs: those whose modes list is empty or names the mode; all when no mode is known. */
export function for_mode(rows: ComponentView[], mode: Mode | null | undefined): ComponentView[] {
  if (!mode) return rows;
  return rows.filter((c) => !c.modes || c.modes.length === 0 || c.modes.includes(mode));
}

export function recorder_text(rec: RecorderStatus | null | undefined): string {
  if (!rec) return 'выключено';
  if (rec.state === 'recording') return `идёт запись — ${Math.round(rec.seconds ?? 0)} с`;
  if (rec.state === 'watching') return 'жду начала встречи';
  if (rec.state === 'broken') return rec.reason ?? '';
  return 'выключено';
}

/** The text of a rejected call: strings as they are, anything else turned into text. */
export function error_text(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** Local date and time in the ru-RU default form. */
export function ru_datetime(unix_seconds: number): string {
  return new Date(unix_seconds * 1000).toLocaleString('ru-RU');
}

export function ru_date(unix_seconds: number): string {
  return new Date(unix_seconds * 1000).toLocaleDateString('ru-RU');
}

export function ru_time(unix_seconds: number): string {
  return new Date(unix_seconds * 1000).toLocaleTimeString('ru-RU');
}

/** The Russian form of a word for a count: one (1, 21), few (2–4, 22–24) or many (0, 5–20, 25…). */
export function plural_ru(n: number, one: string, few: string, many: string): string {
  const d = Math.abs(n) % 10;
  const dd = Math.abs(n) % 100;
  if (d === 1 && dd !== 11) return one;
  if (d >= 2 && d <= 4 && (dd < 12 || dd > 14)) return few;
  return many;
}

/** Note of an answer in the chat. */
export function answer_note(r: {
  model: string;
  reason: string;
  took_ms: number;
  cost: number;
  billed_as: string;
}): string {
  const seconds = fixed(r.took_ms / 1000, 1);
  // Two markers stand where a model would: an answer of the paired mac (billed there) and a built panel.
  const mac = r.billed_as === 'link';
  const cost = mac ? 'счёт на маке' : r.cost > 0 ? `${fixed(r.cost, 4)} $` : 'бесплатно';
  const billed = mac || r.billed_as === 'panel' || r.billed_as === r.model ? '' : ` · посчитано по ${r.billed_as}`;
  return `${r.model} · ${r.reason} · ${seconds} с · ${cost}${billed}`;
}

/** Browser storage of the two small values the interface keeps; a missing storage reads as nothing stored. */
export function local_get(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function local_set(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* without storage the value lasts only for this page */
  }
}

export const MONITOR_KEY = 'korvane.dashboard.monitor';
export const SHOWCASE_KEY = 'korvane.витрина';
/** The constructor's blocks, kept in the browser so they are still there after a reload. */
export const BLOCKS_KEY = 'korvane.блоки';

const BLOCK_KINDS: readonly string[] = ['chart', 'stat', 'news', 'text'];

/** The blocks kept under BLOCKS_KEY: what is not a list of well-formed blocks is skipped, never shown half. */
export function read_blocks(stored: string | null): Block[] {
  if (stored === null) return [];
  let v: unknown;
  try {
    v = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v.filter((b): b is Block => {
    if (typeof b !== 'object' || b === null) return false;
    const o = b as Record<string, unknown>;
    return (
      typeof o.id === 'string' &&
      typeof o.kind === 'string' &&
      BLOCK_KINDS.includes(o.kind) &&
      typeof o.title === 'string' &&
      typeof o.span === 'number' &&
      Number.isInteger(o.span) &&
      o.span >= 1 &&
      o.span <= 6 &&
      Array.isArray(o.sources) &&
      o.sources.every((x) => typeof x === 'string')
    );
  });
}

export type BackendEvent =
  | { kind: 'ask' }
  | { kind: 'notice'; text: string }
  /** the end of a Google sign-in; `consent` is the fresh sign-in's address after a failure another try can mend */
  | { kind: 'sign_in'; ok: boolean; text: string; consent: string | null }
  | { kind: 'status'; id: string; status: ComponentStatus }
  | { kind: 'log'; id: string; line: LogLine }
  | { kind: 'ignored' };

/** Tells the payloads of "korvane://event" apart by their form. */
export function classify_event(payload: unknown): BackendEvent {
  if (typeof payload === 'string') return payload === 'korvane://ask' ? { kind: 'ask' } : { kind: 'notice', text: payload };
  if (!payload || typeof payload !== 'object') return { kind: 'ignored' };
  const ev = payload as { type?: unknown; id?: unknown; status?: unknown; line?: unknown; ok?: unknown; text?: unknown; consent?: unknown };
  if (ev.type === 'google_login' && typeof ev.text === 'string')
    return { kind: 'sign_in', ok: ev.ok === true, text: ev.text, consent: typeof ev.consent === 'string' ? ev.consent : null };
  if (typeof ev.id !== 'string') return { kind: 'ignored' };
  if (ev.type === 'status') return { kind: 'status', id: ev.id, status: ev.status as ComponentStatus };
  if (ev.line && typeof ev.line === 'object') return { kind: 'log', id: ev.id, line: ev.line as LogLine };
  return { kind: 'ignored' };
}

export const LOG_CAP = 500;

/** Appends one line to a component's log, creating the list when missing and keeping the last 500. */
export function append_log(logs: Record<string, LogLine[]>, id: string, line: LogLine): Record<string, LogLine[]> {
  const list = [...(logs[id] ?? []), line];
  return { ...logs, [id]: list.length > LOG_CAP ? list.slice(list.length - LOG_CAP) : list };
}

/** The pages a showcase answer should open, or null when it is empty or not newer than the one opened last. */
export function showcase_to_open(sc: Showcase | null | undefined, stored: string | null): string[] | null {
  if (!sc || !Array.isArray(sc.pages) || sc.pages.length === 0) return null;
  const seen = Number(stored ?? '0') || 0;
  return sc.at > seen ? sc.pages : null;
}

export interface KeyPlace {
  /** the keyring; the file for every key (the keyring gives no answer); the file for some; not known yet */
  where: 'store' | 'file' | 'some-file' | 'unknown';
  /** secrets.env in the real state folder, as the backend names it */
  file: string | null;
}

/**
 * Where the keys are, from the rows of `secrets_status`: a key that is set says where it was found, one that is
 * not says where a save would put it, so any unset key in the file means the keyring gives no answer.
 */
export function key_place(
  list: readonly { present?: boolean; in_file?: boolean; file?: string }[] | null,
): KeyPlace {
  const file = list?.find((s) => typeof s.file === 'string' && s.file)?.file ?? null;
  if (!list || list.length === 0) return { where: 'unknown', file };
  if (list.some((s) => !s.present && s.in_file)) return { where: 'file', file };
  if (list.every((s) => !s.in_file)) return { where: 'store', file };
  return { where: list.every((s) => s.in_file) ? 'file' : 'some-file', file };
}

const key_file = (file: string | null) =>
  `${file ?? 'secrets.env в папке состояния Korvane'}, который читает только владелец`;

/** The keys screen's line on where the keys are kept on this machine. */
export function keys_place_text({ where, file }: KeyPlace): string {
  if (where === 'file') return `Системное хранилище ключей (Secret Service) не отвечает — ключи лежат в файле ${key_file(file)}.`;
  if (where === 'some-file')
    return `Ключи лежат в системной связке ключей (Secret Service), а те, что она не приняла, — в файле ${key_file(file)}.`;
  // Before the list is read (or when it cannot be, as in a tab left from a start that is over) the place is not known.
  if (where === 'unknown') return '';
  return 'Ключи лежат в хранилище этой машины: системная связка ключей (Secret Service).';
}

/** The wizard's note on where the keys it takes are saved. */
export function wizard_place_text({ where, file }: KeyPlace): string {
  if (where === 'file')
    return `Системное хранилище ключей (Secret Service) не отвечает — ключи сохраняются в файл ${key_file(file)}.`;
  if (where === 'unknown') return '';
  return 'Ключи сохраняются в системной связке ключей (Secret Service), а не в файл рядом с программой.';
}

/** Keys that come from a sign-in, never typed: the first-run wizard does not ask for them. */
const signed_in_keys = new Set(['GOOGLE_REFRESH_TOKEN']);
/** The keys a recorder-only machine can use: meeting summaries, and transcription in the cloud without whisper. */
const recorder_keys = new Set(['ANTHROPIC_API_KEY', 'OPENAI_API_KEY']);

/** The key rows of the first-run wizard's last step for the chosen mode, in the order of the list. */
export function wizard_keys<T extends { name: string; working: boolean }>(list: readonly T[], mode: Mode): T[] {
  return list.filter((s) => s.working && !signed_in_keys.has(s.name) && (mode !== 'recorder' || recorder_keys.has(s.name)));
}

/** What the wizard's key step says of the chosen mode's keys, above the rows. */
export function wizard_keys_note(mode: Mode): string {
  if (mode === 'recorder')
    return 'Диктофону аккаунты не нужны — ключи ниже необязательны. Anthropic или OpenAI пишут краткие итоги встреч, а OpenAI ещё и расшифровывает в облаке, когда на этой машине нет whisper. Ключи агента этому режиму не нужны; если смените режим, их можно задать на вкладке «Ключи».';
  if (mode === 'node')
    return 'В режиме «Узел» думает мак, и ключи провайдеров нужны прежде всего ему. Ключ, введённый здесь, остаётся на этой машине: мак получает ключ, только когда он сопряжён и на связи, — после сопряжения на вкладке «Связь с маком» сохраните ключ ещё раз на вкладке «Ключи».';
  return 'Разрешение Google на календарь не вводится: его даёт вход через Google на вкладке «Источники».';
}

/** What a key check found, in the words the keys screen and the wizard both use. */
export function verdict_text(v: { result: string; detail?: string | null }): string {
  if (v.result === 'ok') return 'Ключ рабочий.';
  const detail = v.detail ?? '';
  if (v.result === 'no-credit') return `Деньги кончились: ${detail}`;
  // No answer from the provider says nothing of the key; an answer it could not read says as little. A provider that
  // stays silent is no missing network: the connection was made or at least tried, and the wait ran out.
  if (v.result === 'unknown') {
    if (/^провайдер не ответил|не ответил вовремя/.test(detail))
      return `Ключ не проверен: ${detail}. Сеть может быть ни при чём: провайдер бывает перегружен или закрыт по стране — тогда нужен прокси на вкладке «Ключи».`;
    const unreached = detail === '' || /^(запрос не прошёл|не создать http-клиент)/.test(detail);
    return unreached ? `сеть недоступна — ключ не проверен: ${detail || 'ответа нет'}` : `Ключ не проверен: ${detail}`;
  }
  return `Ключ не подошёл: ${detail}`;
}

/**
 * The screens of the agent: a recorder-only machine has no agent, so its sidebar sets them apart. «Доступы» is not
 * one of them: its main bot is where a recorder sends its notes.
 */
export const agent_screens = new Set(['dashboards', 'agent', 'jobs', 'worlds', 'sources', 'files', 'link']);

/**
 * The screens a recorder has through a mac: it pairs like a node, and once paired its jobs are run by the mac's
 * brain while the mac is on the link.
 */
export const mac_screens = ['link', 'jobs'];

/** The recorder's sidebar lines over its screens through a mac and over the agent's screens it has not. */
export const MAC_GROUP = 'С маком — после сопряжения задачи выполняет его мозг';
export const AGENT_GROUP = 'Для агента — в режиме «Диктофон» не работают';

/**
 * The sidebar's entries: all of them in one list, or on a recorder-only machine its own first, then those that work
 * through a paired mac, then the agent's.
 */
export function nav_groups<T extends { id: string }>(
  table: readonly T[],
  mode: Mode | null,
): { own: T[]; mac: T[]; agent: T[] } {
  if (mode !== 'recorder') return { own: [...table], mac: [], agent: [] };
  return {
    own: table.filter((n) => !agent_screens.has(n.id)),
    // Pairing first: the jobs go to the mac only once it is paired.
    mac: mac_screens.flatMap((id) => table.filter((n) => n.id === id)),
    agent: table.filter((n) => agent_screens.has(n.id) && !mac_screens.includes(n.id)),
  };
}

/** A span of seconds as the meeting list shows it: seconds under a minute, whole minutes after. */
export function span_text(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return s < 60 ? `${s} с` : `${Math.round(s / 60)} мин`;
}
