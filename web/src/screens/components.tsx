// Components of this machine or of the paired Mac, with their actions and logs.
import { useEffect, useRef, useState } from 'react';
import { invoke, opener } from '../bridge';
import { component_row_style, error_text, for_mode, plural_ru } from '../helpers';
import type { ComponentView, LogLine, Mode } from '../types';

export interface ComponentsProps {
  components: ComponentView[];
  remote: ComponentView[] | null;
  remoteStale: boolean;
  remoteName: string | null;
  mode: Mode | null;
  where: 'local' | 'remote';
  setWhere: (w: 'local' | 'remote') => void;
  logs: Record<string, LogLine[]>;
  openLogs: string | null;
  busy: string | null;
  act: (id: string, command: string) => void;
  showLogs: (id: string) => void;
  /** the manifests folder could not be read (the load-error box says why); without it an empty list only means none yet */
  loadFailed?: boolean;
}

const ACTIVE = ['running', 'starting', 'unhealthy'];

/** Why some components are not listed: a node's mac does their work; a recorder does not do it at all. */
export function hidden_text(n: number, mode: Mode | null): string {
  const what = `${n} ${plural_ru(n, 'компонент', 'компонента', 'компонентов')}`;
  const needed = plural_ru(n, 'не нужен', 'не нужны', 'не нужны');
  if (mode === 'node') return `${what} этой машине ${needed} — ${plural_ru(n, 'его', 'их', 'их')} работу делает мак.`;
  return `${what} в режиме «${mode === 'recorder' ? 'Диктофон' : 'Всё на этой машине'}» ${needed}.`;
}

export function component_buttons(c: ComponentView, where: 'local' | 'remote'): string[] {
  const state = c.status?.state;
  const out: string[] = [];
  if (c.installed !== true) out.push('install_component');
  if (c.installed !== false && c.kind === 'service' && !ACTIVE.includes(state)) out.push('start_component');
  if (ACTIVE.includes(state)) out.push('stop_component');
  if (c.installed !== false && c.kind === 'service') out.push('restart_component');
  if (where === 'local') out.push('logs');
  return out;
}

export { component_action, type ActionDeps } from './components_state';

const button_labels: Record<string, string> = {
  install_component: 'Установить',
  start_component: 'Запустить',
  stop_component: 'Остановить',
  restart_component: 'Починить',
};

/**
 * The empty local list: what a manifest is, which folder the manifests are read from, and a button that makes the
 * folder when it is not there yet and opens it.
 */
export function EmptyManifests({ folder }: { folder: string | null }) {
  const [opened, setOpened] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const open = async () => {
    setOpened(null);
    setFailure(null);
    try {
      const made = await invoke<string>('make_manifests_dir');
      await opener.open_path(made);
      setOpened(`Открыл папку ${made} в файловом менеджере.`);
    } catch (e) {
      setFailure(`Папку не открыть: ${error_text(e)}. Откройте её сами по пути выше.`);
    }
  };
  return (
    <>
      <p className="muted">
        Компонентов пока нет — в папке манифестов ни одного описания, ничего не сломалось. Компонент появится, когда его
        манифест ляжет в эту папку.
      </p>
      <p className="muted">
        Манифест — это файл с расширением .json, одно описание компонента: что это за программа (сервис, который Korvane
        держит запущенным, или инструмент, который зовут другие), как её поставить, запустить и проверить, что она жива.
        Поля и пример описаны в README, в разделе «Component manifests»; манифест рантайма агента даёт его поставщик.
      </p>
      <p className="muted">
        Папка манифестов: {folder ? <code>{folder}</code> : 'не узнать — приложение не ответило'}. Положите манифест в эту
        папку и перезапустите Korvane: папка читается при запуске. Другую папку задаёт переменная окружения
        KORVANE_MANIFESTS.
      </p>
      <div className="row">
        <button onClick={() => void open()}>Открыть папку манифестов</button>
      </div>
      {opened && <p className="muted manifests-open">{opened}</p>}
      {failure && <p className="explain manifests-open">{failure}</p>}
    </>
  );
}

