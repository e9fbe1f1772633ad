// Root of the main window: shared state, start-up loads, the two polls, the two events and the shell.
import { Component, Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, on_lost, opener, dialog, read_credentials } from './bridge';
import {
  BLOCKS_KEY,
  MONITOR_KEY,
  SHOWCASE_KEY,
  answer_note,
  append_log,
  classify_event,
  dedupe_setter,
  error_text,
  local_get,
  local_set,
  mode_start_summary,
  nav_groups,
  probe_summary,
  read_blocks,
  showcase_to_open,
} from './helpers';
import type {
  AgentJob,
  Block,
  Channel,
  ChatEntry,
  ComponentView,
  Config,
  FolderInfo,
  FoundBrain,
  Job,
  Level,
  LinkView,
  LogLine,
  Mode,
  ProcessedMeeting,
  RecorderStatus,
  Showcase,
  Spending,
} from './types';
import { OverviewScreen } from './screens/overview';
import { read_mode_needs } from './screens/mode_needs';
import { useScreenNotice } from './screen_notice';
import { ShowcaseRefused, wall_address, type ShowcaseRefusal } from './screens/showcase';
import { LinkScreen, pairing_now } from './screens/link';
import { ComponentsScreen, component_action } from './screens/components';
import type { SentRuns } from './screens/jobs';

// The landing screen and the two whose helpers the shell uses come with the page; every other screen (and the
// first-run wizard) is fetched when it is first opened, so the page keeps the code of what was shown, not of all.
// A screen is shown only once its code is here: when it cannot be fetched (Korvane stopped or started anew, the
// tab is left from that start) the page stays on what it shows and says so, never blanks.
export const STALE_PAGE = 'Korvane не отвечает — запустите её и откройте новый адрес';

/** A failed fetch of a screen's code: the page's server is gone or is another start's. */
export class StaleCode extends Error {}

const loaders = new Map<string, () => Promise<unknown>>();

function on_demand<M, K extends keyof M>(tab: string | null, load: () => Promise<M>, name: K) {
  let pending: Promise<M> | null = null;
  const get = () => {
    // A failure is not kept: the next click tries again.
    pending ??= load().catch((e: unknown) => {
      pending = null;
      throw new StaleCode(String(e));
    });
    return pending;
  };
  if (tab) loaders.set(tab, get);
  return lazy(() => get().then((m) => ({ default: m[name] as Extract<M[K], React.ComponentType<any>> })));
}

const FirstRunWizard = on_demand(null, () => import('./wizard'), 'FirstRunWizard');
const StatisticsScreen = on_demand('stats', () => import('./screens/stats'), 'StatisticsScreen');
const DashboardsScreen = on_demand('dashboards', () => import('./screens/dashboards'), 'DashboardsScreen');
const AgentChat = on_demand('agent', () => import('./screens/agent'), 'AgentChat');
const JobsScreen = on_demand('jobs', () => import('./screens/jobs'), 'JobsScreen');
const WorldsScreen = on_demand('worlds', () => import('./screens/worlds'), 'WorldsScreen');
const SourcesScreen = on_demand('sources', () => import('./screens/sources'), 'SourcesScreen');
const AccessScreen = on_demand('access', () => import('./screens/access'), 'AccessScreen');
const RecorderScreen = on_demand('recorder', () => import('./screens/recorder'), 'RecorderScreen');
const FilesScreen = on_demand('files', () => import('./screens/files'), 'FilesScreen');
const KeysScreen = on_demand('keys', () => import('./screens/keys'), 'KeysScreen');
const ModelsScreen = on_demand('models', () => import('./screens/models'), 'ModelsScreen');
const PromptsScreen = on_demand('prompts', () => import('./screens/models'), 'PromptsScreen');

/** Shows the stale-page text in place of a subtree whose code could not be fetched; other faults go on up. */
class KeepShown extends Component<{ children: React.ReactNode; fallback?: React.ReactNode }, { error: unknown }> {
  state: { error: unknown } = { error: null };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    if (!(this.state.error instanceof StaleCode)) throw this.state.error;
    return (
      <>
        {this.props.fallback}
        <p className="explain">{STALE_PAGE}</p>
      </>
    );
  }
}

