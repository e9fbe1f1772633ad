import { describe, expect, it } from 'vitest';
import { fetch_bridge } from './dashboards';

/** Runs the page-side bridge script against a stand-in window whose parent records what is posted. */
function load() {
  const posted: Record<string, unknown>[] = [];
  const listeners: ((e: { source: unknown; data: unknown }) => void)[] = [];
  const parent = { postMessage: (m: Record<string, unknown>, origin: string) => posted.push({ ...m, origin }) };
  const win: Record<string, unknown> = {
    addEventListener: (type: string, f: (e: { source: unknown; data: unknown }) => void) => {
      if (type === 'message') listeners.push(f);
    },
  };
  const code = fetch_bridge.replace(/^<script>/, '').replace(/<\/script>$/, '');
  new Function('window', 'parent', code)(win, parent);
  const fetch = win.fetch as (input: unknown, opts?: Record<string, unknown>) => Promise<Response>;
  const deliver = (data: unknown, source: unknown = parent) => listeners.forEach((f) => f({ source, data }));
  return { fetch, posted, deliver };
}

describe('page fetch bridge', () => {
  it('posts each request to the parent with its own id, the method upper-cased and the headers as pairs', () => {
    const { fetch, posted } = load();
    void fetch('/api/a');
    void fetch({ url: 'https://x.test/b' }, { method: 'post', headers: [['x-a', '1']], body: 'hi' });
    void fetch('c', { headers: new Headers({ 'X-B': '2' }), body: '' });
    void fetch('d', { headers: { 'x-c': '3' } });
    expect(posted).toEqual([
      { корване: 'запрос', id: 1, адрес: '/api/a', способ: 'GET', заголовки: {}, тело: null, origin: '*' },
      { корване: 'запрос', id: 2, адрес: 'https://x.test/b', способ: 'POST', заголовки: { 'x-a': '1' }, тело: 'hi', origin: '*' },
      { корване: 'запрос', id: 3, адрес: 'c', способ: 'GET', заголовки: { 'x-b': '2' }, тело: null, origin: '*' },
      { корване: 'запрос', id: 4, адрес: 'd', способ: 'GET', заголовки: { 'x-c': '3' }, тело: null, origin: '*' },
    ]);
  });

  it('settles a request with the status and body, always as JSON, and fails it with the error text', async () => {
    const { fetch, deliver } = load();
    const a = fetch('a');
    const b = fetch('b');
    const c = fetch('c');
    deliver({ корване: 'ответ', id: 2, ошибка: 'непонятный способ запроса' });
    deliver({ корване: 'ответ', id: 1, код: 404, тело: 'нет' });
    deliver({ корване: 'ответ', id: 3, код: 204, тело: '' });
    const r = await a;
    expect(r.status).toBe(404);
    expect(r.headers.get('content-type')).toBe('application/json');
    expect(await r.text()).toBe('нет');
    await expect(b).rejects.toThrow('непонятный способ запроса');
    expect((await c).status).toBe(204);
  });

  it('ignores answers from other windows, of another kind or for no waiting request', async () => {
    const { fetch, deliver } = load();
    let settled = false;
    const p = fetch('a').then(() => (settled = true));
    deliver({ корване: 'ответ', id: 1, код: 200, тело: 'x' }, {});
    deliver({ корване: 'запрос', id: 1, код: 200, тело: 'x' });
    deliver({ корване: 'ответ', id: 7, код: 200, тело: 'x' });
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    deliver({ корване: 'ответ', id: 1, код: 200, тело: 'x' });
    await p;
    expect(settled).toBe(true);
  });
});
