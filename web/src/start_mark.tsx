// The start's marks: the start mark drawn until the first screen can be drawn with its state, and the report of
// that first screen's paint, which the program prints beside the window's own marks.
import { useLayoutEffect } from 'react';
import { invoke } from './bridge';

// Once per page: the interface's first screen, drawn with its first state, is told to the program, which prints it
// beside the window's other marks (start-up figures are measured to it).
let first_drawn = false;
export function FirstScreen({ name }: { name: string }) {
  // Right after the screen is in the document, so the frame waited for below is the one that paints it.
  useLayoutEffect(() => {
    if (first_drawn) return;
    first_drawn = true;
    // Right after the next frame, the one that paints this commit (a task queued from a frame's callback runs once
    // that frame's rendering is done), as the start mark's own paint is told after it happened.
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.mark('korvane:interface-drawn');
        invoke('interface_drawn', { screen: name, marks: start_marks() }).catch(() => {});
      }, 0),
    );
  }, [name]);
  return null;
}

// The page's marks of its start, in milliseconds from its navigation, for the program to print beside its own.
function start_marks(): Record<string, number> {
  const at = (name: string) => performance.getEntriesByName(name)[0]?.startTime;
  const marks: Record<string, number | undefined> = {
    paint: at('first-contentful-paint'),
    entry: at('korvane:entry'),
    asked: at('korvane:script-asked'),
    script: at('korvane:script'),
    bridge: at('korvane:bridge-open'),
    state: at('korvane:state'),
    render: at('korvane:render'),
    drawn: at('korvane:interface-drawn'),
  };
  const known: Record<string, number> = {};
  for (const [k, v] of Object.entries(marks)) if (typeof v === 'number') known[k] = v;
  return known;
}

/** The start-up mark, the same as the one index.html draws before the script runs. */
export function BootMark() {
  return (
    <div className="boot">
      <div className="logo" aria-hidden="true">
        <span>
          <span className="ring" />
          <span className="v" />
          <span className="up" />
          <span className="down" />
        </span>
      </div>
      <b>Korvane</b>
      <span>запускаю…</span>
    </div>
  );
}

/**
 * The start with no settings: their call was taken and never answered, so the window cannot tell whether to show the
 * first-run wizard or the frame. Says so, and asks again on «Повторить».
 */
export function SettingsLate({ seconds, retry }: { seconds: number; retry: () => void }) {
  return (
    <div className="boot settings-late">
      <b>Korvane</b>
      <p className="explain" style={{ maxWidth: 520, textAlign: 'center' }}>
        Korvane не ответила на запрос настроек за {seconds} с, а без них окну не понять, что показать: мастер первого
        запуска или обзор. Нажмите «Повторить»; если не поможет, закройте Korvane и запустите её снова.
      </p>
      <button className="accent" onClick={retry}>
        Повторить
      </button>
    </div>
  );
}
