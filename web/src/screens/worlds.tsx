// Story worlds: heroes with portraits, lore and the events of earlier clips.
import { useEffect, useRef, useState } from 'react';
import { dialog, invoke, opener } from '../bridge';
import { error_text, local_get, local_set } from '../helpers';

interface CastMember {
  name: string;
  appearance: string;
  wardrobe: string;
  portrait: string | null;
  /** where the portrait is looked up: a photo put there by hand counts too */
  portrait_file: string;
}

interface WorldView {
  name: string;
  about: string;
  lore: string;
  cast: CastMember[];
  events: { at: number; title: string; what: string }[];
  folder: string;
}

/** The browser storage key of the world shown last, so a reload shows it again. */
export const WORLD_KEY = 'korvane.мир';

/** The world to show: the one asked for, else the one shown now, else the one shown last when it still exists, else the first. */
export function world_to_show(
  list: string[],
  asked: string | undefined,
  shown: string | null,
  stored: string | null,
): string | undefined {
  if (asked !== undefined) return asked;
  if (shown !== null) return shown;
  if (stored !== null && list.includes(stored)) return stored;
  return list[0];
}

/** Why no photo could be chosen, and how to give one without the dialog: the file the world looks the portrait up in. */
export function no_dialog_text(why: string, hero: CastMember): string {
  return (
    `${why}. Фото героя «${hero.name}» можно положить и руками: файл JPEG, PNG или WebP по пути ` +
    `${hero.portrait_file} — портрет появится, когда мир откроется снова.`
  );
}

/** What became of the new portrait's photo for the owner's Telegram chat; null when there is no bot to send it with. */
export interface TelegramDelivery {
  /** nobody: no one on «Кому открыто» holds «Встречи», so it went nowhere */
  state: 'sent' | 'failed' | 'sending' | 'nobody';
  error: string | null;
  /** the chat it went to: the first holder of «Встречи» */
  to?: { id: string; name: string } | null;
}

// To whom the photo went, as the access screen lists him.
function addressee(to: TelegramDelivery['to']): string {
  if (!to) return 'адресат не назван';
  const name = to.name.trim();
  return name ? `кому: «${name}», id ${to.id}` : `кому: id ${to.id}`;
}

/** The line after a portrait is drawn: it says the photo went to Telegram only when it did, and to whom. */
export function portrait_done_text(name: string, telegram: TelegramDelivery | null | undefined): string {
  const done = `Портрет героя «${name}» готов`;
  if (!telegram) return `${done}, лист для кастинга — при нём.`;
  if (telegram.state === 'nobody')
    return (
      `${done}, лист для кастинга — при нём. В телеграм его слать некому: портрет уходит тому, у кого в ` +
      '«Кому открыто» есть «Встречи» (экран «Доступы»).'
    );
  const to = addressee(telegram.to);
  if (telegram.state === 'sent') return `${done} — он же ушёл в телеграм (${to}).`;
  if (telegram.state === 'failed') return `${done}, но в телеграм не ушёл (${to}): ${telegram.error ?? 'без объяснения'}.`;
  return `${done}; в телеграм он ещё отправляется (${to}).`;
}

/** What one click on «Нарисовать» orders, said before the click. */
export const DRAW_ORDER =
  'Нажатие заказывает два платных запроса к fal.ai: портрет героя и по нему лист для кастинга — герой с пяти сторон.';

// The first n characters (code points): a UTF-16 slice could split an emoji or another astral character in two.
function first_chars(text: string, n: number): string {
  return Array.from(text).slice(0, n).join('');
}

