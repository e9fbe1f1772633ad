import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { page_entry } from '../helpers';
import { ShowcaseRefused, wall_address } from './showcase';
import { fetch_bridge, frame_canvas, frame_keys, frame_source } from './dashboards';

describe('showcase in a browser', () => {
  it('gives the wall address that the page entry reads back, the key in the fragment', () => {
    const names = ['Продажи', 'a,b & c', 'план #2'];
    const address = wall_address(names, 'http://127.0.0.1:4242', 'tok+/=');
    const url = new URL(address);
    expect(url.origin + url.pathname).toBe('http://127.0.0.1:4242/index.html');
    expect(page_entry(url.search)).toEqual({ kind: 'pages', pages: names });
    expect(new URLSearchParams(url.hash.slice(1)).get('token')).toBe('tok+/=');
    expect(wall_address([], 'http://h:1', '')).toBe('http://h:1/index.html?dashboard=1');
  });

  it('says the refusal with the link to the wall, whose visible text leaves the key out and whose button copies it whole', () => {
    const html = renderToStaticMarkup(
      <ShowcaseRefused
        refusal={{ text: 'окна недоступны: Korvane запущена без экрана', address: 'http://h:1/index.html?dashboard=1&pages=A#token=s' }}
        close={() => {}}
      />,
    );
    expect(html).toContain('окна недоступны: Korvane запущена без экрана');
    expect(html).toContain('href="http://h:1/index.html?dashboard=1&amp;pages=A#token=s"');
    expect(html).toContain('>http://h:1/index.html?dashboard=1&amp;pages=A</a>');
    expect(html).toContain('Скопировать адрес');
    const bare = renderToStaticMarkup(<ShowcaseRefused refusal={{ text: 'нет окна', address: null }} close={() => {}} />);
    expect(bare).toContain('нет окна');
    expect(bare).not.toContain('<a ');
  });
});

describe('a dashboard page in its frame', () => {
  it('gets the canvas and the fetch bridge first, behind its doctype so it keeps its standards mode', () => {
    const page = '<h1>Погода</h1><p>−5 °C, снег</p>';
    expect(frame_source(page)).toBe(frame_canvas + fetch_bridge + frame_keys + page);
    const typed = '  <!DOCTYPE html>\n<html><body>x</body></html>';
    expect(frame_source(typed)).toBe('  <!DOCTYPE html>' + frame_canvas + fetch_bridge + frame_keys + '\n<html><body>x</body></html>');
    // The canvas is a layer the page's own rules beat.
    expect(frame_canvas).toContain('@layer korvane-canvas{:root{background-color:Canvas}}');
  });
});
