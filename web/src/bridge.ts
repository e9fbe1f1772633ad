// The page's only way to the backend: one WebSocket to the application's command bridge.
// Calls go out as {id, cmd, args} and come back as {id, ok, value | error}; events arrive as {event, payload}.

export type EventHandler = (message: { event: string; payload: unknown }) => void;

interface Waiting {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
  cmd: string;
  timer?: ReturnType<typeof setTimeout>;
  sent: boolean;
  text: string;
  // Asked for with the socket's opening: the call rides in its address (see `early`), then counts as sent once open.
  early: boolean;
  inAddress: boolean;
}

interface SocketLike {
  readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface BridgeOptions {
  url: string;
  socket?: (url: string) => SocketLike;
  /** How long a call may wait for a connection before it is given up. */
  waitMs?: number;
  backoffMs?: number;
  maxBackoffMs?: number;
  /**
   * Commands without arguments asked for at once: they go in the socket's address, and the program answers them
   * as soon as the socket is open, rather than one round trip after the page sees it open. `invoke(cmd, {},
   * { early: true })` takes such a call's answer, once.
   */
  early?: readonly string[];
}

/** The command names that may ride in a socket's address. */
const ADDRESS_CMD = /^[a-z0-9_]{1,64}$/;

const OPEN = 1;
// As many as the program takes from one address.
const MAX_ADDRESS_CALLS = 32;

export class Bridge {
  private ws: SocketLike | null = null;
  private nextId = 1;
  private waiting = new Map<number, Waiting>();
  private handlers = new Map<string, Set<EventHandler>>();
  private backoff: number;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private opened = false;
  private lost = false;
  private lostHandlers = new Set<(lost: boolean) => void>();
  private readonly opts: Required<BridgeOptions>;
  private early = new Map<string, Promise<unknown>>();

  constructor(opts: BridgeOptions) {
    this.opts = {
      socket: (url) => new WebSocket(url) as unknown as SocketLike,
      waitMs: 15000,
      backoffMs: 250,
      maxBackoffMs: 5000,
      early: [],
      ...opts,
    };
    this.backoff = this.opts.backoffMs;
    for (const cmd of this.opts.early) {
      if (!ADDRESS_CMD.test(cmd) || this.early.has(cmd)) continue;
      const p = this.call(cmd, {}, true);
      // An early answer nobody takes is no unhandled rejection.
      p.catch(() => {});
      this.early.set(cmd, p);
    }
    this.connect();
  }

  get connected(): boolean {
    return this.ws !== null && this.ws.readyState === OPEN;
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, opts: { early?: boolean } = {}): Promise<T> {
    if (opts.early && Object.keys(args).length === 0) {
      const p = this.early.get(cmd);
      if (p) {
        this.early.delete(cmd);
        return p as Promise<T>;
      }
    }
    return this.call<T>(cmd, args, false);
  }

