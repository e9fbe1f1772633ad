// The agent's file sandbox: the write level, a browser of its folders and the journal of what the agent did.
// The screen only reads the sandbox and sets the level; it never changes files itself.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { dedupe_setter, error_text, ru_time } from '../helpers';
import type { Config, Level } from '../types';

export interface DirEntry {
  name: string;
  is_dir: boolean;
  size: number;
}

export interface Act {
  what: string;
  path: string;
  size: number;
  at: number;
  refused: string | null;
}

export const sandbox_levels: { id: Level; label: string; tip: string }[] = [
  { id: 'read-only', label: 'Только чтение', tip: 'агент ничего не пишет' },
  { id: 'project', label: 'Своя папка', tip: 'читает всё, пишет в «проект»' },
  { id: 'full', label: 'Весь корень', tip: 'пишет везде в песочнице' },
];

export const journal_verbs: Record<string, string> = {
  write: 'записал',
  read: 'прочитал',
  delete: 'удалил',
  mkdir: 'создал папку',
  restore: 'вернул',
};

export function journal_verb(what: string): string {
  return Object.hasOwn(journal_verbs, what) ? journal_verbs[what] : what;
}

export function format_size(n: number | null | undefined): string {
  if (!n) return '';
  if (n < 1024) return `${n} Б`;
  if (n < 1048576) return `${Math.round(n / 1024)} КБ`;
  return `${Math.round(n / 1048576)} МБ`;
}

/** The folder a name inside `path` opens. */
export function child_path(path: string, name: string): string {
  return path ? `${path}/${name}` : name;
}

/** The folder "Вверх" opens. */
export function parent_path(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? '' : path.slice(0, cut);
}

export function FilesScreen({ level, setLevel }: { level: Level; setLevel: (l: Level) => void }) {
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<DirEntry[] | null>(null);
  const [feed, setFeed] = useState<Act[]>([]);
  const [error, setError] = useState<string | null>(null);
  const setters = useRef<{ entries: (e: DirEntry[]) => void; feed: (f: Act[]) => void } | null>(null);
  if (!setters.current) setters.current = { entries: dedupe_setter(setEntries), feed: dedupe_setter(setFeed) };
  // The poll lists the folder on screen, which changes only after a successful listing.
  const shown = useRef('');
  const alive = useRef(true);
  // A listing overtaken by a newer one (a poll still running when a folder is opened) is dropped.
  const latest = useRef(0);

  const list = async (target: string) => {
    const seq = ++latest.current;
    setError(null);
    try {
      const result = await invoke<DirEntry[]>('fs_list', { path: target });
      if (!alive.current || seq !== latest.current) return;
      setters.current!.entries(result);
      shown.current = target;
      setPath(target);
    } catch (e) {
      if (alive.current && seq === latest.current) setError(error_text(e));
    }
    try {
      const acts = await invoke<Act[]>('fs_feed');
      if (alive.current) setters.current!.feed(acts);
    } catch {
      // a journal that cannot be read leaves the last one on screen
    }
  };

  // The sandbox's folder on disk: the rules below hold inside it, and the user may want to look there.
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    invoke<Config>('get_config').then(
      (c) => alive.current && setFolder(c.workspace ?? null),
      () => {},
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    void list('');
    const timer = setInterval(() => void list(shown.current), 5000);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const choose = async (id: Level) => {
    try {
      await invoke('set_sandbox_level', { level: id });
      setLevel(id);
    } catch (e) {
      setError(error_text(e));
    }
  };

  return (
    <>
      <section className="card">
        <h2>Права агента</h2>
        <p className="muted">
          Всё, что агент делает с файлами, происходит внутри одной папки. Выйти за неё нельзя — путь проверяется
          по-настоящему, а не по началу строки. Удаление — это переезд в корзину на две недели, исполняемые файлы не пишутся
          вовсе.
        </p>
        <p className="muted sandbox-folder">
          Папка песочницы: {folder ? <code>{folder}</code> : 'не узнать — приложение не ответило'}. Другую папку задаёт
          поле workspace в korvane.json.
        </p>
        <div className="period">
          {sandbox_levels.map((l) => (
            <button key={l.id} title={l.tip} className={l.id === level ? 'on' : undefined} aria-pressed={l.id === level} onClick={() => void choose(l.id)}>
              {l.label}
            </button>
          ))}
        </div>
      </section>
      {error && <p className="explain">{error}</p>}
      <section className="card">
        <div className="card-head">
          <h2>{path ? `/${path}` : 'Песочница'}</h2>
          <span className="spacer" />
          {path && (
            <button className="small" onClick={() => void list(parent_path(path))}>
              Вверх
            </button>
          )}
        </div>
        {entries === null ? (
          <p className="muted">Читаю…</p>
        ) : entries.length === 0 ? (
          <p className="muted">Здесь пусто.</p>
        ) : (
          <ul className="plain rows">
            {entries.map((e) => (
              <li key={e.name}>
                <span className="dot" style={{ background: e.is_dir ? 'var(--blue)' : 'var(--off)' }} />
                {e.is_dir ? (
                  <button className="link" onClick={() => void list(child_path(path, e.name))}>
                    {e.name}
                  </button>
                ) : (
                  <span>{e.name}</span>
                )}
                <span className="spacer" />
                <span className="muted">{format_size(e.size)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="card">
        <h2>Что делал агент</h2>
        {feed.length === 0 ? (
          <p className="muted">Пока ничего.</p>
        ) : (
          <ul className="plain rows">
            {[...feed].reverse().map((a, i) => (
              <li key={`${feed.length - i}-${a.at}-${a.path}`}>
                <span className="dot" style={{ background: a.refused ? 'var(--red)' : 'var(--accent)' }} />
                <span>
                  {journal_verb(a.what)} {a.path}
                  {a.refused ? ` — отказ: ${a.refused}` : ''}
                </span>
                <span className="spacer" />
                <span className="muted">
                  {ru_time(a.at)} {format_size(a.size)}
                </span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}
