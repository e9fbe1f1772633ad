// The frame's own state: which screen is shown, the settings it is drawn for, the notices over every screen and the
// dashboards a showcase opens. Each screen's own state lives beside it (screens/*_state.ts).
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, on_lost, read_credentials } from './bridge';
import { first_answer, first_call } from './first_calls';
import { MONITOR_KEY, SHOWCASE_KEY, classify_event, error_text, local_get, local_set, showcase_to_open } from './helpers';
import type { Channel, Config, Level, Mode, Showcase } from './types';
import { wall_address, type ShowcaseRefusal } from './screens/showcase';
import { useScreenNotice } from './screen_notice';

export const POLL_SLOW_MS = 5000;
export const POLL_FAST_MS = 1000;

/** What a call sent at the start answered, when it is in already and succeeded: the first render is drawn with it. */
export function answered<T>(cmd: string): T | undefined {
  const a = first_answer<T>(cmd);
  return a?.ok ? a.value : undefined;
}

/** Runs `tick` every `ms` while the frame is shown. */
export function usePoll(tick: () => void, ms: number): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    const t = setInterval(() => latest.current(), ms);
    return () => clearInterval(t);
  }, [ms]);
}

/** Calls `effect` with a flag that turns false once the frame is gone (answers then change nothing). */
export function useAtStart(effect: (alive: () => boolean) => void | (() => void)): void {
  const once = useRef(effect);
  useEffect(() => {
    let alive = true;
    const undo = once.current(() => alive);
    return () => {
      alive = false;
      if (typeof undo === 'function') undo();
    };
  }, []);
}

/**
 * The screen shown. A screen whose code comes on demand is shown only once that code is here (the last click wins);
 * when it cannot be fetched, or the program stopped answering, this tab is left from a start that is over: `stale`.
 */
export function useTabs(loaders: Map<string, () => Promise<unknown>>) {
  const [tab, setTab] = useState('overview');
  const [lost, setLost] = useState(false);
  const [stale, setStale] = useState(false);
  const wanted = useRef('overview');
  const go = useCallback(
    (id: string) => {
      wanted.current = id;
      const load = loaders.get(id);
      if (!load) {
        setTab(id);
        return;
      }
      load().then(
        () => wanted.current === id && setTab(id),
        () => wanted.current === id && setStale(true),
      );
    },
    [loaders],
  );
  useEffect(
    () =>
      on_lost((l) => {
        setLost(l);
        if (!l) setStale(false);
      }),
    [],
  );
  return { tab, go, setTab, gone: lost || stale };
}

/** The settings the frame is drawn for: whether the wizard was finished, the mode, the channel, the sandbox level. */
export function useSettings(setNotice: (text: string) => void) {
  const [configured, setConfigured] = useState<boolean | null>(() => {
    const c = first_answer<Config>('get_config');
    return c ? !c.ok || c.value.configured === true : null;
  });
  const [mode, setMode] = useState<Mode | null>(() => answered<Config>('get_config')?.mode ?? null);
  const [channel, setChannel] = useState<Channel>(() => answered<Config>('get_config')?.channel ?? 'stable');
  const [level, setLevel] = useState<Level>(() => answered<Config>('get_config')?.sandbox_level ?? 'project');
  useAtStart((alive) => {
    first_call<Config>('get_config').then(
      (c) => {
        if (!alive()) return;
        setConfigured(c.configured === true);
        setMode(c.mode);
        setChannel(c.channel);
        setLevel(c.sandbox_level ?? 'project');
      },
      () => alive() && setConfigured(true),
    );
  });
  const chooseChannel = (c: Channel) => {
    setChannel(c);
    invoke('set_channel', { channel: c }).catch((e) => setNotice(error_text(e)));
  };
  return { configured, mode, setMode, channel, chooseChannel, level, setLevel };
}

interface UpdateInfo {
  version: string;
  current_version: string;
}

/**
 * The notices over the screens: the line of the last action on the screen `tab` (an update found, a check…), the
 * safe mode, a start fault.
 */
export function useNotices(tab: string) {
  const [notice, setNotice] = useScreenNotice(tab);
  const [updateFound, setUpdateFound] = useState(false);
  const [safeMode, setSafeMode] = useState<string | null>(() => answered<string | null>('safe_mode') ?? null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const shown = useRef(tab);
  shown.current = tab;
  useAtStart((alive) => {
    first_call<string | null>('load_error').then((v) => alive() && setLoadError(v ?? null), () => {});
    first_call<string | null>('safe_mode').then((v) => alive() && setSafeMode(v ?? null), () => {});
    return listen('korvane://event', (m) => {
      const ev = classify_event(m.payload);
      // The sources screen says a sign-in's outcome in its own card: the top bar would say it a second time.
      if (ev.kind === 'notice' || (ev.kind === 'sign_in' && shown.current !== 'sources')) setNotice(ev.text);
    });
  });

  const checkUpdate = async () => {
    setNotice('проверяю…');
    try {
      const info = await invoke<UpdateInfo | null>('check_update');
      if (info) {
        setNotice(`Есть версия ${info.version} (сейчас ${info.current_version})`);
        setUpdateFound(true);
      } else {
        setNotice('Установлена последняя версия');
        setUpdateFound(false);
      }
    } catch (e) {
      setNotice(error_text(e));
      setUpdateFound(false);
    }
  };

  const installUpdate = async () => {
    try {
      await invoke('install_update');
      setNotice('Обновление скачано, приложение перезапустится');
    } catch (e) {
      const text = error_text(e);
      setNotice(text);
      // Only a wait for busy components leaves the release installable as it is; after any other failure a new
      // check decides whether there is something to install.
      if (!text.startsWith('Сейчас перезапускаться нельзя')) setUpdateFound(false);
    }
  };

  return { notice, setNotice, updateFound, checkUpdate, installUpdate, safeMode, loadError, setLoadError };
}

/** The dashboards a showcase asks to open, once each; a refusal is shown once and not tried again. */
export function useShowcase() {
  const [refused, setRefused] = useState<ShowcaseRefusal | null>(null);
  usePoll(() => {
    invoke<Showcase | null>('dashboard_showcase').then(
      (sc) => {
        const pages = showcase_to_open(sc, local_get(SHOWCASE_KEY));
        if (!pages || !sc) return;
        local_set(SHOWCASE_KEY, String(sc.at));
        const monitor = local_get(MONITOR_KEY) || null;
        // Its stamp is kept already: a refusal is shown once and not tried again.
        invoke('dashboard_open', { monitor, page: null, pages }).catch((e) => {
          const web = /^https?:$/.test(window.location.protocol);
          const address = web ? wall_address(pages, window.location.origin, read_credentials().token) : null;
          setRefused({ text: error_text(e), address });
        });
      },
      () => {},
    );
  }, POLL_SLOW_MS);
  return { refused, close: () => setRefused(null) };
}