export function WorldsScreen() {
  const [names, setNames] = useState<string[]>([]);
  const [world, setWorld] = useState<WorldView | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [newName, setNewName] = useState('');
  const [newAbout, setNewAbout] = useState('');
  const [lore, setLore] = useState('');
  const [hero, setHero] = useState('');
  const [appearance, setAppearance] = useState('');
  const [wardrobe, setWardrobe] = useState('');
  const [drawing, setDrawing] = useState<string | null>(null);
  const [description, setDescription] = useState('');
  // A failed drawing is told in its hero's row, where it was asked for.
  const [drawError, setDrawError] = useState<{ name: string; text: string } | null>(null);
  // The drawn portrait's line, under its hero: a success is no warning, and it belongs beside the picture.
  const [drawDone, setDrawDone] = useState<{ name: string; text: string; warn: boolean } | null>(null);
  // the hero whose card «Добавить героя» would write over, waiting for a yes
  const [replacing, setReplacing] = useState<CastMember | null>(null);
  const shownName = useRef<string | null>(null);
  const loadSeq = useRef(0);

  const load = async (name?: string) => {
    const seq = ++loadSeq.current;
    const list = await invoke<string[]>('worlds_list');
    if (seq !== loadSeq.current) return;
    setNames(list);
    const pick = world_to_show(list, name, shownName.current, local_get(WORLD_KEY));
    if (pick === undefined) {
      setWorld(null);
      return;
    }
    const w = await invoke<WorldView>('world_show', { name: pick });
    // only the world clicked last is shown
    if (seq !== loadSeq.current) return;
    show(w);
  };

  useEffect(() => {
    load().catch((e) => setMessage(error_text(e)));
  }, []);

  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    setMessage(null);
    try {
      await step();
    } catch (e) {
      setMessage(error_text(e));
    }
    setBusy(false);
  };

  function show(w: WorldView) {
    shownName.current = w.name;
    local_set(WORLD_KEY, w.name);
    setWorld(w);
  }

  // Writes the hero's card; one already under that name is replaced only after a yes.
  const add_hero = (confirmed: boolean) =>
    run(async () => {
      if (!world) return;
      const name = hero.trim();
      const existing = world.cast.find((c) => c.name === name);
      if (existing && !confirmed) {
        setReplacing(existing);
        return;
      }
      setReplacing(null);
      const w = await invoke<WorldView>('world_add_character', {
        world: world.name,
        name,
        appearance: appearance.trim(),
        wardrobe: wardrobe.trim(),
      });
      show(w);
      setHero('');
      setAppearance('');
      setWardrobe('');
      const written = w.cast.find((c) => c.name === name);
      if (existing) setMessage(`Карточка «${name}» заменена; прежняя лежит в папке мира, в персонажи/старое.`);
      else if (written?.portrait) setMessage(`Герой «${name}» записан в мир, его фото при нём.`);
      else setMessage('Герой записан в мир. Дайте ему фото — тогда он не будет меняться от серии к серии.');
    });

  const draw = async (name: string) => {
    setBusy(true);
    setMessage(null);
    setDrawError(null);
    setDrawDone(null);
    try {
      const drawn = await invoke<WorldView & { telegram?: TelegramDelivery | null }>('world_make_portrait', {
        world: world!.name,
        character: name,
        description: description.trim(),
      });
      show(drawn);
      setDrawing(null);
      setDescription('');
      setDrawDone({ name, text: portrait_done_text(name, drawn.telegram), warn: drawn.telegram?.state === 'failed' });
    } catch (e) {
      setDrawError({ name, text: error_text(e) });
    }
    setBusy(false);
  };

  return (
    <>
      <section className="card">
        <div className="card-head">
          <h2>Миры</h2>
          <span className="spacer" />
          {world && (
            <button
              className="small"
              title={world.folder}
              onClick={() => opener.open_path(world.folder).catch((e) => setMessage(error_text(e)))}
            >
              Открыть папку
            </button>
          )}
        </div>
        <p className="muted" style={{ marginTop: 0 }}>
          Мир — это папка на диске: герои с портретами, свободный лор и события. Ролик, снятый в мире, берёт оттуда героя и
          дописывает туда, что случилось. Портрет и держит героя одним и тем же во всех сериях: описание внешности дрейфует от
          ролика к ролику, картинка — нет.
        </p>
        {names.length > 0 && (
          <div className="period">
            {names.map((n) => (
              <button key={n} className={world?.name === n ? 'on' : undefined} aria-pressed={world?.name === n} onClick={() => void run(() => load(n))}>
                {n}
              </button>
            ))}
          </div>
        )}
        <div className="row" style={{ marginTop: 10 }}>
          <input type="text" aria-label="Название нового мира" placeholder="название нового мира" value={newName} onChange={(e) => setNewName(e.target.value)} />
          <input type="text" aria-label="О чём мир, одной фразой" placeholder="о чём он, одной фразой" value={newAbout} onChange={(e) => setNewAbout(e.target.value)} />
          <button
            className="accent"
            disabled={busy || !newName.trim()}
            onClick={() =>
              run(async () => {
                const n = newName;
                // A world of that name is opened as it is: a second «Завести» never makes it over.
                const existing = names.find((x) => x === n.trim());
                if (existing !== undefined) {
                  await load(existing);
                  setMessage(
                    `Мир «${existing}» уже есть — он открыт ниже, его описание не тронуто. Допишите лор или героев в нём.`,
                  );
                  return;
                }
                await invoke('world_create', { name: n, about: newAbout });
                setNewName('');
                setNewAbout('');
                await load(n);
              })
            }
          >
            Завести
          </button>
        </div>
      </section>
      {message && (
        <p className="explain" role="status">
          {message}
        </p>
      )}
      {world && (
        <>
          <section className="card">
            <h2>Что известно о мире</h2>
            {world.about && (
              <p className="muted" style={{ marginTop: 0 }}>
                {world.about}
              </p>
            )}
            {world.lore ? (
              <pre className="note-text" style={{ padding: 0 }}>
                {world.lore}
              </pre>
            ) : (
              <p className="muted" style={{ margin: 0 }}>
                Лора пока нет. Напишите сколько угодно — это уйдёт в задание сценаристу как есть.
              </p>
            )}
            <div className="row" style={{ marginTop: 10, alignItems: 'flex-end' }}>
              <textarea
                rows={4}
                style={{ flex: 1, minWidth: 0, resize: 'vertical' }}
                aria-label="Дописать в лор"
                placeholder="дописать в лор: правила мира, места, привычки героев…"
                value={lore}
                onChange={(e) => setLore(e.target.value)}
              />
              <button
                disabled={busy || !lore.trim()}
                onClick={() =>
                  run(async () => {
                    show(await invoke<WorldView>('world_add_lore', { name: world.name, text: lore }));
                    setLore('');
                  })
                }
              >
                Дописать
              </button>
            </div>
          </section>
          <section className="card">
            <div className="card-head">
              <h2>Герои</h2>
              <span className="muted">{world.cast.length}</span>
            </div>
            {world.cast.length === 0 ? (
              <p className="muted" style={{ margin: 0 }}>
                Героев пока нет. Заведите здесь или снимите ролик — тогда первый появится сам, вместе со своим портретом.
              </p>
            ) : (
              <ul className="plain rows">
                {world.cast.map((c) => (
                  <li key={c.name} style={{ flexWrap: 'wrap' }}>
                    {c.portrait ? (
                      <img
                        src={c.portrait}
                        alt={c.name}
                        title="портрет держит героя одним во всех сериях"
                        style={{ width: 40, height: 40, objectFit: 'cover', borderRadius: 4, flexShrink: 0 }}
                      />
                    ) : (
                      <span
                        className="dot"
                        style={{ background: 'var(--amber)' }}
                        title="портрета нет — герой будет меняться от серии к серии"
                      />
                    )}
                    {c.name}
                    <span className="spacer" />
                    <span className="muted" title={`${c.appearance}. ${c.wardrobe}`}>
                      {first_chars(c.appearance, 60)}…
                    </span>
                    <button
                      className="small"
                      disabled={busy}
                      onClick={() =>
                        run(async () => {
                          let path: string | string[] | null;
                          try {
                            path = await dialog.open({
                              multiple: false,
                              filters: [{ name: 'Фотография', extensions: ['jpg', 'jpeg', 'png', 'webp'] }],
                            });
                          } catch (e) {
                            setMessage(no_dialog_text(error_text(e), c));
                            return;
                          }
                          if (typeof path !== 'string') return;
                          show(await invoke<WorldView>('world_set_portrait', { world: world.name, character: c.name, path }));
                          setMessage(`Фотография героя «${c.name}» сохранена в мире.`);
                        })
                      }
                    >
                      {c.portrait ? 'Заменить фото' : 'Дать фото'}
                    </button>
                    <button
                      className="small"
                      disabled={busy}
                      title={DRAW_ORDER}
                      onClick={() => {
                        setDrawing(drawing === c.name ? null : c.name);
                        setDescription('');
                        setMessage(null);
                        setDrawError(null);
                        setDrawDone(null);
                      }}
                    >
                      Нарисовать
                    </button>
                    <button
                      className="small"
                      disabled={busy}
                      onClick={() => {
                        setHero(c.name);
                        setAppearance(c.appearance);
                        setWardrobe(c.wardrobe);
                        setReplacing(null);
                        setMessage(`Карточка «${c.name}» в полях ниже: поправьте и нажмите «Добавить героя».`);
                      }}
                    >
                      Изменить
                    </button>
                    <button
                      className="small"
                      disabled={busy}
                      onClick={() =>
                        run(async () => {
                          show(await invoke<WorldView>('world_forget_character', { world: world.name, character: c.name }));
                          setMessage(`«${c.name}» убран из мира.`);
                        })
                      }
                    >
                      Убрать
                    </button>
                    {drawing === c.name && (
                      <div className="row" style={{ marginTop: 8, width: '100%' }}>
                        <input
                          type="text"
                          autoFocus
                          aria-label={`Внешность героя «${c.name}» для рисунка`}
                          placeholder="Внешность для рисунка: возраст, лицо, свет, настроение"
                          value={description}
                          onChange={(e) => setDescription(e.target.value)}
                          onKeyDown={(e) => {
                            if (e.key === 'Enter' && description.trim() && !busy) void draw(c.name);
                          }}
                        />
                        <button className="accent" disabled={busy || !description.trim()} onClick={() => void draw(c.name)}>
                          {busy ? 'Рисую…' : 'Нарисовать'}
                        </button>
                      </div>
                    )}
                    {drawing === c.name && (
                      <p className="muted draw-order" style={{ margin: '6px 0 0', width: '100%' }}>
                        {DRAW_ORDER}
                      </p>
                    )}
                    {drawDone?.name === c.name && (
                      <p className={drawDone.warn ? 'explain draw-done' : 'muted draw-done'} style={{ margin: '6px 0 0', width: '100%' }}>
                        {drawDone.text}
                      </p>
                    )}
                    {drawError?.name === c.name && (
                      <p className="explain draw-error" role="alert" style={{ margin: '6px 0 0', width: '100%' }}>
                        {drawError.text}
                      </p>
                    )}
                  </li>
                ))}
              </ul>
            )}
            <div className="fields" style={{ marginTop: 16 }}>
              <input type="text" aria-label="Имя героя" placeholder="Имя героя" value={hero}
                onChange={(e) => {
                  setHero(e.target.value);
                  setReplacing(null);
                }}
              />
              <input
                type="text"
                aria-label="Внешность героя"
                placeholder="Внешность: возраст, черты, причёска"
                value={appearance}
                onChange={(e) => setAppearance(e.target.value)}
              />
              <input type="text" aria-label="Одежда героя" placeholder="Одежда" value={wardrobe} onChange={(e) => setWardrobe(e.target.value)} />
            </div>
            {replacing && (
              <div className="explain" role="alert">
                <p style={{ marginTop: 0 }}>
                  Герой «{replacing.name}» уже есть: внешность «{replacing.appearance || '—'}», одежда «
                  {replacing.wardrobe || '—'}». Заменить его карточку новой? Прежняя останется в папке мира
                  (персонажи/старое), фото героя — при нём.
                </p>
                <div className="card-actions">
                  <button className="accent" disabled={busy} onClick={() => void add_hero(true)}>
                    Заменить карточку
                  </button>
                  <button disabled={busy} onClick={() => setReplacing(null)}>
                    Оставить как есть
                  </button>
                </div>
              </div>
            )}
            <div className="card-actions">
              <button className="accent" disabled={busy || !hero.trim()} onClick={() => void add_hero(false)}>
                Добавить героя
              </button>
            </div>
          </section>
          <section className="card">
            <div className="card-head">
              <h2>Что уже было</h2>
              <span className="muted">{world.events.length}</span>
            </div>
            {world.events.length === 0 ? (
              <p className="muted" style={{ margin: 0 }}>
                Событий пока нет.
              </p>
            ) : (
              <ul className="plain rows">
                {[...world.events].reverse().map((ev, i) => (
                  <li key={i}>
                    «{ev.title}»
                    <span className="spacer" />
                    <span className="muted">{first_chars(ev.what, 70)}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </>
  );
}