export function ComponentsScreen(p: ComponentsProps) {
  const [showAll, setShowAll] = useState(false);
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    invoke<string>('manifests_folder').then(
      (f) => alive && setFolder(f),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const shown: ComponentView[] | null =
    p.where === 'remote' ? p.remote : showAll ? p.components : for_mode(p.components, p.mode);
  const hidden = p.where === 'local' ? p.components.length - (shown?.length ?? 0) : 0;
  return (
    <>
      {p.remoteName && (
        <div className="period" style={{ marginBottom: 14 }}>
          <button className={p.where === 'local' ? 'on' : undefined} aria-pressed={p.where === 'local'} onClick={() => p.setWhere('local')}>
            Эта машина
          </button>
          <button className={p.where === 'remote' ? 'on' : undefined} aria-pressed={p.where === 'remote'} onClick={() => p.setWhere('remote')}>
            {p.remoteName}
          </button>
        </div>
      )}
      {p.where === 'remote' && (
        <p className="dim">
          Кнопки исполняет сам мак: по каналу едет имя действия, а не команда для шелла. Установка идёт минуты — следите за
          состоянием в этом же списке, он обновляется сам.
        </p>
      )}
      {shown === null && (
        <p className="explain">
          Мозг не ответил — канала нет или он перезапускается. Это не значит, что на маке ничего не установлено.
        </p>
      )}
      {p.where === 'remote' && shown !== null && p.remoteStale && (
        <p className="dim">Мак не ответил на последний опрос — показано прежнее состояние.</p>
      )}
      {p.where === 'local' && hidden > 0 && (
        <p className="dim">
          {hidden_text(hidden, p.mode)}{' '}
          <button className="link" onClick={() => setShowAll(true)}>
            Показать всё
          </button>
        </p>
      )}
      {shown !== null &&
        shown.length === 0 &&
        // Components the mode does not need are not "none yet": the line above counts them.
        hidden === 0 &&
        (p.where === 'remote' || p.loadFailed ? (
          <p className="muted">Компонентов нет — манифесты не загрузились.</p>
        ) : (
          <EmptyManifests folder={folder} />
        ))}
      {(shown ?? []).map((c) => {
        const st = component_row_style(c);
        const lines = p.logs[c.id] ?? [];
        return (
          <section key={c.id} className="card">
            <div className="card-head">
              <span className="dot" style={{ background: st.color }} />
              <h2>{c.name}</h2>
              <span className="muted">{st.label}</span>
              {c.pid ? <code>pid {c.pid}</code> : null}
              {c.ram_mb && c.ram_mb > 0 ? <code>{c.ram_mb} МБ RAM</code> : null}
              {c.restarts && c.restarts > 0 ? <code>перезапусков {c.restarts}</code> : null}
            </div>
            {c.description && (
              <p className="muted" style={{ margin: 0 }}>
                {c.description}
              </p>
            )}
            {c.explain && <p className="explain">{c.explain}</p>}
            <div className="card-actions">
              {component_buttons(c, p.where).map((b) =>
                b === 'logs' ? (
                  <button key={b} onClick={() => p.showLogs(c.id)}>
                    {p.openLogs === c.id ? 'Скрыть логи' : 'Логи'}
                  </button>
                ) : (
                  <button
                    key={b}
                    className={b === 'install_component' ? 'accent' : undefined}
                    disabled={p.busy === c.id}
                    onClick={() => p.act(c.id, b)}
                  >
                    {button_labels[b]}
                  </button>
                ),
              )}
            </div>
            {p.openLogs === c.id && <LogBox lines={lines} />}
          </section>
        );
      })}
    </>
  );
}

/** A component's log, opened at its newest line and following new ones while the reader stays at the bottom. */
function LogBox({ lines }: { lines: LogLine[] }) {
  const box = useRef<HTMLDivElement | null>(null);
  const atEnd = useRef(true);
  useEffect(() => {
    const b = box.current;
    if (b && atEnd.current) b.scrollTop = b.scrollHeight;
  }, [lines.length]);
  return (
    <div
      className="logs"
      ref={box}
      onScroll={(e) => {
        const b = e.currentTarget;
        atEnd.current = b.scrollHeight - b.scrollTop - b.clientHeight < 4;
      }}
    >
      {lines.length === 0 ? 'пусто' : lines.map((l, i) => <div key={i}>{l.text}</div>)}
    </div>
  );
}