export const nav_table: { id: string; label: string; subtitle: string }[] = [
  { id: 'overview', label: 'Обзор', subtitle: 'Статус агента, связи и записи одним взглядом' },
  { id: 'stats', label: 'Статистика', subtitle: 'Расходы, встречи и надёжность за последний период' },
  { id: 'dashboards', label: 'Дашборды', subtitle: 'Страницы с цифрами — их пишет агент по вашей просьбе' },
  { id: 'agent', label: 'Агент', subtitle: 'Разговор с мозгом — один на все входы' },
  { id: 'jobs', label: 'Задачи', subtitle: 'Что делается само — по расписанию и без напоминаний' },
  { id: 'worlds', label: 'Миры', subtitle: 'Герои, лор и события — то, из чего собираются сюжетные серии' },
  { id: 'sources', label: 'Источники', subtitle: 'Календарь, почта и ключ для видео — откуда задачи берут факты' },
  { id: 'files', label: 'Файлы агента', subtitle: 'Песочница, права и лента: что агент делает с диском' },
  { id: 'access', label: 'Доступы', subtitle: 'Кто может писать боту и что ему открыто' },
  { id: 'models', label: 'Нейронки', subtitle: 'Кто отвечает в чате, кто слушает встречи, кто рисует' },
  { id: 'prompts', label: 'Промпты', subtitle: 'Правила, которые дописываются к просьбам к моделям' },
  { id: 'keys', label: 'Ключи', subtitle: 'Чем платим моделям и чем входим в почту' },
  { id: 'link', label: 'Связь с маком', subtitle: 'Сопряжение и удалённый мозг' },
  { id: 'recorder', label: 'Записи встреч', subtitle: 'Что записано, расшифровано и обобщено' },
  { id: 'components', label: 'Компоненты', subtitle: 'Сервисы и инструменты, из которых собрана Korvane' },
];

export const POLL_SLOW_MS = 5000;
export const POLL_FAST_MS = 1000;
interface UpdateInfo {
  version: string;
  current_version: string;
}

// The line under the word mark: a recorder-only machine has no agent, and a node's agent thinks on the mac.
const wordmark_line = (mode: Mode | null) =>
  mode === 'recorder' ? 'диктофон встреч' : mode === 'node' ? 'агент с мозгом на маке' : 'локальный агент';

