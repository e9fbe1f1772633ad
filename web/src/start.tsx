// The interface itself, run once the start mark is on the screen: the framework and the first screen's code only —
// the first-run wizard on a fresh state folder, the frame on a configured one; the other comes when it is needed.
import './autofocus';
import { Suspense, lazy, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { first_screen_ready, forget_first_calls, peek_first_call, send_first_calls } from './first_calls';
import { KeepShown, on_demand } from './on_demand';
import type { PageEntry } from './page_entry';
import { BootMark, FirstScreen } from './start_mark';
import type { Config } from './types';

const Frame = on_demand(null, () => import('./App'), 'App');
const FirstRunWizard = on_demand(null, () => import('./wizard'), 'FirstRunWizard');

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

/** The main window: the wizard until it is done, then the frame. */
function MainWindow({ fresh }: { fresh: boolean }) {
  const [wizard, setWizard] = useState(fresh);
  return (
    <KeepShown fallback={<BootMark />}>
      <Suspense fallback={<BootMark />}>
        {wizard ? (
          <>
            <FirstRunWizard onDone={() => void frame_after_wizard().then(() => setWizard(false))} />
            <FirstScreen name="wizard" />
          </>
        ) : (
          <Frame />
        )}
      </Suspense>
    </KeepShown>
  );
}

// What the frame's first render reads was asked before the wizard saved the settings: it is asked again, and the
// frame's code fetched, while the wizard stays shown, so the frame is drawn at once with what the wizard left.
async function frame_after_wizard(): Promise<void> {
  forget_first_calls();
  send_first_calls();
  await Promise.all([first_screen_ready(), Frame.load().catch(() => {})]);
}

export function start(entry: PageEntry): void {
  performance.mark('korvane:script');
  const root = createRoot(document.getElementById('root')!);
  if (entry.kind === 'main') {
    // Unreadable settings open the frame, which says why.
    const fresh =
      peek_first_call<Config>('get_config')?.then(
        (c) => c.configured !== true,
        () => false,
      ) ?? Promise.resolve(false);
    // The first screen's code (preloaded with the page) is run as soon as the settings say which screen it is, and
    // the start mark stays until that screen can be drawn with its state: one render, no blank or half-filled frame
    // in between.
    const code = fresh.then((f) =>
      (f ? FirstRunWizard : Frame).load().then(
        () => f,
        () => f,
      ),
    );
    void first_screen_ready()
      .then(() => Promise.race([code, new Promise<void>((r) => setTimeout(r, 1500)).then(() => fresh)]))
      .then((f) => {
        performance.mark('korvane:render');
        root.render(<MainWindow fresh={f} />);
      });
  } else {
    root.render(
      <Suspense fallback={null}>
        <DashboardWindow pages={entry.kind === 'pages' ? entry.pages : null} />
      </Suspense>,
    );
  }
}
