// A node's save that waits for its mac's answer: the backend says when the wait begins (the value is saved here by
// then) and how long it lasts at most; the screen counts the seconds against that bound and lets the user stop
// waiting. Stopping takes nothing back: the request stays queued for the mac.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../bridge';

/** The event of a wait's start: the secret's name and the wait's bound in seconds. */
export const MAC_WAIT_EVENT = 'korvane://mac-wait';

export function mac_wait_text(seconds: number, bound_s: number): string {
  return `Сохранено здесь · жду ответа мака: ${Math.max(0, Math.floor(seconds))} с из ${bound_s} с`;
}

/** What the row says once the user stopped waiting. */
export function mac_left_text(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `Сохранено здесь. Ответа мака не дождался — перестал ждать через ${s} с, так что на маке это пока не подтверждено; запрос к маку остался в очереди.`;
}

interface Wait {
  about: string;
  since: number;
  bound_s: number;
}

export function useMacWait() {
  const [pending, setPending] = useState<string | null>(null);
  const [wait, setWait] = useState<Wait | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const pendingRef = useRef<string | null>(null);
  // Each save's number: the answer of a save whose wait was left is no longer the screen's.
  const turn = useRef(0);

  useEffect(
    () =>
      listen(MAC_WAIT_EVENT, (m) => {
        const p = m.payload as { about?: unknown; bound_s?: unknown } | null;
        if (!p || typeof p.about !== 'string' || typeof p.bound_s !== 'number') return;
        // Another window's save is not this one's wait.
        if (p.about !== pendingRef.current) return;
        setNow(Date.now());
        setWait({ about: p.about, since: Date.now(), bound_s: p.bound_s });
      }),
    [],
  );
  useEffect(() => {
    if (!wait) return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [wait]);

  const settle = () => {
    pendingRef.current = null;
    setPending(null);
    setWait(null);
  };

  /** Runs the save of `about`: its answer, or null once the user stopped waiting for it. */
  const run = async <T>(about: string, save: () => Promise<T>): Promise<T | null> => {
    const mine = ++turn.current;
    pendingRef.current = about;
    setPending(about);
    setWait(null);
    try {
      const answer = await save();
      return turn.current === mine ? answer : null;
    } catch (e) {
      if (turn.current !== mine) return null;
      throw e;
    } finally {
      if (turn.current === mine) settle();
    }
  };

  /** Stops waiting; the seconds waited. */
  const leave = (): number => {
    const waited = wait ? (Date.now() - wait.since) / 1000 : 0;
    turn.current++;
    settle();
    return waited;
  };

  const line = wait && pending === wait.about ? mac_wait_text((now - wait.since) / 1000, wait.bound_s) : null;
  return { run, leave, line, about: line ? pending : null };
}
