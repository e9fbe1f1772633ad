// The components screen's state (and the overview's tile of it): the rows here and on the mac, their logs, the
// action running, and the frame's buttons that act on all of them.
import { useCallback, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import { first_call } from '../first_calls';
import { POLL_SLOW_MS, answered, useAtStart, usePoll } from '../frame_state';
import { append_log, classify_event, dedupe_setter, error_text, mode_start_summary, probe_summary } from '../helpers';
import type { ComponentView, LogLine, Mode } from '../types';
import { read_mode_needs } from './mode_needs';

/** What an action of a card needs of App: the side, the bridge and the shared state it changes. */
export interface ActionDeps {
  where: 'local' | 'remote';
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  setBusy: (id: string | null) => void;
  setNotice: (text: string | null) => void;
  appendLog: (id: string, line: LogLine) => void;
  setOpenLogs: (id: string | null) => void;
  reload: () => Promise<void>;
  now?: () => number;
}

/**
 * Runs one button of a card: the local command, or the action's name over the link to the Mac. A failure goes to
 * the notice behind the id and into that component's log as a supervisor line, with the log opened. The busy
 * marker is always cleared and the list reloaded.
 */
export async function component_action(d: ActionDeps, id: string, command: string): Promise<void> {
  d.setBusy(id);
  d.setNotice(null);
  try {
    if (d.where === 'remote') {
      const action = command.replace('_component', '');
      await d.invoke('link_command', { id, action });
      d.setNotice(`${id}: команда «${action}» принята маком`);
    } else {
      await d.invoke(command, { id });
    }
  } catch (e) {
    const text = error_text(e);
    d.setNotice(`${id}: ${text}`);
    d.appendLog(id, { stream: 'supervisor', text, at_ms: (d.now ?? Date.now)() });
    d.setOpenLogs(id);
  }
  d.setBusy(null);
  await d.reload();
}

const running = (rows: ComponentView[]) => rows.some((r) => r.status?.state === 'running');

export function useComponents(
  mode: Mode | null,
  setNotice: (text: string | null) => void,
  setLoadError: (text: string) => void,
) {
  const [components, setComponents] = useState<ComponentView[]>(() => answered<ComponentView[]>('components') ?? []);
  const [anyRunning, setAnyRunning] = useState(() => running(answered<ComponentView[]>('components') ?? []));
  const [logs, setLogs] = useState<Record<string, LogLine[]>>({});
  const [openLogs, setOpenLogs] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  // The mac's rows, when a brain is linked: shown in place of the local ones until the user picks a side.
  const [remote, setRemote] = useState<unknown[] | null>(null);
  const [remoteStale, setRemoteStale] = useState(false);
  const [where, setWhereState] = useState<'local' | 'remote'>('local');
  const whereChosen = useRef(false);
  const whereRef = useRef<'local' | 'remote'>('local');
  const componentsRef = useRef<ComponentView[]>([]);
  componentsRef.current = components;
  const dedupedRemote = useRef(dedupe_setter(setRemote)).current;

  const setWhereValue = useCallback((w: 'local' | 'remote') => {
    whereRef.current = w;
    setWhereState(w);
  }, []);

  const show = (rows: ComponentView[]) => {
    setComponents(rows);
    setAnyRunning(running(rows));
  };

  // The number of the last list asked for: an answer overtaken by a later call's is out of date (the calls run side
  // by side and may answer out of order), so only the last one asked is shown.
  const asked = useRef(0);
  const reload = useCallback(async (atStart = false) => {
    const n = ++asked.current;
    try {
      const rows = await (atStart ? first_call<ComponentView[]>('components') : invoke<ComponentView[]>('components'));
      if (n === asked.current) show(rows);
    } catch (e) {
      if (atStart) setLoadError(error_text(e));
    }
    // `show` and `setLoadError` only call setters, the same on every render.
  }, []);

  useAtStart(() => {
    const unlisten = listen('korvane://event', (m) => {
      const ev = classify_event(m.payload);
      if (ev.kind === 'status') {
        setComponents((rows) => rows.map((r) => (r.id === ev.id ? { ...r, status: ev.status } : r)));
        void reload();
      } else if (ev.kind === 'log') setLogs((all) => append_log(all, ev.id, ev.line));
    });
    void reload(true);
    // The early list was asked before anything here heard the supervisor's events: a change told between that call
    // and now (a service the mode started failing a moment later) was told to nobody, and would show «запускается»
    // for good. The list asked once the events are heard has it; anything after comes as an event.
    void reload();
    return unlisten;
  });

  usePoll(() => {
    invoke<unknown[] | null>('link_components').then(
      (v) => {
        if (v === null || v === undefined) {
          setRemoteStale(true);
          return;
        }
        dedupedRemote(v);
        setRemoteStale(false);
        if (!whereChosen.current) setWhereValue('remote');
      },
      () => setRemoteStale(true),
    );
  }, POLL_SLOW_MS);

  const setWhere = (w: 'local' | 'remote') => {
    whereChosen.current = true;
    setWhereValue(w);
  };

  const refresh = async () => {
    try {
      const rows = await invoke<ComponentView[]>('refresh_probes');
      // the button says that it ran, what changed and what the chosen mode still lacks
      setNotice(probe_summary(componentsRef.current, rows, mode, await read_mode_needs()));
      setComponents(rows);
    } catch (e) {
      setNotice(`Проверка не прошла: ${error_text(e)}`);
    }
  };

  const stopAll = async () => {
    try {
      await invoke('stop_all');
    } catch (e) {
      setNotice(`Не удалось остановить: ${error_text(e)}`);
    }
    await reload();
  };

  const startMode = async () => {
    const before = componentsRef.current;
    try {
      await invoke('start_mode');
    } catch (e) {
      setNotice(`Не удалось запустить режим: ${error_text(e)}`);
      await reload();
      return;
    }
    // The command answers nothing: what it started is told from the list before and after.
    try {
      let rows = await invoke<ComponentView[]>('components');
      // A service that cannot start fails a moment after it was started: its end, not «запускается», is told.
      for (let i = 0; i < 10 && rows.some((r) => r.status?.state === 'starting'); i++) {
        await new Promise((r) => setTimeout(r, 300));
        rows = await invoke<ComponentView[]>('components');
      }
      show(rows);
      setNotice(mode_start_summary(before, rows, mode));
    } catch (e) {
      setNotice(`Режим запущен, но список компонентов не прочитался: ${error_text(e)}`);
    }
  };

  const act = (id: string, command: string) =>
    component_action(
      {
        where: whereRef.current,
        invoke,
        setBusy,
        setNotice,
        appendLog: (cid, line) => setLogs((all) => append_log(all, cid, line)),
        setOpenLogs,
        reload: () => reload(),
      },
      id,
      command,
    );

  const showLogs = async (id: string) => {
    if (openLogs === id) {
      setOpenLogs(null);
      return;
    }
    try {
      const lines = await invoke<LogLine[]>('component_logs', { id });
      setLogs((all) => ({ ...all, [id]: lines }));
      setOpenLogs(id);
    } catch {
      /* the log stays closed */
    }
  };

  return {
    components,
    anyRunning,
    logs,
    openLogs,
    busy,
    remote: remote as ComponentView[] | null,
    remoteStale,
    where,
    setWhere,
    reload,
    refresh,
    stopAll,
    startMode,
    act,
    showLogs,
  };
}
