// The top bar's message belongs to the screen it was given on: leaving that screen ends it, so a message of one
// screen never stands above another.
import { useCallback, useEffect, useRef, useState } from 'react';

export function useScreenNotice(screen: string): [string | null, (text: string | null) => void] {
  const [notice, setNotice] = useState<{ text: string; screen: string } | null>(null);
  const shown = useRef(screen);
  shown.current = screen;
  useEffect(() => {
    setNotice((n) => (n && n.screen !== screen ? null : n));
  }, [screen]);
  const set = useCallback((text: string | null) => setNotice(text === null ? null : { text, screen: shown.current }), []);
  return [notice && notice.screen === screen ? notice.text : null, set];
}
