import { Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { App } from './App';
import { page_entry } from './helpers';
import { open_bridge } from './bridge';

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

// The page's own marks of its start (read in a profile beside the program's lines).
performance.mark('korvane:script');
// The socket opens while React sets up the first render.
open_bridge();
const entry = page_entry(window.location.search);
const root = createRoot(document.getElementById('root')!);

if (entry.kind === 'main') {
  root.render(<App />);
} else {
  root.render(
    <Suspense fallback={null}>
      <DashboardWindow pages={entry.kind === 'pages' ? entry.pages : null} />
    </Suspense>,
  );
}
