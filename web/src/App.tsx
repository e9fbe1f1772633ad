// The main window's frame: the side bar, the top bar, the notices and the screen shown. Its state lives in hooks
// beside the screens that use it (screens/*_state.ts) and in frame_state.ts for the frame's own.
import { Suspense, useEffect, useRef } from 'react';
import { AGENT_GROUP, MAC_GROUP, for_mode, nav_groups } from './helpers';
import { useNotices, useSettings, useShowcase, useTabs } from './frame_state';
import { KeepShown, STALE_PAGE, on_demand, screen_loaders } from './on_demand';
import { BootMark, FirstScreen } from './start_mark';
import type { Channel, Mode } from './types';
import { OverviewScreen } from './screens/overview';
import { ShowcaseRefused } from './screens/showcase';
import { useBrain, useChat } from './screens/agent_state';
import { useComponents } from './screens/components_state';
import { useBlocks } from './screens/dashboards_state';
import { useJobs } from './screens/jobs_state';
import { useLink } from './screens/link_state';
import { useRecorder } from './screens/recorder_state';

// The overview comes with the frame (the start shows the wizard before it when the settings say it is not done);
// every other screen when it is first opened.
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
const LinkScreen = on_demand('link', () => import('./screens/link'), 'LinkScreen');
const ComponentsScreen = on_demand('components', () => import('./screens/components'), 'ComponentsScreen');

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

// The line under the word mark: a recorder-only machine has no agent, and a node's agent thinks on the mac.
const wordmark_line = (mode: Mode | null) =>
  mode === 'recorder' ? 'диктофон встреч' : mode === 'node' ? 'агент с мозгом на маке' : 'локальный агент';

export function App() {
  const { tab, go, setTab, gone } = useTabs(screen_loaders);
  const notices = useNotices(tab);
  const { setNotice, setLoadError } = notices;
  const settings = useSettings(setNotice);
  const { mode } = settings;
  const showcase = useShowcase();
  const comps = useComponents(mode, setNotice, setLoadError);
  const link = useLink(settings.setMode);
  const rec = useRecorder(setNotice);
  const brain = useBrain();
  const chat = useChat(go, brain.setSpending, mode === 'node');
  const jobs = useJobs(setNotice, setLoadError);
  const dash = useBlocks();

  // Esc closes the top bar's message as its «×» does, and the showcase's refusal as its «Понятно»; a question or a
  // dialog that takes Esc itself keeps it.
  const closers = useRef({ setNotice, closeShowcase: showcase.close });
  closers.current = { setNotice, closeShowcase: showcase.close };
  useEffect(() => {
    const close = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      closers.current.setNotice(null);
      closers.current.closeShowcase();
    };
    document.addEventListener('keydown', close);
    return () => document.removeEventListener('keydown', close);
  }, []);

  // Until the settings and the recorder's first answer are in, the start-up mark of index.html stays: the first
  // overview drawn shows the recorder as it is, never "выключено" for a moment.
  if (settings.configured === null || (settings.configured && !rec.known)) return <BootMark />;

  const current = nav_table.find((n) => n.id === tab) ?? nav_table[0];
  const remoteName = link.link?.brain?.name ?? null;

  let screen: React.ReactNode = null;
  switch (tab) {
    case 'overview':
      screen = (
        <OverviewScreen
          components={comps.components}
          remote={comps.where === 'remote' ? comps.remote : null}
          remoteName={remoteName}
          mode={mode}
          link={link.link}
          recorder={rec.recorder}
          folder={rec.folder}
          spending={brain.spending}
          brainReady={brain.brainReady}
          go={go}
        />
      );
      break;
    case 'stats':
      screen = (
        <StatisticsScreen
          spending={brain.spending}
          meetings={rec.meetings}
          meetingsRead={rec.meetingsRead}
          components={for_mode(comps.components, mode)}
          folder={rec.folder}
        />
      );
      break;
    case 'dashboards':
      screen = <DashboardsScreen blocks={dash.blocks} setBlocks={dash.setBlocks} />;
      break;
    case 'agent':
      screen = <AgentChat {...chat} brainReady={brain.brainReady} spending={brain.spending} />;
      break;
    case 'jobs':
      screen = (
        <JobsScreen
          jobs={jobs.jobs}
          agentJobs={jobs.agentJobs}
          busy={jobs.busy}
          toggle={jobs.toggle}
          runNow={jobs.runNow}
          mode={mode}
          go={setTab}
          sent={jobs.sent}
        />
      );
      break;
    case 'worlds':
      screen = <WorldsScreen />;
      break;
    case 'sources':
      screen = <SourcesScreen onNode={mode === 'node'} />;
      break;
    case 'files':
      screen = <FilesScreen level={settings.level} setLevel={settings.setLevel} />;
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
      screen = <LinkScreen {...link} mode={mode} brainReady={brain.brainReady} />;
      break;
    case 'recorder':
      screen = <RecorderScreen {...rec} openKeys={() => go('keys')} />;
      break;
    case 'components':
      screen = (
        <ComponentsScreen
          components={comps.components}
          remote={comps.remote}
          remoteStale={comps.remoteStale}
          remoteName={remoteName}
          mode={mode}
          where={comps.where}
          setWhere={comps.setWhere}
          logs={comps.logs}
          openLogs={comps.openLogs}
          busy={comps.busy}
          act={comps.act}
          showLogs={comps.showLogs}
          loadFailed={notices.loadError !== null}
        />
      );
      break;
  }

  const groups = nav_groups(nav_table, mode);
  const nav_button = (n: (typeof nav_table)[number]) => (
    <button
      key={n.id}
      className={n.id === tab ? 'on' : undefined}
      aria-current={n.id === tab ? 'page' : undefined}
      onClick={() => go(n.id)}
    >
      <span className="dot" aria-hidden="true" style={{ background: n.id === tab ? 'var(--accent)' : 'var(--off)' }} />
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
        <nav className="nav" aria-label="Разделы">
          {groups.own.map(nav_button)}
          {groups.mac.length > 0 && <p className="nav-group">{MAC_GROUP}</p>}
          {groups.mac.map(nav_button)}
          {groups.agent.length > 0 && <p className="nav-group">{AGENT_GROUP}</p>}
          {groups.agent.map(nav_button)}
        </nav>
        <div className="spacer" />
        <label className="label">
          канал обновлений
          <select id="channel" value={settings.channel} onChange={(e) => settings.chooseChannel(e.target.value as Channel)}>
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
            <button onClick={notices.checkUpdate}>Обновления</button>
            <button onClick={comps.refresh}>Проверить</button>
            {comps.anyRunning ? (
              <button className="danger" onClick={comps.stopAll}>
                Остановить всё
              </button>
            ) : (
              <button className="accent" onClick={comps.startMode}>
                Запустить режим
              </button>
            )}
          </div>
        </header>
        <main className="content">
          {gone && (
            <div className="error-box" role="alert">
              {STALE_PAGE}
            </div>
          )}
          {notices.safeMode && (
            <div className="error-box" role="alert">
              {notices.safeMode}
            </div>
          )}
          {notices.loadError && (
            <div className="error-box" role="alert">
              {notices.loadError}
            </div>
          )}
          {showcase.refused && <ShowcaseRefused refusal={showcase.refused} close={showcase.close} />}
          {notices.notice && (
            <p className="explain top-notice" role="status">
              <span className="top-notice-text">{notices.notice}</span>
              {notices.updateFound && (
                <button className="small accent" onClick={notices.installUpdate}>
                  Установить
                </button>
              )}
              <button className="small" aria-label="Закрыть сообщение" onClick={() => setNotice(null)}>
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
