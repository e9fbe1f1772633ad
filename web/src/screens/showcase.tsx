// The showcase refused its own window: the notice the shell shows, kept apart so the shell loads without the
// dashboards screen's code. The dashboards screen's own «На отдельный экран» says a refusal the same way.
import { useState } from 'react';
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

/** The address as the screen shows it: the start's key after "#" stays off the screen (and out of screenshots). */
export function shown_address(address: string): string {
  return address.replace(/#.*$/, '');
}

/**
 * The address, and a button that copies it whole: the text on screen leaves the start's key out, and a copy of that
 * text alone could never reach Korvane.
 */
export function WallLink({ address }: { address: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied('Адрес с ключом запуска скопирован — вставьте его в браузер.');
    } catch {
      setCopied('Скопировать не вышло — откройте ссылку щелчком: ключ запуска в ней есть.');
    }
  };
  return (
    <>
      <a href={address} target="_blank" rel="noreferrer">
        {shown_address(address)}
      </a>{' '}
      <button className="small wall-copy" onClick={() => void copy()}>
        Скопировать адрес
      </button>
      {copied && <span className="wall-copied"> {copied}</span>}
    </>
  );
}

/** A showcase that could not be put on its own window: said once, with the way to see it in the browser. */
export function ShowcaseRefused({ refusal, close }: { refusal: ShowcaseRefusal; close: () => void }) {
  return (
    <div className="explain row" role="alert" style={{ alignItems: 'center' }}>
      <span style={{ flex: 1 }}>
        Агент выставил страницы на витрину, но окно для них не открылось — {refusal.text}.
        {refusal.address && (
          <>
            {' '}
            Витрину можно открыть в браузере: <WallLink address={refusal.address} />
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
    <p className="explain window-refused" role="alert">
      Отдельное окно не открылось — {refusal.text}.
      {refusal.address && (
        <>
          {' '}
          {what} можно открыть во вкладке браузера: <WallLink address={refusal.address} />
        </>
      )}
    </p>
  );
}
