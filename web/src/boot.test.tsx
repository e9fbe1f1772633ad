import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { BootMark } from './start_mark';
import html from '../index.html?raw';

// index.html draws the start mark before any script runs and App draws it until its first state: the two must be
// the same markup, or the window jumps when one replaces the other.
describe('start mark', () => {
  const inRoot = html.match(/<div id="root">(.*)<\/div>\s*<script/s)?.[1] ?? '';

  it('is the same in the page and in the interface', () => {
    expect(inRoot).not.toBe('');
    expect(renderToStaticMarkup(<BootMark />)).toBe(inRoot);
  });

  it('draws its logo with boxes, not with an SVG image or element', () => {
    expect(inRoot).not.toMatch(/<svg|<img|image\/svg/);
    expect(inRoot).toContain('class="logo"');
  });
});
