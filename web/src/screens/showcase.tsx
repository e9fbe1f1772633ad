// The showcase refused its own window: the notice the shell shows, kept apart so the shell loads without the
// dashboards screen's code. The dashboards screen's own «На отдельный экран» says a refusal the same way.
import { read_credentials } from '../bridge';
import { error_text } from '../helpers';

/**
 * The dashboard window's address as a browser tab opens it, on the page's own server: the same query as the
 * window's, and the tab's bridge key in the fragment (where the page takes it from and drops it).
 */
export function wall_address(pages: string[], origin: string, token: string): string {
  const query = pages.length ? `?dashboard=1&pages=${pages.map(encodeURIComponent).join(',')}` : '?dashboard=1';
  return `${origin}/index.html${query}${token ? `#token=${encodeURIComponent(token)}` : ''}`;
}

export interface ShowcaseRefusal {
  /** the refusal of `dashboard_open`, as the backend gave it */
  text: string;
  /** the wall in a browser tab, when this page is one (served over http) */
  address: string | null;
}

/**
 * A showcase that could not be put on its own window: said once, with the way to see it in the browser. The address
 * is shown whole, with the start's token after "#": copied without it, the page could never reach Korvane.
 */
export function ShowcaseRefused({ refusal, close }: { refusal: ShowcaseRefusal; close: () => void }) {
  return (
    <div className="explain row" style={{ alignItems: 'center' }}>
      <span style={{ flex: 1 }}>
        Агент выставил страницы на витрину, но окно для них не открылось — {refusal.text}.
        {refusal.address && (
          <>
            {' '}
            Витрину можно открыть в браузере:{' '}
            <a href={refusal.address} target="_blank" rel="noreferrer">
              {refusal.address}
            </a>
          </>
        )}
      </span>
      <button className="small" onClick={close}>
        Понятно
      </button>
    </div>
  );
}

/** A refused window of `pages` (none: the data panels' wall), with its address when this page is a browser tab. */
export function window_refusal(e: unknown, pages: string[]): ShowcaseRefusal {
  const web = /^https?:$/.test(window.location.protocol);
  return { text: error_text(e), address: web ? wall_address(pages, window.location.origin, read_credentials().token) : null };
}

/** «На отдельный экран» that could not open its window: what failed, and in a browser tab where to see `what` instead. */
export function WindowRefused({ refusal, what }: { refusal: ShowcaseRefusal; what: string }) {
  return (
    <p className="explain window-refused">
      Отдельное окно не открылось — {refusal.text}.
      {refusal.address && (
        <>
          {' '}
          {what} можно открыть во вкладке браузера:{' '}
          <a href={refusal.address} target="_blank" rel="noreferrer">
            {refusal.address}
          </a>
        </>
      )}
    </p>
  );
}