  private call<T>(cmd: string, args: Record<string, unknown>, early: boolean): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const id = this.nextId++;
      const w: Waiting = {
        resolve: resolve as (v: unknown) => void,
        reject,
        cmd,
        sent: false,
        text: JSON.stringify({ id, cmd, args }),
        early,
        inAddress: false,
      };
      this.waiting.set(id, w);
      if (this.connected) {
        this.send(w);
      } else {
        w.timer = setTimeout(() => {
          if (this.waiting.get(id) === w && !w.sent) {
            this.waiting.delete(id);
            reject(`нет связи с приложением: запрос «${cmd}» не отправлен`);
          }
        }, this.opts.waitMs);
      }
    });
  }

  /** Subscribes to a backend event; returns the function that ends the subscription. */
  listen(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    if (first) this.invoke('shell:event|listen', { event }).catch(() => {});
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const s = this.handlers.get(event);
      if (!s) return;
      s.delete(handler);
      if (s.size === 0) {
        this.handlers.delete(event);
        this.invoke('shell:event|unlisten', { event }).catch(() => {});
      }
    };
  }

  /**
   * Tells `handler` when the program stops answering (a connection made before cannot be made again: it stopped,
   * or a new start with a new token serves the port) and when it answers again; returns the unsubscribe.
   */
  onLost(handler: (lost: boolean) => void): () => void {
    this.lostHandlers.add(handler);
    if (this.lost) handler(true);
    return () => {
      this.lostHandlers.delete(handler);
    };
  }

  private setLost(lost: boolean): void {
    if (this.lost === lost) return;
    this.lost = lost;
    for (const h of [...this.lostHandlers]) h(lost);
  }

  close(): void {
    this.closed = true;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.ws?.close();
  }

  private send(w: Waiting): void {
    if (w.timer) clearTimeout(w.timer);
    w.sent = true;
    this.ws!.send(w.text);
  }

  private connect(): void {
    if (this.closed) return;
    let ws: SocketLike;
    const carried: Waiting[] = [];
    const items: string[] = [];
    for (const [id, w] of this.waiting) {
      if (!w.early || w.sent || items.length >= MAX_ADDRESS_CALLS) continue;
      carried.push(w);
      items.push(`${id}:${w.cmd}`);
    }
    const url = items.length
      ? `${this.opts.url}${this.opts.url.includes('?') ? '&' : '?'}calls=${encodeURIComponent(items.join(','))}`
      : this.opts.url;
    try {
      ws = this.opts.socket(url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    for (const w of carried) w.inAddress = true;
    let opened = false;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      opened = true;
      if (!this.opened) performance.mark('korvane:bridge-open');
      this.setLost(false);
      this.backoff = this.opts.backoffMs;
      // The server forgets subscriptions with the old connection.
      if (this.opened) {
        for (const event of this.handlers.keys()) {
          this.invoke('shell:event|listen', { event }).catch(() => {});
        }
      }
      this.opened = true;
      for (const w of this.waiting.values()) {
        if (w.sent) continue;
        if (w.inAddress) {
          // The program took it from the address with the handshake.
          if (w.timer) clearTimeout(w.timer);
          w.sent = true;
        } else {
          this.send(w);
        }
      }
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      this.receive(ev.data);
    };
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // One drop of a working connection is not yet lost contact: the reconnect that fails is.
      if (!opened && this.opened) this.setLost(true);
      // A socket that never opened took none of the calls in its address: they ride in the next one's.
      if (!opened) for (const w of this.waiting.values()) w.inAddress = false;
      // Calls already on the wire have lost their answer: say so rather than leave them hanging.
      for (const [id, w] of this.waiting) {
        if (!w.sent) continue;
        this.waiting.delete(id);
        w.reject(`связь с приложением прервалась, ответ на «${w.cmd}» потерян`);
      }
      for (const [id, w] of this.waiting) {
        if (w.timer) continue;
        w.timer = setTimeout(() => {
          if (this.waiting.get(id) === w && !w.sent) {
            this.waiting.delete(id);
            w.reject(`нет связи с приложением: запрос «${w.cmd}» не отправлен`);
          }
        }, this.opts.waitMs);
      }
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.closed || this.reconnectTimer) return;
    const delay = this.backoff;
    this.backoff = Math.min(this.backoff * 2, this.opts.maxBackoffMs);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      const set = this.handlers.get(msg.event);
      if (!set) return;
      for (const h of [...set]) {
        try {
          h({ event: msg.event, payload: msg.payload });
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    if (typeof msg.id !== 'number') return;
    const w = this.waiting.get(msg.id);
    if (!w) return;
    this.waiting.delete(msg.id);
    if (msg.ok === true) w.resolve(msg.value === undefined ? null : msg.value);
    else w.reject(typeof msg.error === 'string' ? msg.error : JSON.stringify(msg.error ?? 'ошибка без текста'));
  }
}

export interface Credentials {
  token: string;
  label: string;
}

const TOKEN_KEY = 'korvane.bridge.token';

/**
 * Token and window label: injected by the native window, else from the address fragment (then kept in the
 * tab's session storage so a reload works, and removed from the visible address). A native window's token is its
 * own, and the program takes the window's rights from it: the label the socket's address carries only names, for a
 * tab opened with the start's token, where events for it go.
 */
export function read_credentials(win: Window = window): Credentials {
  const injected = (win as unknown as { __KORVANE__?: Partial<Credentials> }).__KORVANE__;
  const dashboard = new URLSearchParams(win.location.search).has('dashboard');
  const fallbackLabel = dashboard ? 'dashboard' : 'main';
  if (injected && typeof injected.token === 'string' && injected.token) {
    return { token: injected.token, label: injected.label || fallbackLabel };
  }
  let token = '';
  const hash = win.location.hash.startsWith('#') ? win.location.hash.slice(1) : win.location.hash;
  const fromHash = new URLSearchParams(hash).get('token');
  if (fromHash) {
    token = fromHash;
    try {
      win.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      /* storage may be unavailable; the token then lives only in this page */
    }
    try {
      win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search);
    } catch {
      /* leaving the fragment in place is harmless */
    }
  } else {
    try {
      token = win.sessionStorage.getItem(TOKEN_KEY) ?? '';
    } catch {
      token = '';
    }
  }
  return { token, label: fallbackLabel };
}

export function bridge_url(loc: Location, c: Credentials): string {
  const proto = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${loc.host}/bridge?token=${encodeURIComponent(c.token)}&label=${encodeURIComponent(c.label)}`;
}

let shared: Bridge | null = null;

function bridge(): Bridge {
  if (!shared) shared = new Bridge({ url: bridge_url(window.location, read_credentials()) });
  return shared;
}

/**
 * Opens the socket now, so the first calls of the interface find it open or opening; `early` are asked for in its
 * address (see `BridgeOptions.early`).
 */
export function open_bridge(early: readonly string[] = []): void {
  if (!shared) shared = new Bridge({ url: bridge_url(window.location, read_credentials()), early });
}

/** Replaces the shared bridge (tests). */
export function use_bridge(b: Bridge | null): void {
  shared = b;
}

export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  opts: { early?: boolean } = {},
): Promise<T> {
  return bridge().invoke<T>(cmd, args, opts);
}

export function on_lost(handler: (lost: boolean) => void): () => void {
  return bridge().onLost(handler);
}

export function listen(event: string, handler: EventHandler): () => void {
  return bridge().listen(event, handler);
}

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
}

export const dialog = {
  open(opts: OpenOptions): Promise<string | string[] | null> {
    return invoke<string | string[] | null>('shell:dialog|open', {
      directory: opts.directory ?? false,
      multiple: opts.multiple ?? false,
      ...(opts.title !== undefined ? { title: opts.title } : {}),
      ...(opts.filters !== undefined ? { filters: opts.filters } : {}),
    });
  },
  message(message: string, title?: string, kind?: string): Promise<unknown> {
    return invoke('shell:dialog|message', { message, ...(title ? { title } : {}), ...(kind ? { kind } : {}) });
  },
};

export const opener = {
  open_url: (url: string) => invoke<null>('shell:opener|open_url', { url }),
  open_path: (path: string) => invoke<null>('shell:opener|open_path', { path }),
  reveal_item_in_dir: (path: string) => invoke<null>('shell:opener|reveal_item_in_dir', { path }),
};
