// The interface itself, run once the start mark is on the screen: the framework and the first screen's code only —
// the first-run wizard on a fresh state folder, the frame on a configured one; the other comes when it is needed.
import './autofocus';
import { Suspense, lazy, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import './styles.css';
import { first_screen_ready, forget_first_calls, peek_first_call, send_first_calls, settings_wait_ms } from './first_calls';
import { KeepShown, on_demand } from './on_demand';
import type { PageEntry } from './page_entry';
import { BootMark, FirstScreen, SettingsLate } from './start_mark';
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
  // The settings asked again after the wizard did not come: said instead of a frame drawn without them.
  const [late, setLate] = useState(false);
  const after_wizard = () =>
    void frame_after_wizard().then((ok) => {
      setLate(!ok);
      if (ok) setWizard(false);
    });
  if (late)
    return (
      <SettingsLate
        seconds={Math.round(settings_wait_ms() / 1000)}
        retry={() => {
          setLate(false);
          after_wizard();
        }}
      />
    );
  return (
    <KeepShown fallback={<BootMark />}>
      <Suspense fallback={<BootMark />}>
        {wizard ? (
          <>
            <FirstRunWizard onDone={after_wizard} />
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
// False when the settings did not come within their wait.
async function frame_after_wizard(): Promise<boolean> {
  forget_first_calls();
  send_first_calls();
  const [ok] = await Promise.all([first_screen_ready(), Frame.load().catch(() => {})]);
  return ok;
}

/** The first screen of the main window, drawn once the settings say which one it is and its code is here. */
function open_main(root: Root): void {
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
  void first_screen_ready().then((ok) => {
    if (!ok) {
      // Asked again from the start: a call of the new round is answered where the old one never was.
      const retry = () => {
        root.render(<BootMark />);
        forget_first_calls();
        send_first_calls();
        open_main(root);
      };
      root.render(<SettingsLate seconds={Math.round(settings_wait_ms() / 1000)} retry={retry} />);
      return;
    }
    void Promise.race([code, new Promise<void>((r) => setTimeout(r, 1500)).then(() => fresh)]).then((f) => {
      performance.mark('korvane:render');
      root.render(<MainWindow fresh={f} />);
    });
  });
}

export function start(entry: PageEntry): void {
  performance.mark('korvane:script');
  const root = createRoot(document.getElementById('root')!);
  if (entry.kind === 'main') {
    open_main(root);
  } else {
    root.render(
      <Suspense fallback={null}>
        <DashboardWindow pages={entry.kind === 'pages' ? entry.pages : null} />
      </Suspense>,
    );
  }
}
