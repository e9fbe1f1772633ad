// What axe-core makes of the page: its WCAG 2.1 A and AA rules, run inside the page, and the screen walk that
// audits every screen of the side bar (with what it shows filled in) in one mode at each width.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const AXE_SOURCE = readFileSync(join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
export const WIDTHS = [
  { width: 1280, height: 800 },
  { width: 900, height: 720 },
];

/**
 * The serious and critical violations on the page as lines naming `where`, the rule and the element, each with the
 * check's own first reason. The agent's pages in their frames are the agent's, not this interface: left out.
 */
export async function audit(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
      iframes: false,
    });
    const out = [];
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const n of v.nodes) {
        const why = (n.failureSummary || '').split('\n').slice(1).join(' ').trim();
        out.push(`${v.id} (${v.impact}) at ${n.target.join(' ')} «${n.html.slice(0, 90)}»: ${why.slice(0, 200)}`);
      }
    }
    return out;
  });
  return found.map((f) => `${where}: ${f}`);
}

/** The page settled: no placeholder of a screen still reading its list, bounded (a screen that never settles is audited as it is). */
export async function settled(page) {
  await page
    .waitForFunction(
      () => ![...document.querySelectorAll('.content p.muted')].some((p) => /^(Читаю|Открываю|Смотрю)…$/.test(p.textContent.trim())),
      null,
      { timeout: 5000 },
    )
    .catch(() => {});
  // the screens' first calls answer on the next turns; a frame or two more and their answers are drawn
  await page.waitForTimeout(250);
}

/**
 * Audits every screen of the side bar at each width; `extra[label](page)` is run on a screen before its audits and
 * may return further states to audit: [{ name, open(page), close(page)? }]. Returns every violation found.
 */
export async function walk_screens(page, mode, extra = {}) {
  const out = [];
  const labels = (await page.locator('.nav button').allTextContents()).map((t) => t.trim());
  // a walk that met no side bar audited nothing
  if (labels.length < 10) throw new Error(`the side bar has ${labels.length} screens: ${labels.join(', ')}`);
  for (const label of labels) {
    await page.locator('.nav').getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
    await settled(page);
    const states = [{ name: '', open: async () => {} }, ...((await extra[label]?.(page)) ?? [])];
    for (const state of states) {
      const where = `${mode} «${label}»${state.name ? ` (${state.name})` : ''}`;
      // A state that cannot be reached (or left) by the way a user takes is a finding too; the walk goes on from a
      // fresh page on that screen.
      const step = async (what, run) => {
        try {
          await run(page);
          return true;
        } catch (e) {
          out.push(`${where}: could not be ${what}: ${String(e.message || e).split('\n')[0]}`);
          await page.reload();
          await page.locator('.nav').getByRole('button', { name: label, exact: true }).click();
          return false;
        }
      };
      if (!(await step('opened', state.open))) continue;
      await settled(page);
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        out.push(...(await audit(page, `${where} at ${size.width}`)));
      }
      await page.setViewportSize(WIDTHS[0]);
      if (state.close) await step('closed', state.close);
    }
  }
  return out;
}

/**
 * Presses Tab (Shift+Tab with `back`) until the focused element matches `selector` and, when given, has `text` as
 * its name or text; fails after `limit` presses. The element reached must show a focus ring of at least 2 px.
 */
export async function tab_to(page, selector, { text = null, limit = 120, back = false } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const hit = await page.evaluate(
      ({ selector, text }) => {
        const e = document.activeElement;
        if (!e || e === document.body || !e.matches(selector)) return null;
        const by = (e.getAttribute('aria-labelledby') || '').split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
        const label = [...(e.labels ?? [])].map((l) => l.textContent).join(' ');
        const name = (by.trim() || e.getAttribute('aria-label') || label || e.textContent || e.getAttribute('placeholder') || '').trim();
        if (text !== null && !name.includes(text)) return null;
        const s = getComputedStyle(e);
        return { ring: s.outlineStyle !== 'none' ? parseFloat(s.outlineWidth) : 0, name };
      },
      { selector, text },
    );
    if (hit) {
      if (hit.ring < 2) throw new Error(`«${hit.name}» (${selector}) takes the focus with no visible ring`);
      return;
    }
  }
  throw new Error(`${limit} presses of Tab never reached ${selector}${text ? ` «${text}»` : ''}`);
}

/** The focused element's tag, name and text, for messages. */
export const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()} «${(e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 40)}»` : 'nothing';
  });
