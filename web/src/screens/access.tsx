// The two Telegram bots and the people who may use them.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { error_text } from '../helpers';
import type { SecretStatus } from '../types';

interface Person {
  id: string;
  name: string;
  can: string[];
}

export const guest_skills: { id: string; label: string; tip: string }[] = [
  { id: 'images', label: 'Картинки', tip: 'генерация по исходнику и описанию' },
  { id: 'video', label: 'Футажи', tip: 'пятисекундное видео из картинки' },
  { id: 'text', label: 'Правки текста', tip: 'причесать текст, не меняя смысла' },
  { id: 'chat', label: 'Разговор', tip: 'свободный диалог с агентом' },
  { id: 'meetings', label: 'Встречи', tip: 'саммари и расшифровки' },
  { id: 'dashboards', label: 'Панели', tip: 'данные и графики' },
  { id: 'machine', label: 'Машина', tip: 'компоненты, установки, настройки' },
];

// How the running guest bot's last poll went, as guest_bot_state tells it.
export interface GuestBotState {
  state: 'off' | 'waiting' | 'reached' | 'failed';
  failure?: string;
  // a guest's work that the owner's settings could not do, and what to set for it
  owner_setup?: { work: string; what: string } | null;
  // a guest's work whose paid result never came: the request and the file that keeps its address or ticket
  held_lost?: { work: string; request: string; kept: string } | null;
  // paid works held back because this state folder cannot tell whether it is the original or a copy
  held_back?: { work: string; id: string; why: string }[];
  // works the owner left to the original («Это копия»), while that word can be taken back
  left_to_original?: { work: string; id: string }[];
  // why the settings file does not read: the guests' rights stay as last read
  settings_unreadable?: string;
}

// The held-back works by the id they were begun under: each id has a doubt of its own and is settled on its own.
export function held_groups(held: { work: string; id: string; why: string }[]): { id: string; why: string; works: string[] }[] {
  const groups: { id: string; why: string; works: string[] }[] = [];
  for (const n of held) {
    const g = groups.find((x) => x.id === n.id);
    if (g) g.works.push(n.work);
    else groups.push({ id: n.id, why: n.why, works: [n.work] });
  }
  return groups;
}

// The works of one id, as a list's text.
function works_text(works: string[]): string {
  return works.join('; ');
}

