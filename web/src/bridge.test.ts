import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, bridge_url, read_credentials } from './bridge';

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  reply(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
}

function make(opts: { waitMs?: number; early?: string[] } = {}) {
  FakeSocket.all = [];
  const b = new Bridge({ url: 'ws://h/bridge', socket: (u) => new FakeSocket(u), backoffMs: 100, maxBackoffMs: 400, ...opts });
  return { b, sock: () => FakeSocket.all[FakeSocket.all.length - 1] };
}

describe('Bridge lost contact', () => {
  it('is lost once a working connection cannot be made again, and found when one opens', () => {
    vi.useFakeTimers();
    try {
      const { b, sock } = make();
      const seen: boolean[] = [];
      b.onLost((l) => seen.push(l));
      // A first connection that fails is a program still starting, not one that went away.
      sock().drop();
      vi.advanceTimersByTime(100);
      expect(seen).toEqual([]);
      sock().open();
      // One drop alone is not lost contact; the failed reconnect is.
      sock().drop();
      expect(seen).toEqual([]);
      vi.advanceTimersByTime(100);
      sock().drop();
      expect(seen).toEqual([true]);
      vi.advanceTimersByTime(200);
      sock().drop();
      expect(seen).toEqual([true]);
      // A subscriber that comes late hears it at once.
      const late: boolean[] = [];
      b.onLost((l) => late.push(l));
      expect(late).toEqual([true]);
      vi.advanceTimersByTime(400);
      sock().open();
      expect(seen).toEqual([true, false]);
      b.close();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Bridge calls', () => {
  it('sends calls made before the socket opened once it opens, and matches answers by id', async () => {
    const { b, sock } = make();
    const one = b.invoke('get_config');
    const two = b.invoke('set_channel', { channel: 'beta' });
    expect(sock().sent).toEqual([]);
    sock().open();
    expect(sock().sent).toEqual([
      { id: 1, cmd: 'get_config', args: {} },
      { id: 2, cmd: 'set_channel', args: { channel: 'beta' } },
    ]);
    sock().reply({ id: 2, ok: true, value: { channel: 'beta' } });
    sock().reply({ id: 1, ok: false, error: 'нет настроек' });
    await expect(two).resolves.toEqual({ channel: 'beta' });
    await expect(one).rejects.toBe('нет настроек');
  });

  it('resolves a unit answer with null and ignores answers it does not wait for', async () => {
    const { b, sock } = make();
    sock().open();
    const p = b.invoke('stop_all');
    sock().reply({ id: 99, ok: true, value: 1 });
    sock().onmessage?.({ data: 'not json' });
    sock().reply({ id: 1, ok: true });
    await expect(p).resolves.toBeNull();
  });

  it('rejects a call on the wire when the connection drops, and retries connecting with a growing delay', async () => {
    vi.useFakeTimers();
    try {
      const { b, sock } = make();
      sock().open();
      const p = b.invoke('brain_ask', { text: 'привет' });
      const first = sock();
      first.drop();
      await expect(p).rejects.toMatch(/связь с приложением прервалась/);
      vi.advanceTimersByTime(99);
      expect(FakeSocket.all.length).toBe(1);
      vi.advanceTimersByTime(1);
      expect(FakeSocket.all.length).toBe(2);
      sock().drop();
      vi.advanceTimersByTime(199);
      expect(FakeSocket.all.length).toBe(2);
      vi.advanceTimersByTime(1);
      expect(FakeSocket.all.length).toBe(3);
      // a successful open resets the delay
      sock().open();
      sock().drop();
      vi.advanceTimersByTime(100);
      expect(FakeSocket.all.length).toBe(4);
      b.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps calls made while disconnected until the socket is back, and gives up after the wait limit', async () => {
    vi.useFakeTimers();
    try {
      const { b, sock } = make({ waitMs: 1000 });
      const kept = b.invoke('components');
      vi.advanceTimersByTime(500);
      sock().open();
      sock().reply({ id: 1, ok: true, value: [] });
      await expect(kept).resolves.toEqual([]);
      sock().drop();
      const lost = b.invoke('jobs_list');
      vi.advanceTimersByTime(1000);
      await expect(lost).rejects.toBe('нет связи с приложением: запрос «jobs_list» не отправлен');
      b.close();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Bridge early calls', () => {
  const address_calls = (url: string) => new URL(url).searchParams.get('calls');

  it('rides in the socket address, is answered without being sent, and is taken once', async () => {
    const { b, sock } = make({ early: ['get_config', 'components', 'shell:event|listen', 'get_config'] });
    // Only plain names, each once, with the ids the answers will carry.
    expect(address_calls(sock().url)).toBe('1:get_config,2:components');
    const config = b.invoke('get_config', {}, { early: true });
    const again = b.invoke('get_config', {}, { early: true });
    const withArgs = b.invoke('components', { all: true }, { early: true });
    sock().open();
    // The early ones went with the handshake; the rest go now, the second get_config among them.
    expect(sock().sent.map((m) => [m.id, m.cmd])).toEqual([
      [3, 'get_config'],
      [4, 'components'],
    ]);
    sock().reply({ id: 1, ok: true, value: { mode: 'recorder' } });
    sock().reply({ id: 3, ok: true, value: 'second' });
    sock().reply({ id: 4, ok: true, value: 'all' });
    await expect(config).resolves.toEqual({ mode: 'recorder' });
    await expect(again).resolves.toBe('second');
    await expect(withArgs).resolves.toBe('all');
    // Not asked for by anybody, its answer is dropped without an unhandled rejection.
    sock().reply({ id: 2, ok: false, error: 'нет' });
  });

  it('rides in the next address when the first socket never opened, and is lost with one that had', async () => {
    vi.useFakeTimers();
    try {
      const { b, sock } = make({ early: ['get_config', 'components'] });
      const config = b.invoke('get_config', {}, { early: true });
      const components = b.invoke('components', {}, { early: true });
      sock().drop();
      vi.advanceTimersByTime(100);
      expect(address_calls(sock().url)).toBe('1:get_config,2:components');
      sock().open();
      expect(sock().sent).toEqual([]);
      sock().reply({ id: 1, ok: true, value: 'c' });
      await expect(config).resolves.toBe('c');
      sock().drop();
      await expect(components).rejects.toMatch('ответ на «components» потерян');
      // A later socket carries nothing: everything early was answered or lost.
      vi.advanceTimersByTime(100);
      expect(address_calls(sock().url)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Bridge events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('delivers pushed events to every handler of that name and asks the shell to listen once per name', async () => {
    const { b, sock } = make();
    const got: unknown[] = [];
    const offA = b.listen('korvane://event', (m) => got.push(['a', m.payload]));
    const offB = b.listen('korvane://event', (m) => got.push(['b', m.payload]));
    b.listen('korvane://brain-delta', (m) => got.push(['d', m.payload]));
    sock().open();
    expect(sock().sent.map((s) => [s.cmd, s.args])).toEqual([
      ['shell:event|listen', { event: 'korvane://event' }],
      ['shell:event|listen', { event: 'korvane://brain-delta' }],
    ]);
    sock().reply({ event: 'korvane://event', payload: 'готово' });
    sock().reply({ event: 'korvane://brain-delta', payload: 'кусок' });
    sock().reply({ event: 'korvane://other', payload: 1 });
    expect(got).toEqual([
      ['a', 'готово'],
      ['b', 'готово'],
      ['d', 'кусок'],
    ]);
    offA();
    offA();
    expect(sock().sent.filter((s) => s.cmd === 'shell:event|unlisten')).toEqual([]);
    offB();
    expect(sock().sent.filter((s) => s.cmd === 'shell:event|unlisten').map((s) => s.args)).toEqual([
      { event: 'korvane://event' },
    ]);
    sock().reply({ event: 'korvane://event', payload: 'после' });
    expect(got.length).toBe(3);
    b.close();
  });

  it('subscribes again after a reconnect', () => {
    const { b, sock } = make();
    b.listen('korvane://event', () => {});
    sock().open();
    sock().drop();
    vi.advanceTimersByTime(100);
    sock().open();
    expect(sock().sent.map((s) => s.cmd)).toEqual(['shell:event|listen']);
    b.close();
  });
});

function fakeWindow(href: string, injected?: unknown) {
  const url = new URL(href);
  const store = new Map<string, string>();
  const win = {
    __KORVANE__: injected,
    location: {
      get search() {
        return url.search;
      },
      get hash() {
        return url.hash;
      },
      get pathname() {
        return url.pathname;
      },
    },
    sessionStorage: {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    },
    history: {
      state: null,
      replaceState: (_s: unknown, _t: string, to: string) => {
        const next = new URL(to, url);
        url.hash = next.hash;
        url.search = next.search;
      },
    },
  };
  return { win: win as unknown as Window, url };
}

describe('read_credentials', () => {
  it('takes the injected token and label first', () => {
    const { win } = fakeWindow('http://127.0.0.1:1/#token=zzz', { token: 'inj', label: 'dashboard' });
    expect(read_credentials(win)).toEqual({ token: 'inj', label: 'dashboard' });
  });

  it('takes the token from the fragment, keeps it for a reload and strips it from the address', () => {
    const { win, url } = fakeWindow('http://127.0.0.1:1/index.html?dashboard=1#token=a%2Bb');
    expect(read_credentials(win)).toEqual({ token: 'a+b', label: 'dashboard' });
    expect(url.hash).toBe('');
    expect(url.search).toBe('?dashboard=1');
    // the reload: no fragment any more, the session storage still has it
    expect(read_credentials(win)).toEqual({ token: 'a+b', label: 'dashboard' });
  });

  it('labels the main window main', () => {
    const { win } = fakeWindow('http://127.0.0.1:1/#token=t');
    expect(read_credentials(win).label).toBe('main');
  });

  it('builds the socket address on the page host with the values encoded', () => {
    const loc = { protocol: 'http:', host: '127.0.0.1:19150' } as Location;
    expect(bridge_url(loc, { token: 'a+b/c', label: 'main' })).toBe('ws://127.0.0.1:19150/bridge?token=a%2Bb%2Fc&label=main');
  });
});
