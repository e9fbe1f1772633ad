// Where the jobs take their facts from: calendar, Google sign-in, mailbox, the video key, and a check.
import { useEffect, useState } from 'react';
import { invoke, listen, opener } from '../bridge';
import { classify_event, error_text, ru_datetime } from '../helpers';
import { ConfirmRow } from '../confirm';
import { mac_left_text, useMacWait } from './mac_wait';

interface SourcesState {
  calendar_connected: boolean;
  google_connected: boolean;
  mailbox: { host: string; port?: number; user: string } | null;
  mail_password: boolean;
  video_key: boolean;
}

interface Facts {
  today: string[];
  calendar_error: string | null;
  letters: { from: string; subject: string }[];
  // the mailbox's unseen letters; `letters` are the newest of them
  unread?: number;
  mail_error: string | null;
}

// "31, показаны 25 самых новых" where the mailbox holds more unseen letters than the check shows.
export function unread_caption(unread: number, shown: number): string {
  if (unread <= shown) return String(shown);
  return shown === 1 ? `${unread}, показано самое новое` : `${unread}, показаны ${shown} самых новых`;
}

interface CalendarEntry {
  id: string;
  title: string;
  start: number;
  end: number;
}

const FAL = 'fal';

function dot(on: boolean) {
  return <span className="dot" style={{ background: on ? 'var(--accent)' : 'var(--off)' }} />;
}

/** A card's state: its dot's colour, the word beside its heading, and the reason when the last check failed. */
export interface CardState {
  color: string;
  label: string;
  error: string | null;
}

/** What happened to the mail check, for the card's label: a server that answered is not called silent. */
export function mail_failure_label(error: string): string {
  if (error.startsWith('почта не пустила: логин или пароль')) return 'пароль не подошёл';
  if (error.startsWith('почта не пустила')) return 'вход не принят';
  if (/STARTTLS|TLS|сертификат|защищённое соединение/.test(error)) return 'нет защищённого соединения';
  if (/адрес не найден|имя сервера/.test(error)) return 'сервер не найден';
  if (/соединение отклонено|нет ответа вовремя|не уложился|нет сети/.test(error)) return 'не отвечает';
  if (/^почтовый сервер|ответ почтового сервера|в ответе почтового сервера/.test(error)) return 'сервер отказал';
  return 'не читается';
}

/**
 * The calendar's and the mailbox's states follow the last check: a saved link or mailbox is "подключён" only once a
 * check read it, red with the check's reason when it did not, and unchecked (or being checked) until then.
 */
export function source_states(
  s: SourcesState | null,
  facts: Facts | null,
  checking: boolean,
): { calendar: CardState; mail: CardState } {
  const pending = (saved: string): CardState => ({
    color: checking ? 'var(--amber)' : 'var(--gray)',
    label: checking ? `${saved} — проверяю…` : `${saved}, не проверена`,
    error: null,
  });
  let calendar: CardState;
  if (!s?.calendar_connected) calendar = { color: 'var(--off)', label: 'не подключён', error: null };
  else if (checking || !facts) calendar = pending('ссылка сохранена');
  else if (facts.calendar_error) calendar = { color: 'var(--red)', label: 'не читается', error: facts.calendar_error };
  else calendar = { color: 'var(--accent)', label: 'подключён', error: null };

  let mail: CardState;
  if (!s?.mailbox) mail = { color: 'var(--off)', label: 'не настроена', error: null };
  else if (!s.mail_password) mail = { color: 'var(--off)', label: 'нет пароля', error: null };
  else if (checking || !facts) {
    const p = pending('почта сохранена');
    mail = { ...p, label: `${s.mailbox.user} · ${p.label}` };
  } else if (facts.mail_error) mail = { color: 'var(--red)', label: `${s.mailbox.user} · ${mail_failure_label(facts.mail_error)}`, error: facts.mail_error };
  else mail = { color: 'var(--accent)', label: s.mailbox.user, error: null };
  return { calendar, mail };
}

/** The host field as stored: the port written after the host when it is not the usual 993. */
export function mail_host_field(m: { host: string; port?: number } | null | undefined): string {
  if (!m) return '';
  if (!m.port || m.port === 993) return m.host;
  return `${m.host.includes(':') ? `[${m.host}]` : m.host}:${m.port}`;
}