// The held-back works with the owner's choice for each id, and the works he left to the original with a way back.
export function HeldBack({
  state,
  busy,
  settle,
  reopen,
}: {
  state: GuestBotState | null;
  busy: boolean;
  settle: (id: string, original: boolean) => void;
  reopen: (id: string) => void;
}) {
  const groups = held_groups(state?.held_back ?? []);
  const left = held_groups((state?.left_to_original ?? []).map((n) => ({ ...n, why: '' })));
  if (!groups.length && !left.length) return null;
  return (
    <div className="explain held-back" role="status">
      {groups.map((g) => (
        <div key={g.id} className="held-group">
          <p>
            Оплаченные работы не взяты, чтобы не заплатить за них дважды: {g.why}. Эта папка состояния может быть копией
            другой.
          </p>
          <ul>
            {g.works.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
          <div className="row">
            {[
              { original: true, label: 'Это основная папка', tip: 'взять эти работы и доделать их здесь' },
              { original: false, label: 'Это копия', tip: 'оставить эти работы основной папке' },
            ].map((c) => (
              <button
                key={c.label}
                title={c.tip}
                aria-label={`${c.label}: ${works_text(g.works)}`}
                disabled={busy}
                onClick={() => settle(g.id, c.original)}
              >
                {c.label}
              </button>
            ))}
          </div>
        </div>
      ))}
      {left.map((g) => (
        <p key={g.id} className="held-left">
          Оставлены основной папке по вашему слову «Это копия»: {works_text(g.works)}.{' '}
          <button
            title="снова спросить, основная это папка или копия"
            aria-label={`Отменить «Это копия»: ${works_text(g.works)}`}
            disabled={busy}
            onClick={() => reopen(g.id)}
          >
            Отменить «Это копия»
          </button>
        </p>
      ))}
    </div>
  );
}

// The line under the guest bot's card: none while no bot runs here.
export function guest_bot_line(s: GuestBotState | null): { text: string; failed: boolean } | null {
  switch (s?.state) {
    case 'waiting':
      return { text: 'Бот подключается к телеграму…', failed: false };
    case 'reached':
      return { text: 'Телеграм отвечает — бот на связи.', failed: false };
    case 'failed': {
      const failure = s.failure ?? '';
      // These two are the token's fault, not the network's: the bot keeps asking, but the answer will not change.
      if (/^телеграм ответил 401\b/.test(failure))
        return {
          text: 'Телеграм не принял токен (401): он неверный или отозван. Повторы не помогут — возьмите у @BotFather верный токен и сохраните его здесь.',
          failed: true,
        };
      if (/^телеграм ответил 409\b/.test(failure))
        return {
          text: 'Телеграм отвечает 409: этот токен уже опрашивает другая программа или у бота стоит вебхук. Повторы не помогут — остановите ту программу (или снимите вебхук) либо заведите для гостей отдельного бота.',
          failed: true,
        };
      return { text: `Бот не достучался до телеграма: ${failure.replace(/\.+$/, '')}. Пробует снова сам.`, failed: true };
    }
    default:
      return null;
  }
}

// The save's own line; it goes while the bot's polls fail, the failure under the card telling what is wrong.
const guest_saved = 'Токен сохранён, бот поднят — гость может писать.';

// How often the open screen asks again how the bot's polls go: they change without any action here.
const guest_state_every_ms = 3000;

export function toggle_skill(can: string[], skill: string): string[] {
  return can.includes(skill) ? can.filter((s) => s !== skill) : [...can, skill];
}

// On a node the guest bot does not run here: saving its token shows what set_secret says happened to it.
export function AccessScreen({ onNode }: { onNode: boolean }) {
  const [people, setPeople] = useState<Person[]>([]);
  const [mainPresent, setMainPresent] = useState(false);
  const [guestReady, setGuestReady] = useState(false);
  const [guestState, setGuestState] = useState<GuestBotState | null>(null);
  const [guestToken, setGuestToken] = useState('');
  const [mainToken, setMainToken] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  // The keys of the actions running now: actions of different keys run side by side, each disabling its own controls.
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [newId, setNewId] = useState('');
  const [newName, setNewName] = useState('');
  const [newCan, setNewCan] = useState<string[]>(['images', 'video', 'text']);
  // The refusal of "Добавить", shown beside it: the screen's message is out of view down here.
  const [addError, setAddError] = useState<string | null>(null);

  const read = async () => {
    setPeople(await invoke<Person[]>('people_list'));
    const s = await invoke<SecretStatus[]>('secrets_status');
    setMainPresent(s.some((x) => x.name === 'TELEGRAM_BOT_TOKEN' && x.present));
    setGuestReady(await invoke<boolean>('guest_bot_ready'));
    await read_guest_state();
  };

  // Its failure is no news of its own: the line keeps what it last knew.
  const read_guest_state = async () => {
    try {
      setGuestState(await invoke<GuestBotState>('guest_bot_state'));
    } catch {
      /* kept */
    }
  };

  useEffect(() => {
    read().catch((e) => setMessage(error_text(e)));
    const timer = setInterval(() => void read_guest_state(), guest_state_every_ms);
    return () => clearInterval(timer);
  }, []);

  const guest_line = guest_bot_line(guestState);

  const run = async (key: string, step: () => Promise<void>) => {
    setBusy((b) => new Set(b).add(key));
    setMessage(null);
    try {
      await step();
      await read();
    } catch (e) {
      setMessage(error_text(e));
    }
    setBusy((b) => {
      const left = new Set(b);
      left.delete(key);
      return left;
    });
  };

  const save = (p: Person, name: string, can: string[]) =>
    run(p.id, async () => {
      await invoke('person_save', { id: p.id, name, can });
    });

  return (
    <>
      <section className="card">
        <div className="card-head">
          <span
            className="dot"
            style={{ background: guest_line?.failed ? 'var(--red)' : guestReady ? 'var(--accent)' : 'var(--off)' }}
          />
          <h2>Бот для гостей</h2>
          <span className="muted">{guestReady ? 'токен есть' : 'токена нет'}</span>
        </div>
        <p className="muted">
          Отдельный бот, не тот, что отвечает вам. Так надо: у телеграма один опрос обновлений на токен, и два потребителя одного
          бота мешают друг другу. Заведите второго бота у @BotFather и вставьте его токен сюда. Гость получает не разговор, а
          меню из кнопок — ошибиться там негде.
        </p>
        <div className="row">
          <input
            type="password"
            aria-label="Токен бота для гостей"
            placeholder="токен бота для гостей"
            value={guestToken}
            onChange={(e) => setGuestToken(e.target.value)}
          />
          <button
            className="accent"
            disabled={busy.has('token') || !guestToken.trim()}
            onClick={() =>
              run('token', async () => {
                const answer = await invoke<string>('set_secret', { name: 'GUEST_BOT_TOKEN', value: guestToken });
                setGuestToken('');
                setMessage(onNode ? answer : guest_saved);
              })
            }
          >
            Сохранить
          </button>
        </div>
        {guest_line && <p className={guest_line.failed ? 'explain guest-poll' : 'muted guest-poll'}>{guest_line.text}</p>}
        {guestState?.owner_setup && (
          <p className="explain owner-setup">
            Гость попросил {guestState.owner_setup.work}, а сделать не вышло: не настроено у вас. Задайте{' '}
            {guestState.owner_setup.what}. Гостю сказано, что сейчас это сделать нельзя.
          </p>
        )}
        {guestState?.held_lost && (
          <p className="explain held-lost">
            Оплаченный результат работы {guestState.held_lost.work} (запрос {guestState.held_lost.request || 'без номера'})
            так и не пришёл: работа закрыта, гостю сказано. Адрес или квиток результата оставлен в{' '}
            {guestState.held_lost.kept}.
          </p>
        )}
        {guestState?.settings_unreadable && (
          <p className="explain settings-unreadable" role="status">
            Файл настроек korvane.json не читается ({guestState.settings_unreadable}). Права гостей остаются такими, какими
            были прочитаны последний раз, и ни одна работа не снята. Поправьте файл.
          </p>
        )}
        <HeldBack
          state={guestState}
          busy={busy.has('settle')}
          settle={(id, original) =>
            void run('settle', async () => {
              await invoke('state_folder_settle', { id, original });
              setGuestState(await invoke<GuestBotState>('guest_bot_state'));
            })
          }
          reopen={(id) =>
            void run('settle', async () => {
              await invoke('state_folder_reopen', { id });
              setGuestState(await invoke<GuestBotState>('guest_bot_state'));
            })
          }
        />
      </section>
      {message && !(message === guest_saved && guest_line?.failed) && (
        <p className={message.startsWith('Токен') ? 'dim' : 'explain'} role="status">
          {message}
        </p>
      )}
      <section className="card">
        <h2>Основной бот</h2>
        <p className="muted">
          Ваш бот: через него идёт тот же разговор, что в окне. Токен берётся у @BotFather. Он живёт там, где мозг, — на узле
          уезжает на мак сам.
        </p>
        <div className="row">
          <input
            type="password"
            aria-label="Токен основного бота"
            placeholder={mainPresent ? 'Новый токен — заменить прежний' : 'Токен от @BotFather'}
            value={mainToken}
            onChange={(e) => setMainToken(e.target.value)}
          />
          <button
            className="accent"
            disabled={busy.has('main') || !mainToken.trim()}
            onClick={() =>
              run('main', async () => {
                const answer = await invoke<string>('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: mainToken.trim() });
                setMainToken('');
                setMainPresent(true);
                setMessage(answer);
              })
            }
          >
            Сохранить
          </button>
          {mainPresent && (
            <button
              disabled={busy.has('main')}
              onClick={() =>
                run('main', async () => {
                  await invoke('set_secret', { name: 'TELEGRAM_BOT_TOKEN', value: '' });
                  setMainPresent(false);
                  setMessage('Токен убран. Бот перестанет отвечать после перезапуска мозга.');
                })
              }
            >
              Убрать бота
            </button>
          )}
        </div>
      </section>
      <section className="card">
        <h2>Кому открыто</h2>
        {people.length === 0 ? (
          <p className="muted">Пока никого.</p>
        ) : (
          people.map((p) => (
            <div key={p.id} className="person">
              <div className="row" style={{ marginBottom: 6 }}>
                <input
                  type="text"
                  className="имя-человека"
                  defaultValue={p.name}
                  placeholder={p.id}
                  aria-label={`Имя человека ${p.id}`}
                  title="Как зовут — этим именем подписываются его реплики во встречах"
                  onBlur={(e) => {
                    const name = e.target.value.trim();
                    if (name !== p.name) void save(p, name, p.can);
                  }}
                />
                <span className="muted">{p.id}</span>
                <span className="spacer" />
                <button
                  className="small"
                  disabled={busy.has(p.id)}
                  aria-label={`Убрать ${p.name || p.id}`}
                  onClick={() => run(p.id, async () => void (await invoke('person_remove', { id: p.id })))}
                >
                  Убрать
                </button>
              </div>
              <div className="chips">
                {guest_skills.map((s) => (
                  <button
                    key={s.id}
                    className={p.can.includes(s.id) ? 'chip on' : 'chip'}
                    aria-pressed={p.can.includes(s.id)}
                    title={s.tip}
                    disabled={busy.has(p.id)}
                    onClick={() => void save(p, p.name, toggle_skill(p.can, s.id))}
                  >
                    {s.label}
                  </button>
                ))}
              </div>
            </div>
          ))
        )}
      </section>
      <section className="card">
        <h2>Добавить человека</h2>
        <p className="muted">
          Идентификатор — числовой id в телеграме. Гость по умолчанию получает картинки, футажи и правки текста; что ещё ему
          открыть, отметьте ниже — это можно поменять и потом.
        </p>
        <div className="row">
          <input
            type="text"
            aria-label="id в телеграме"
            placeholder="id в телеграме"
            value={newId}
            onChange={(e) => setNewId(e.target.value)}
          />
          <input type="text" aria-label="имя" placeholder="имя" value={newName} onChange={(e) => setNewName(e.target.value)} />
          <button
            className="accent"
            disabled={busy.has('add') || !newId.trim()}
            onClick={() =>
              run('add', async () => {
                setAddError(null);
                try {
                  await invoke('person_save', { id: newId, name: newName, can: newCan });
                } catch (e) {
                  setAddError(error_text(e));
                  return;
                }
                setNewId('');
                setNewName('');
              })
            }
          >
            Добавить
          </button>
        </div>
        {addError && (
          <p className="explain" role="alert">
            {addError}
          </p>
        )}
        <div className="chips" style={{ marginTop: 10 }}>
          {guest_skills.map((s) => (
            <button
              key={s.id}
              className={newCan.includes(s.id) ? 'chip on' : 'chip'}
              aria-pressed={newCan.includes(s.id)}
              title={s.tip}
              onClick={() => setNewCan(toggle_skill(newCan, s.id))}
            >
              {s.label}
            </button>
          ))}
        </div>
      </section>
    </>
  );
}
