// The interface itself: the framework, the frame and the screens, run once the start mark is on the screen.
import './autofocus';
import { Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { App, load_wizard } from './App';
import type { PageEntry } from './helpers';
import { first_screen_ready, peek_first_call } from './first_calls';
import type { Config } from './types';

// The dashboard windows' code loads only in those windows, and the main window's dashboards screen when opened.
const DashboardWindow = lazy(() =>
  import('./screens/dashboards').then((m) => ({
    default: ({ pages }: { pages: string[] | null }) => (
      <m.DashboardWindowFrame>
        {pages ? (
          <m.DashboardWall names={pages} />
        ) : (
          <div className="wall">
            <m.PanelsBoard />
          </div>
        )}
      </m.DashboardWindowFrame>
    ),
  })),
);

export function start(entry: PageEntry): void {
  performance.mark('korvane:script');
  const root = createRoot(document.getElementById('root')!);
  if (entry.kind === 'main') {
    // A fresh state folder opens on the wizard: its code (preloaded with the page) is run as soon as the settings
    // say so, so the first render finds it here.
    const wizard = peek_first_call<Config>('get_config')?.then(
      (c) => (c.configured !== true ? load_wizard() : undefined),
      () => {},
    );
    // The start mark of index.html stays until the first screen can be drawn with its state: one render, no
    // blank or half-filled frame in between.
    void first_screen_ready()
      .then(() => Promise.race([wizard?.catch(() => {}), new Promise((r) => setTimeout(r, 1500))]))
      .then(() => {
        performance.mark('korvane:render');
        root.render(<App />);
      });
  } else {
    root.render(
      <Suspense fallback={null}>
        <DashboardWindow pages={entry.kind === 'pages' ? entry.pages : null} />
      </Suspense>,
    );
  }
}