// Which card an action's message belongs to: it is shown there, where the user acted.
type Place = 'top' | 'calendar' | 'google' | 'mail' | 'video' | 'check';
const place_of = (key: string): Place =>
  key === 'ics'
    ? 'calendar'
    : key === 'mailbox' || key === 'password'
      ? 'mail'
      : key === 'fal'
        ? 'video'
        : key === 'check'
          ? 'check'
          : 'google';
// The saves after which the sources are checked again, so their cards tell the new outcome.
const checked_after = new Set(['ics', 'mailbox', 'password']);

/** A date-time field's local value as whole Unix seconds. */
export function local_input_seconds(value: string): number {
  return Math.floor(new Date(value).getTime() / 1000);
}

/** The consent address of the sign-in that waits, as a link: the way on when the browser did not open by itself. */
export function ConsentLink({ url, opened, fresh }: { url: string; opened: boolean; fresh?: boolean }) {
  return (
    <p className={opened ? 'muted' : 'explain'} style={{ marginBottom: 0 }}>
      {fresh
        ? 'Прежняя страница согласия больше не действует. Откройте новую и разрешите доступ в течение пяти минут: '
        : opened
          ? 'Если страница согласия не появилась, откройте её сами: '
          : 'Браузер сам не открылся — откройте страницу согласия сами и разрешите доступ в течение пяти минут: '}
      <a href={url} target="_blank" rel="noreferrer">
        страница согласия Google
      </a>
    </p>
  );
}

/** What a save's step gives back when the user stopped waiting for the mac: the screen has said so already. */
const LEFT = Symbol('left');

/** The card of a saved secret, for its wait's line. */
const place_of_secret = (name: string): Place =>
  name === 'CALENDAR_ICS_URL' ? 'calendar' : name === 'IMAP_PASSWORD' ? 'mail' : name === 'FAL_KEY' ? 'video' : 'top';

