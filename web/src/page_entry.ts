// Which root a page renders, read from its address: apart from the helpers, since the page's small entry script
// needs only this.
export type PageEntry =
  | { kind: 'main' }
  | { kind: 'wall' }
  | { kind: 'pages'; pages: string[] };

/** Decides from the query string which root the page renders. */
export function page_entry(search: string): PageEntry {
  const query = search.startsWith('?') ? search.slice(1) : search;
  let dashboard = false;
  let raw: string | null = null;
  for (const part of query.split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const key = eq < 0 ? part : part.slice(0, eq);
    if (key === 'dashboard') dashboard = true;
    if (key === 'pages' && raw === null) raw = eq < 0 ? '' : part.slice(eq + 1);
  }
  if (!dashboard) return { kind: 'main' };
  const pages: string[] = [];
  for (const piece of (raw ?? '').split(',')) {
    if (!piece) continue;
    let name: string;
    try {
      name = decodeURIComponent(piece);
    } catch {
      // a piece that is not valid percent-encoding is shown as it came
      name = piece;
    }
    if (name) pages.push(name);
  }
  return pages.length > 0 ? { kind: 'pages', pages } : { kind: 'wall' };
}
