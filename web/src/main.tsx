// The page's entry: small, so it runs at once without holding the start mark's first paint. It opens the bridge with
// the first screen's calls, then starts the interface's script (fetched and compiled meanwhile, see
// vite.config.ts) once the start mark has been painted.
import { open_bridge } from './bridge';
import { FIRST_CALLS, send_first_calls } from './first_calls';
import { page_entry } from './page_entry';

performance.mark('korvane:entry');
const entry = page_entry(window.location.search);
// The main window's first calls ride in the socket's address: their answers leave with the handshake, rather than
// one round trip after the page sees the socket open (it is busy painting the start mark by then).
open_bridge(entry.kind === 'main' ? FIRST_CALLS : []);
if (entry.kind === 'main') send_first_calls();

after_first_paint(() => {
  performance.mark('korvane:script-asked');
  import('./start').then(
    (m) => m.start(entry),
    (e: unknown) => console.error(e),
  );
});

// After the first contentful paint where the engine reports paints, else after the next frame; at once when the
// page is not visible (a hidden page draws no frames), and after a short bound should a frame be withheld.
function after_first_paint(run: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (document.visibilityState === 'hidden') return once();
  setTimeout(once, 250);
  const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
  if (!types.includes('paint')) {
    requestAnimationFrame(() => setTimeout(once, 0));
    return;
  }
  new PerformanceObserver((list, o) => {
    if (!list.getEntriesByName('first-contentful-paint').length) return;
    o.disconnect();
    setTimeout(once, 0);
  }).observe({ type: 'paint', buffered: true });
}