export function SourcesScreen({ onNode = false }: { onNode?: boolean }) {
  const [sources, setSources] = useState<SourcesState | null>(null);
  const [facts, setFacts] = useState<Facts | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<{ at: Place; text: string } | null>(null);
  const [checking, setChecking] = useState(false);
  const [ics, setIcs] = useState('');
  const [host, setHost] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [fal, setFal] = useState('');
  const [clientId, setClientId] = useState('');
  const [clientSecret, setClientSecret] = useState('');
  const [consent, setConsent] = useState<{ url: string; opened: boolean; fresh?: boolean } | null>(null);
  const [upcoming, setUpcoming] = useState<CalendarEntry[] | null>(null);
  const [title, setTitle] = useState('');
  const [time, setTime] = useState('');
  // An empty save of a saved mailbox removes it: it waits for a yes.
  const [removeMailbox, setRemoveMailbox] = useState(false);
  const [mailNote, setMailNote] = useState<string | null>(null);

  const load = async () => {
    const s = await invoke<SourcesState>('sources_state');
    setSources(s);
    setHost(mail_host_field(s.mailbox));
    setUser(s.mailbox?.user ?? '');
    return s;
  };

  // The check's failure is its own message; each source's failure is in its fields and goes to its card.
  const check = async () => {
    setChecking(true);
    try {
      setFacts(await invoke<Facts>('sources_check'));
    } catch (e) {
      setNote({ at: 'check', text: error_text(e) });
    }
    setChecking(false);
  };

  // A sign-in ends after its command answered: the old consent address goes (its port is closed), the fresh one
  // of a failed sign-in takes its place, and the outcome is said in the sign-in's card.
  useEffect(
    () =>
      listen('korvane://event', (m) => {
        const ev = classify_event(m.payload);
        if (ev.kind !== 'sign_in') return;
        setConsent(ev.consent ? { url: ev.consent, opened: false, fresh: true } : null);
        setNote({ at: 'google', text: ev.text });
        load().catch(() => {});
      }),
    [],
  );

  // A saved source is checked when the screen opens: its card never shows a state nobody looked at.
  useEffect(() => {
    load().then(
      (s) => {
        if (s.calendar_connected || (s.mailbox && s.mail_password)) void check();
      },
      (e) => setNote({ at: 'top', text: error_text(e) }),
    );
  }, []);

  const setMessage = (key: string) => (text: string) => setNote({ at: place_of(key), text });

  // A step may give the text its card says afterwards (a node's save, with what the mac answered).
  const run = async (key: string, step: () => Promise<void | string | typeof LEFT>) => {
    setBusy(key);
    setNote(null);
    try {
      const said = await step();
      if (said === LEFT) return;
      if (typeof said === 'string') setNote({ at: place_of(key), text: said });
      await load();
      if (checked_after.has(key)) await check();
    } catch (e) {
      setNote({ at: place_of(key), text: error_text(e) });
    }
    setBusy(null);
  };

  // A node's save waits for the mac once it is saved here; the wait shows its seconds and can be left.
  const macWait = useMacWait();
  const leave = (key: string) => {
    const waited = macWait.leave();
    setBusy(null);
    setNote({ at: place_of(key), text: mac_left_text(waited) });
    load().catch(() => {});
  };

  const noteAt = (at: Place) =>
    macWait.about && place_of_secret(macWait.about) === at ? (
      <p className="explain card-note" role="status" style={{ marginBottom: 0 }}>
        {macWait.line}
      </p>
    ) : note && note.at === at ? (
      <p className="explain card-note" role="status" style={{ marginBottom: 0 }}>
        {note.text}
      </p>
    ) : null;
  const states = source_states(sources, facts, checking);

  /** A password field that saves its text, unchanged, under a secret name and then empties itself. Saving a blank
   * field would delete the stored value, and this screen offers no delete, so Save waits for a text. */
  const secretRow = (
    key: string,
    name: string,
    placeholder: string,
    value: string,
    set: (v: string) => void,
    label: string,
    style?: React.CSSProperties,
  ) => (
    <div className="row" style={style}>
      <input type="password" aria-label={placeholder} placeholder={placeholder} value={value} onChange={(e) => set(e.target.value)} />
      <button
        className="accent"
        disabled={busy === key || value.trim() === ''}
        onClick={() =>
          run(key, async () => {
            const answer = await macWait.run(name, () => invoke<string>('set_secret', { name, value }));
            set('');
            if (answer === null) return LEFT;
            // Elsewhere the card's state says it; a node's answer also says what the mac did.
            return onNode ? answer : undefined;
          })
        }
      >
        {label}
      </button>
      {macWait.about === name && <button onClick={() => leave(key)}>Не ждать</button>}
    </div>
  );


  return (
    <>
      <p className="muted" style={{ margin: '0 0 14px' }}>
        Письма и встречи читает Korvane и кладёт их в запрос фактами. Сама модель ни того, ни другого не видит: на просьбу
        «посмотри мою почту» она отвечает выдумкой, неотличимой от правды.
      </p>
      {noteAt('top')}
      <section className="card">
        <div className="card-head">
          <span className="dot" style={{ background: states.calendar.color }} />
          <h2>Календарь</h2>
          <span className="muted">{states.calendar.label}</span>
        </div>
        {states.calendar.error && <p className="explain card-state">{states.calendar.error}</p>}
        <p className="muted" style={{ marginTop: 0 }}>
          Нужна секретная ссылка в формате iCal — в Google Календаре она в настройках календаря, «Секретный адрес в формате
          iCal». Это доступ только на чтение, и отзывается он там же одной кнопкой. Вход в аккаунт и облачный проект для этого
          не нужны.
        </p>
        {secretRow(
          'ics',
          'CALENDAR_ICS_URL',
          'https://calendar.google.com/calendar/ical/.../basic.ics',
          ics,
          setIcs,
          'Сохранить',
        )}
        {noteAt('calendar')}
      </section>
      <section className="card">
        <div className="card-head">
          {dot(!!sources?.google_connected)}
          <h2>Запись в календарь</h2>
          <span className="muted">{sources?.google_connected ? 'можно менять' : 'только чтение'}</span>
        </div>
        <p className="muted" style={{ marginTop: 0 }}>
          Создавать и переносить встречи по секретной ссылке нельзя — она на то и «только чтение». Для записи нужен вход в
          Google. Заведите в Google Cloud Console клиент OAuth типа «Desktop app», включите Google Calendar API и вставьте его id
          и секрет — дальше откроется обычная страница согласия. Запрошен ровно один доступ: события календаря. Удалять встречи
          Korvane не умеет, только отменять.
        </p>
        <div className="row">
          <input
            type="text"
            className="wide-placeholder"
            aria-label="id клиента OAuth"
            placeholder="id клиента OAuth (Client ID)"
            value={clientId}
            onChange={(e) => setClientId(e.target.value)}
          />
          <input
            type="password"
            className="wide-placeholder"
            aria-label="секрет клиента OAuth"
            placeholder="секрет клиента OAuth (Client secret)"
            value={clientSecret}
            onChange={(e) => setClientSecret(e.target.value)}
          />
          <button
            className="accent"
            disabled={busy === 'google'}
            onClick={() =>
              run('google', async () => {
                setConsent(null);
                const url = await invoke<string>('google_login', { clientId, clientSecret });
                // Without a browser to open it (a machine with no desktop) the address is the only way on.
                const opened = await opener.open_url(url).then(
                  () => true,
                  () => false,
                );
                setConsent({ url, opened });
                if (opened) setMessage('google')('Открыл страницу согласия. Разрешите доступ — и вернитесь сюда.');
              })
            }
          >
            Войти в Google
          </button>
        </div>
        {consent && <ConsentLink {...consent} />}
        {noteAt('google')}
        {sources?.google_connected && (
          <div style={{ marginTop: 12 }}>
            <div className="row">
              <input
                type="text"
                aria-label="Название встречи"
                placeholder="название встречи"
                value={title}
                onChange={(e) => setTitle(e.target.value)}
              />
              <input type="datetime-local" aria-label="Начало встречи" value={time} onChange={(e) => setTime(e.target.value)} />
              <button
                disabled={busy === 'create' || !title || !time}
                onClick={() =>
                  run('create', async () => {
                    const start = local_input_seconds(time);
                    setMessage('create')(
                      await invoke<string>('calendar_change', {
                        change: { action: 'create', title, start, end: start + 3600 },
                      }),
                    );
                    setTitle('');
                    setUpcoming(await invoke<CalendarEntry[]>('calendar_upcoming'));
                  })
                }
              >
                Создать
              </button>
              <button
                disabled={busy === 'list'}
                onClick={() =>
                  run('list', async () => {
                    setUpcoming(await invoke<CalendarEntry[]>('calendar_upcoming'));
                  })
                }
              >
                Ближайшие
              </button>
            </div>
            {upcoming && upcoming.length === 0 && (
              <p className="muted" style={{ marginTop: 10 }}>
                Ближайших встреч нет.
              </p>
            )}
            {upcoming && upcoming.length > 0 && (
              <ul className="plain rows" style={{ marginTop: 10 }}>
                {upcoming.map((ev) => (
                  <li key={ev.id}>
                    {ev.title} <span className="muted">{ru_datetime(ev.start)}</span>
                    <span className="spacer" />
                    <button
                      className="small"
                      disabled={busy === ev.id}
                      onClick={() =>
                        run(ev.id, async () => {
                          setMessage(ev.id)(
                            await invoke<string>('calendar_change', {
                              change: { action: 'move', id: ev.id, start: ev.start + 3600, end: ev.end + 3600 },
                            }),
                          );
                          setUpcoming(await invoke<CalendarEntry[]>('calendar_upcoming'));
                        })
                      }
                    >
                      +1 час
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </section>
      <section className="card">
        <div className="card-head">
          <span className="dot" style={{ background: states.mail.color }} />
          <h2>Почта</h2>
          <span className="muted">{states.mail.label}</span>
        </div>
        {states.mail.error && <p className="explain card-state">{states.mail.error}</p>}
        <p className="muted" style={{ marginTop: 0 }}>
          По IMAP, читаем только непрочитанные и только заголовки с первыми строками. Прочитанными письма не помечаются. Для
          Gmail нужен пароль приложения — обычный пароль Google для IMAP не принимает. Сервер на другом порту, чем 993,
          пишется с портом через двоеточие: imap.example.org:143.
        </p>
        <div className="row">
          <input type="text" aria-label="Почтовый сервер" placeholder="imap.gmail.com" value={host} onChange={(e) => setHost(e.target.value)} />
          <input type="text" aria-label="Адрес почты" placeholder="you@gmail.com" value={user} onChange={(e) => setUser(e.target.value)} />
          <button
            disabled={busy === 'mailbox'}
            onClick={() => {
              const blank = [host, user].filter((v) => !v.trim()).length;
              setMailNote(null);
              if (blank === 2 && sources?.mailbox) {
                setRemoveMailbox(true);
                return;
              }
              if (blank > 0) {
                setMailNote('Для ящика нужны оба поля: сервер IMAP и логин. Чтобы убрать ящик, очистите оба.');
                return;
              }
              void run('mailbox', async () => {
                await invoke('set_mailbox', { host, user });
              });
            }}
          >
            Сохранить ящик
          </button>
        </div>
        {mailNote && <p className="explain">{mailNote}</p>}
        {removeMailbox && sources?.mailbox && (
          <ConfirmRow
            question={
              <>
                Поля пустые — ящик {sources.mailbox.user} на {sources.mailbox.host} будет убран, и задачи перестанут
                читать почту. Пароль останется в хранилище. Убрать ящик?
              </>
            }
            yes="Да, убрать"
            busy={busy === 'mailbox'}
            onYes={() => {
              setRemoveMailbox(false);
              void run('mailbox', async () => {
                await invoke('set_mailbox', { host: '', user: '' });
              });
            }}
            onNo={() => {
              setRemoveMailbox(false);
              setHost(sources.mailbox?.host ?? '');
              setUser(sources.mailbox?.user ?? '');
            }}
          />
        )}
        {secretRow('password', 'IMAP_PASSWORD', 'пароль приложения', password, setPassword, 'Сохранить пароль', {
          marginTop: 8,
        })}
        {noteAt('mail')}
      </section>
      <section className="card">
        <div className="card-head">
          {dot(!!sources?.video_key)}
          <h2>Видео</h2>
          <span className="muted">{sources?.video_key ? 'ключ есть' : 'ключа нет'}</span>
        </div>
        <p className="muted" style={{ marginTop: 0 }}>
          Кадры генерирует {FAL}, склеивает их местный ffmpeg. Ночная задача сама попросит у мозга план ролика, сгенерирует
          кадры и сложит готовый файл в папку выдачи.
        </p>
        {secretRow('fal', 'FAL_KEY', `ключ ${FAL}`, fal, setFal, 'Сохранить')}
        {noteAt('video')}
      </section>
      <section className="card">
        <div className="card-head">
          <h2>Проверка</h2>
          <span className="spacer" />
          <button
            className="accent"
            disabled={checking}
            onClick={() => {
              setNote(null);
              void check();
            }}
          >
            {checking ? 'Смотрю…' : 'Проверить сейчас'}
          </button>
        </div>
        {noteAt('check')}
        {!facts ? (
          <p className="muted" style={{ margin: 0 }}>
            Нажмите — Korvane сходит за встречами и письмами и покажет ровно то, что увидит задача.
          </p>
        ) : (
          <>
            <p className="dim" style={{ margin: '0 0 6px' }}>
              Сегодня в календаре
            </p>
            {facts.calendar_error ? (
              <p className="explain">{facts.calendar_error}</p>
            ) : facts.today.length === 0 ? (
              <p className="muted">Встреч на сегодня нет.</p>
            ) : (
              <ul className="plain rows">
                {facts.today.map((t, i) => (
                  <li key={i}>
                    <span className="dot" style={{ background: 'var(--accent)' }} />
                    {t}
                  </li>
                ))}
              </ul>
            )}
            <p className="dim" style={{ margin: '14px 0 6px' }}>
              Непрочитанные письма{facts.letters.length > 0 ? ` — ${unread_caption(facts.unread ?? 0, facts.letters.length)}` : ''}
            </p>
            {facts.mail_error ? (
              <p className="explain">{facts.mail_error}</p>
            ) : facts.letters.length === 0 ? (
              <p className="muted">Непрочитанных нет.</p>
            ) : (
              <ul className="plain rows">
                {facts.letters.map((l, i) => (
                  <li key={i}>
                    {l.from}
                    <span className="spacer" />
                    <span className="muted">{l.subject}</span>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </section>
    </>
  );
}