export function App() {
  const [tab, setTab] = useState('overview');
  const [components, setComponents] = useState<ComponentView[]>([]);
  const [anyRunning, setAnyRunning] = useState(false);
  const [logs, setLogs] = useState<Record<string, LogLine[]>>({});
  const [openLogs, setOpenLogs] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [safeMode, setSafeMode] = useState<string | null>(null);
  const [notice, setNotice] = useScreenNotice(tab);
  const [showcaseRefused, setShowcaseRefused] = useState<ShowcaseRefusal | null>(null);
  const [updateFound, setUpdateFound] = useState(false);
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [mode, setMode] = useState<Mode | null>(null);
  const [channel, setChannel] = useState<Channel>('stable');
  const [level, setLevel] = useState<Level>('project');
  const [recorder, setRecorder] = useState<RecorderStatus | null>(null);
  const [folder, setFolder] = useState<FolderInfo | null>(null);
  const [meetings, setMeetings] = useState<ProcessedMeeting[]>([]);
  const [brainReady, setBrainReady] = useState<boolean | null>(null);
  const [spending, setSpending] = useState<Spending | null>(null);
  const [link, setLink] = useState<LinkView | null>(null);
  const [found, setFound] = useState<FoundBrain[] | null>(null);
  const [looking, setLooking] = useState(false);
  const [brainHost, setBrainHost] = useState('');
  const [brainCode, setBrainCode] = useState('');
  const [pairing, setPairing] = useState<string | null>(null);
  const [discoveryHint, setDiscoveryHint] = useState<string | null>(null);
  const [remote, setRemote] = useState<unknown[] | null>(null);
  const [remoteStale, setRemoteStale] = useState(false);
  const [where, setWhereState] = useState<'local' | 'remote'>('local');
  const [jobs, setJobs] = useState<Job[]>([]);
  const [sentRuns, setSentRuns] = useState<SentRuns>({});
  const [agentJobs, setAgentJobs] = useState<AgentJob[]>([]);
  const [chat, setChat] = useState<ChatEntry[]>([]);
  const [question, setQuestion] = useState('');
  const [thinking, setThinking] = useState(false);
  const [streaming, setStreaming] = useState('');
  const [blocks, setBlocksState] = useState<Block[]>(() => read_blocks(local_get(BLOCKS_KEY)));
  const setBlocks = (b: Block[]) => {
    setBlocksState(b);
    local_set(BLOCKS_KEY, JSON.stringify(b));
  };
  const [askFocus, setAskFocus] = useState(0);
  const [recorderKnown, setRecorderKnown] = useState(false);
  // The program stopped answering, or a screen's code could not be fetched: this tab is left from a start that
  // is over, and only a new address (with its new token) reaches the one running now.
  const [lost, setLost] = useState(false);
  const [stale, setStale] = useState(false);

  const whereChosen = useRef(false);
  const componentsRef = useRef<ComponentView[]>([]);
  componentsRef.current = components;
  const thinkingRef = useRef(false);
  const whereRef = useRef<'local' | 'remote'>('local');

  // One deduplicating wrapper per polled value, for the life of App.
  const dd = useRef<{
    link: (v: LinkView) => void;
    brainReady: (v: boolean) => void;
    spending: (v: Spending) => void;
    jobs: (v: Job[]) => void;
    agentJobs: (v: AgentJob[]) => void;
    remote: (v: unknown[]) => void;
    recorder: (v: RecorderStatus) => void;
    meetings: (v: ProcessedMeeting[]) => void;
  } | null>(null);
  if (!dd.current) {
    dd.current = {
      link: dedupe_setter(setLink),
      brainReady: dedupe_setter(setBrainReady),
      spending: dedupe_setter(setSpending),
      jobs: dedupe_setter(setJobs),
      agentJobs: dedupe_setter(setAgentJobs),
      remote: dedupe_setter(setRemote),
      recorder: dedupe_setter(setRecorder),
      meetings: dedupe_setter(setMeetings),
    };
  }

  // Leaves the screen shown only once the next one's code is here; the last click wins.
  const wanted = useRef('overview');
  const go = useCallback((id: string) => {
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
  }, []);
  useEffect(
    () =>
      on_lost((l) => {
        setLost(l);
        if (!l) setStale(false);
      }),
    [],
  );

  const setWhereValue = useCallback((w: 'local' | 'remote') => {
    whereRef.current = w;
    setWhereState(w);
  }, []);

  const reloadComponents = useCallback(async (atStart = false) => {
    try {
      const rows = await invoke<ComponentView[]>('components');
      setComponents(rows);
      setAnyRunning(rows.some((r) => r.status?.state === 'running'));
    } catch (e) {
      if (atStart) setLoadError(error_text(e));
    }
  }, []);

  // `atStart`: the search the first load starts by itself. Its failure (no discovery daemon on this machine) is
  // no fault of the user's: a calm hint, where a search the user asked for shows its failure as usual.
  const lookForMacs = useCallback(async (atStart = false) => {
    setLooking(true);
    try {
      const list = await invoke<FoundBrain[]>('link_discover');
      setDiscoveryHint(null);
      setFound(list);
      // Never a guess between two open pairing windows: the user picks the row then.
      const withCode = list.filter((b) => b.code);
      const pick = withCode.length === 1 ? withCode[0] : withCode.length === 0 && list.length === 1 ? list[0] : undefined;
      if (pick) {
        setBrainHost(pick.host);
        if (pick.code) setBrainCode(pick.code);
      }
    } catch (e) {
      if (atStart) {
        setDiscoveryHint(error_text(e));
      } else {
        setDiscoveryHint(null);
        setPairing(error_text(e));
        setFound([]);
      }
    } finally {
      setLooking(false);
    }
  }, []);

  useEffect(() => {
    let alive = true;
    const d = dd.current!;

    void reloadComponents(true);
    invoke<string | null>('load_error').then((v) => alive && setLoadError(v ?? null), () => {});
    invoke<string | null>('safe_mode').then((v) => alive && setSafeMode(v ?? null), () => {});
    invoke<FolderInfo>('meetings_folder').then((v) => alive && setFolder(v), () => {});
    invoke<LinkView>('link_state').then(
      (v) => {
        if (!alive) return;
        setLink(v);
        if (!v || !v.brain) void lookForMacs(true);
      },
      () => {},
    );

    const slow = setInterval(() => {
      invoke<LinkView>('link_state').then(d.link, () => {});
      invoke<boolean>('brain_ready').then(d.brainReady, () => {});
      invoke<Spending>('brain_spending').then(d.spending, () => {});
      invoke<Job[]>('jobs_list').then(d.jobs, () => {});
      invoke<AgentJob[]>('agent_jobs').then(d.agentJobs, () => {});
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
            setShowcaseRefused({ text: error_text(e), address });
          });
        },
        () => {},
      );
      invoke<unknown[] | null>('link_components').then(
        (v) => {
          if (v === null || v === undefined) {
            setRemoteStale(true);
            return;
          }
          d.remote(v);
          setRemoteStale(false);
          if (!whereChosen.current) setWhereValue('remote');
        },
        () => setRemoteStale(true),
      );
    }, POLL_SLOW_MS);

    invoke<Job[]>('jobs_list').then(
      (v) => alive && setJobs(v),
      (e) => alive && setLoadError(`Задачи не прочитались: ${error_text(e)}`),
    );
    invoke<boolean>('brain_ready').then(
      (v) => alive && setBrainReady(v),
      () => alive && setBrainReady(false),
    );
    invoke<Spending>('brain_spending').then((v) => alive && setSpending(v), () => {});

    // The recorder's state at once, not only from the first tick of the fast poll; the wait for it is bounded.
    const known = () => alive && setRecorderKnown(true);
    invoke<RecorderStatus>('recorder_status').then((v) => {
      if (alive) d.recorder(v);
      known();
    }, known);
    const knownAnyway = setTimeout(known, 1500);

    const fast = setInterval(() => {
      invoke<RecorderStatus>('recorder_status').then(d.recorder, () => {});
      invoke<ProcessedMeeting[]>('processed_meetings').then(d.meetings, () => {});
    }, POLL_FAST_MS);

    invoke<Config>('get_config').then(
      (c) => {
        if (!alive) return;
        setConfigured(c.configured === true);
        setMode(c.mode);
        setChannel(c.channel);
        setLevel(c.sandbox_level ?? 'project');
      },
      () => alive && setConfigured(true),
    );

    const offDelta = listen('korvane://brain-delta', (m) => {
      if (typeof m.payload === 'string') setStreaming((s) => s + m.payload);
    });
    const offEvent = listen('korvane://event', (m) => {
      const ev = classify_event(m.payload);
      if (ev.kind === 'ask') {
        go('agent');
        // the shortcut means "ask": the question field takes the keys at once
        setAskFocus((n) => n + 1);
      }
      else if (ev.kind === 'notice' || ev.kind === 'sign_in') setNotice(ev.text);
      else if (ev.kind === 'status') {
        setComponents((rows) => rows.map((r) => (r.id === ev.id ? { ...r, status: ev.status } : r)));
        void reloadComponents();
      } else if (ev.kind === 'log') setLogs((all) => append_log(all, ev.id, ev.line));
    });

    return () => {
      alive = false;
      clearInterval(slow);
      clearInterval(fast);
      clearTimeout(knownAnyway);
      offDelta();
      offEvent();
    };
  }, [reloadComponents, lookForMacs, setWhereValue, go]);

  const ask = useCallback(async () => {
    const text = question.trim();
    if (!text || thinkingRef.current) return;
    thinkingRef.current = true;
    setChat((c) => [...c, { who: 'human', text }]);
    setQuestion('');
    setStreaming('');
    setThinking(true);
    try {
      const r = await invoke<{
        text: string;
        model: string;
        billed_as: string;
        reason: string;
        took_ms: number;
        cost: number;
      }>('brain_ask', { text });
      setChat((c) => [...c, { who: 'agent', text: r.text, note: answer_note(r) }]);
      invoke<Spending>('brain_spending').then(setSpending, () => {});
    } catch (e) {
      setChat((c) => [...c, { who: 'error', text: error_text(e) }]);
    } finally {
      setStreaming('');
      setThinking(false);
      thinkingRef.current = false;
    }
  }, [question]);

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
    await reloadComponents();
  };

  const startMode = async () => {
    const before = componentsRef.current;
    try {
      await invoke('start_mode');
    } catch (e) {
      setNotice(`Не удалось запустить режим: ${error_text(e)}`);
      await reloadComponents();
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
      setComponents(rows);
      setAnyRunning(rows.some((r) => r.status?.state === 'running'));
      setNotice(mode_start_summary(before, rows, mode));
    } catch (e) {
      setNotice(`Режим запущен, но список компонентов не прочитался: ${error_text(e)}`);
    }
  };

  const chooseChannel = (c: Channel) => {
    setChannel(c);
    invoke('set_channel', { channel: c }).catch((e) => setNotice(error_text(e)));
  };

  // ---- handlers of the link, recorder and components screens ----

  // One pairing at a time: a second press would spend the code again and replace the answer by its failure.
  const joining = useRef(false);
  const pair = async () => {
    if (joining.current) return;
    joining.current = true;
    setPairing(pairing_now);
    try {
      const dev = await invoke<{ name: string }>('link_join', { host: brainHost, code: brainCode });
      setPairing(`сопряжено с ${dev.name}`);
      setBrainCode('');
      // The brain's pairing window closed with this pairing, so the search's codes are spent: after a revoke the
      // screen starts from the fields, never from a row whose code no longer opens anything.
      setFound(null);
      setLink(await invoke<LinkView>('link_state'));
    } catch (e) {
      setPairing(error_text(e));
    } finally {
      joining.current = false;
    }
  };

  const revoke = async (fingerprint: string) => {
    try {
      await invoke('link_revoke', { fingerprint });
      setLink(await invoke<LinkView>('link_state'));
      setPairing('устройство отозвано');
    } catch (e) {
      setPairing(error_text(e));
    }
  };

  const becomeNode = async () => {
    try {
      const c = await invoke<Config>('set_mode', { mode: 'node' });
      setMode(c.mode);
    } catch {
      /* nothing is shown */
    }
  };

  const recordNow = async () => {
    try {
      setRecorder(await invoke<RecorderStatus>('record_now'));
    } catch (e) {
      setNotice(`Не начать запись: ${error_text(e)}`);
    }
  };

  const stopRecording = async () => {
    try {
      setRecorder(await invoke<RecorderStatus>('stop_recording'));
    } catch (e) {
      setNotice(`Не остановить запись: ${error_text(e)}`);
    }
  };

  // The folder from the desktop's dialog; where there is none (no window), the screen asks for it as text.
  // The refusal's text, or null once the folder is set; the typed path shows it beside its field.
  const saveFolder = async (path: string): Promise<string | null> => {
    try {
      setFolder(await invoke<FolderInfo>('set_meetings_folder', { path }));
      return null;
    } catch (e) {
      return error_text(e);
    }
  };

  const chooseFolder = async (): Promise<'type' | undefined> => {
    let path: unknown;
    try {
      path = await dialog.open({ directory: true, title: 'Куда писать встречи' });
    } catch {
      return 'type';
    }
    if (typeof path === 'string') {
      const refused = await saveFolder(path);
      if (refused) setFolder((f) => (f ? { ...f, warning: refused } : f));
    }
    return undefined;
  };

  const openArtifact = async (path: string) => {
    try {
      await opener.open_path(path);
    } catch (e) {
      setNotice(`Не открыть ${path}: ${error_text(e)}`);
    }
  };

  const meetingAction = async (cmd: string, args: Record<string, unknown>, after?: string) => {
    try {
      setMeetings(await invoke<ProcessedMeeting[]>(cmd, args));
      if (after) setNotice(after);
    } catch (e) {
      setNotice(error_text(e));
    }
  };

  const setWhere = (w: 'local' | 'remote') => {
    whereChosen.current = true;
    setWhereValue(w);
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
        reload: () => reloadComponents(),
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

  const toggleJob = async (id: string, enabled: boolean) => {
    try {
      setJobs(await invoke<Job[]>('job_toggle', { id, enabled }));
    } catch (e) {
      setNotice(error_text(e));
    }
  };

  const runJob = async (id: string) => {
    setBusy(id);
    const before = jobs.find((j) => j.id === id)?.last;
    try {
      const rows = await invoke<Job[]>('job_run', { id });
      setJobs(rows);
      // A local run is awaited and comes back with its outcome; one the mac took comes back unchanged, and its
      // outcome arrives with a later listing.
      const after = rows.find((j) => j.id === id)?.last;
      setSentRuns((s) => {
        const { [id]: _, ...rest } = s;
        return before && after && JSON.stringify(before) === JSON.stringify(after) ? { ...rest, [id]: before } : rest;
      });
    } catch (e) {
      setNotice(error_text(e));
    }
    setBusy(null);
  };

  // Until the settings and the recorder's first answer are in, the start-up mark of index.html stays: the first
  // overview drawn shows the recorder as it is, never "выключено" for a moment.
  if (configured === null || (configured && !recorderKnown)) return <BootMark />;
  if (configured === false) {
    return (
      <KeepShown fallback={<BootMark />}>
        <Suspense fallback={<BootMark />}>
          <FirstRunWizard
            onDone={(m) => {
              setConfigured(true);
              setMode(m);
              void reloadComponents();
            }}
          />
          <FirstScreen name="wizard" />
        </Suspense>
      </KeepShown>
    );
  }

  const current = nav_table.find((n) => n.id === tab) ?? nav_table[0];
  const remoteName = link?.brain?.name ?? null;
  const remoteRows = where === 'remote' ? (remote as ComponentView[] | null) : null;

  let screen: React.ReactNode = null;
  switch (tab) {
    case 'overview':
      screen = (
        <OverviewScreen
          components={components}
          remote={remoteRows}
          remoteName={remoteName}
          mode={mode}
          link={link}
          recorder={recorder}
          folder={folder}
          spending={spending}
          brainReady={brainReady}
          go={go}
        />
      );
      break;
    case 'stats':
      screen = <StatisticsScreen spending={spending} meetings={meetings} components={components} folder={folder} />;
      break;
    case 'dashboards':
      screen = <DashboardsScreen blocks={blocks} setBlocks={setBlocks} />;
      break;
    case 'agent':
      screen = (
        <AgentChat
          chat={chat}
          streaming={streaming}
          thinking={thinking}
          question={question}
          setQuestion={setQuestion}
          ask={ask}
          brainReady={brainReady}
          spending={spending}
          focus={askFocus}
        />
      );
      break;
    case 'jobs':
      screen = (
        <JobsScreen jobs={jobs} agentJobs={agentJobs} busy={busy} toggle={toggleJob} runNow={runJob} mode={mode} go={setTab} sent={sentRuns} />
      );
      break;
    case 'worlds':
      screen = <WorldsScreen />;
      break;
    case 'sources':
      screen = <SourcesScreen />;
      break;
    case 'files':
      screen = <FilesScreen level={level} setLevel={setLevel} />;
      break;
    case 'access':
      screen = <AccessScreen onNode={mode === 'node'} />;
      break;
    case 'models':
      screen = <ModelsScreen />;
      break;
    case 'prompts':
      screen = <PromptsScreen />;
      break;
    case 'keys':
      screen = <KeysScreen onNode={mode === 'node'} />;
      break;
    case 'link':
      screen = (
        <LinkScreen
          link={link}
          found={found}
          looking={looking}
          brainHost={brainHost}
          setBrainHost={setBrainHost}
          brainCode={brainCode}
          setBrainCode={setBrainCode}
          pairing={pairing}
          pair={pair}
          lookForMacs={() => void lookForMacs()}
          discoveryHint={discoveryHint}
          revoke={revoke}
          mode={mode}
          becomeNode={becomeNode}
        />
      );
      break;
    case 'recorder':
      screen = (
        <RecorderScreen
          recorder={recorder}
          folder={folder}
          meetings={meetings}
          recordNow={recordNow}
          stopRecording={stopRecording}
          chooseFolder={chooseFolder}
          saveFolder={saveFolder}
          openArtifact={openArtifact}
          retry={(id) => meetingAction('retry_meeting', { id })}
          reprocess={(id) => meetingAction('reprocess_meeting', { id })}
          reprocessAll={() => meetingAction('reprocess_all_meetings', {}, 'Встречи поставлены в очередь на переразбор')}
          openKeys={() => go('keys')}
        />
      );
      break;
    case 'components':
      screen = (
        <ComponentsScreen
          components={components}
          remote={remote as ComponentView[] | null}
          remoteStale={remoteStale}
          remoteName={remoteName}
          mode={mode}
          where={where}
          setWhere={setWhere}
          logs={logs}
          openLogs={openLogs}
          busy={busy}
          act={act}
          showLogs={showLogs}
          loadFailed={loadError !== null}
        />
      );
      break;
  }

  const nav_button = (n: (typeof nav_table)[number]) => (
    <button key={n.id} className={n.id === tab ? 'on' : undefined} onClick={() => go(n.id)}>
      <span className="dot" style={{ background: n.id === tab ? 'var(--accent)' : 'var(--off)' }} />
      {n.label}
    </button>
  );

  return (
    <div className="shell">
      <aside className="sidebar">
        <div className="wordmark">
          <b>Korvane</b>
          <span>{wordmark_line(mode)}</span>
        </div>
        <nav className="nav">
          {nav_groups(nav_table, mode).own.map(nav_button)}
          {mode === 'recorder' && <p className="nav-group">Для агента — в режиме «Диктофон» не работают</p>}
          {nav_groups(nav_table, mode).agent.map(nav_button)}
        </nav>
        <div className="spacer" />
        <label className="label">
          канал обновлений
          <select id="channel" value={channel} onChange={(e) => chooseChannel(e.target.value as Channel)}>
            <option value="dev">для разработчиков</option>
            <option value="beta">бета</option>
            <option value="stable">стабильный</option>
          </select>
        </label>
      </aside>
      <div className="main">
        <header className="topbar">
          <div>
            <h1>{current.label}</h1>
            <p>{current.subtitle}</p>
          </div>
          <div className="actions">
            <button onClick={checkUpdate}>Обновления</button>
            <button onClick={refresh}>Проверить</button>
            {anyRunning ? (
              <button className="danger" onClick={stopAll}>
                Остановить всё
              </button>
            ) : (
              <button className="accent" onClick={startMode}>
                Запустить режим
              </button>
            )}
          </div>
        </header>
        <main className="content">
          {(lost || stale) && <div className="error-box">{STALE_PAGE}</div>}
          {safeMode && <div className="error-box">{safeMode}</div>}
          {loadError && <div className="error-box">{loadError}</div>}
          {showcaseRefused && <ShowcaseRefused refusal={showcaseRefused} close={() => setShowcaseRefused(null)} />}
          {notice && (
            <p className="explain">
              {notice}
              {updateFound && (
                <button className="small accent" style={{ marginLeft: 10 }} onClick={installUpdate}>
                  Установить
                </button>
              )}
              <button className="small" style={{ marginLeft: 10 }} aria-label="Закрыть сообщение" onClick={() => setNotice(null)}>
                ×
              </button>
            </p>
          )}
          <KeepShown key={tab}>
            <Suspense fallback={null}>{screen}</Suspense>
          </KeepShown>
          <FirstScreen name={tab} />
        </main>
      </div>
    </div>
  );
}

// Once per page: the interface's first screen, drawn with its first state, is told to the program, which prints it
// beside the window's other marks (start-up figures are measured to it).
let first_drawn = false;
function FirstScreen({ name }: { name: string }) {
  useEffect(() => {
    if (first_drawn) return;
    first_drawn = true;
    // The frame after this commit's frame: the screen has been painted by then.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        performance.mark('korvane:interface-drawn');
        invoke('interface_drawn', { screen: name }).catch(() => {});
      }),
    );
  }, [name]);
  return null;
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
