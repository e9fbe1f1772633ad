// What the application tells the models: which model does each job, and the rules added to every request.
// Each screen reads its list once and then takes the answer of its own write command as the new list.
import { useEffect, useId, useState } from 'react';
import { invoke } from '../bridge';
import { error_text, fixed } from '../helpers';
import { ConfirmRow } from '../confirm';

export interface ModelCandidate {
  model: string;
  price: number;
  unit: string;
  note: string;
}

export interface ModelRoleView {
  key: string;
  title: string;
  about: string;
  model: string;
  changed: boolean;
  choices: ModelCandidate[];
}

export interface PromptRuleView {
  key: string;
  title: string;
  about: string;
  text: string;
  original: string;
  changed: boolean;
}

export const model_role_groups: { name: string; about: string; keys: string[] }[] = [
  {
    name: 'Разговор',
    about: 'Кто отвечает в чате и командует всем остальным. Здесь же решается, уезжает ли переписка наружу.',
    keys: ['разговор.основная', 'разговор.запасная'],
  },
  {
    name: 'Встречи',
    about: 'Кто слушает запись и кто пишет протокол.',
    keys: ['встреча.расшифровка', 'встреча.облако', 'встреча.саммари'],
  },
  {
    name: 'Память',
    about: 'Кто решает, что запомнить, и чем ищется нужное во встречах и заметках.',
    keys: ['память.разбор', 'память.поиск'],
  },
  {
    name: 'Картинки',
    about: 'Правка фотографий и рисование с нуля.',
    keys: ['картинка.правка', 'картинка.фигура', 'картинка.лицо-обратно', 'картинка.рисование'],
  },
  {
    name: 'Ролики',
    about: 'Опорные кадры, движение между ними и переделка присланного видео.',
    keys: ['футаж.кадр', 'футаж.оживление', 'футаж.по-образцу', 'переделка.видео'],
  },
  {
    name: 'Голос и текст',
    about: 'Озвучка роликов и правка присланного текста.',
    keys: ['голос.озвучка', 'текст.правка'],
  },
];

export function format_model_price(c: Pick<ModelCandidate, 'price' | 'unit'>): string {
  if (c.price === 0) return c.unit;
  // A unit that names its own measure ("за минуту записи") takes no "за тысячу": the price is shown as it is.
  if (c.price < 0.01 && /^за /.test(c.unit)) return `${String(Number(c.price.toPrecision(3)))} $ ${c.unit}`;
  if (c.price < 0.01) return `${fixed(c.price * 1000, 1)} $ за тысячу ${c.unit}`;
  return `${fixed(c.price, 2)} $ ${c.unit}`;
}

/** The groups in table order holding the roles the answer has, then "Остальное" for keys no group names. */
export function group_roles(roles: ModelRoleView[]): { name: string; about: string | null; roles: ModelRoleView[] }[] {
  const by_key = new Map(roles.map((r) => [r.key, r]));
  const out: { name: string; about: string | null; roles: ModelRoleView[] }[] = [];
  const named = new Set<string>();
  for (const g of model_role_groups) {
    for (const k of g.keys) named.add(k);
    const found = g.keys.map((k) => by_key.get(k)).filter((r): r is ModelRoleView => r !== undefined);
    if (found.length > 0) out.push({ name: g.name, about: g.about, roles: found });
  }
  const rest = roles.filter((r) => !named.has(r.key));
  if (rest.length > 0) out.push({ name: 'Остальное', about: null, roles: rest });
  return out;
}

/** The entries of a role's selection list and which one is selected. The "(своя)" entry stands for the current
 * model when no candidate has it; it is never sent. */
export function model_options(r: ModelRoleView): { options: { model: string | null; text: string }[]; selected: number } {
  const options: { model: string | null; text: string }[] = [];
  const at = r.choices.findIndex((c) => c.model === r.model);
  if (at < 0) options.push({ model: null, text: `${r.model} (своя)` });
  for (const c of r.choices)
    options.push({ model: c.model, text: `${c.model || '— без запасной —'} · ${format_model_price(c)} · ${c.note}` });
  return { options, selected: at < 0 ? 0 : at };
}

/** Lines of a rule's text area: the shown text's lines plus one, between 3 and 12. */
export function prompt_rows(text: string): number {
  return Math.min(12, Math.max(3, text.split('\n').length + 1));
}

export function prompt_saved_text(sent: string): string {
  return sent.trim() ? 'Правило сохранено — работает со следующей просьбы.' : 'Вернул исходное правило.';
}

function RoleEntry({ r, busy, pick }: { r: ModelRoleView; busy: boolean; pick: (model: string) => void }) {
  const { options, selected } = model_options(r);
  const id = useId();
  return (
    <div style={{ marginBottom: 16 }} data-role={r.key}>
      <div className="row">
        <label htmlFor={id}>
          <b>{r.title}</b>
        </label>
        {r.changed && <span className="badge">своя</span>}
        <span className="spacer" />
        {r.changed && (
          <button className="small" disabled={busy} onClick={() => pick('')}>
            Вернуть
          </button>
        )}
      </div>
      <p className="muted" id={`${id}-about`}>
        {r.about}
      </p>
      <select
        id={id}
        aria-describedby={`${id}-about`}
        style={{ width: '100%' }}
        disabled={busy}
        value={String(selected)}
        onChange={(e) => {
          const model = options[Number(e.target.value)]?.model;
          if (model !== null && model !== undefined) pick(model);
        }}
      >
        {options.map((o, i) => (
          <option key={i} value={String(i)}>
            {o.text}
          </option>
        ))}
      </select>
    </div>
  );
}

export function ModelsScreen() {
  const [roles, setRoles] = useState<ModelRoleView[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<ModelRoleView[]>('models_list')
      .then(setRoles)
      .catch((e) => setError(error_text(e)));
  }, []);

  const pick = async (key: string, model: string) => {
    setBusy(true);
    try {
      setRoles(await invoke<ModelRoleView[]>('model_set', { key, model }));
      setError(null);
    } catch (e) {
      setError(error_text(e));
    }
    setBusy(false);
  };

  return (
    <section className="card">
      <div className="card-head">
        <h2>Нейронки</h2>
        <span className="spacer" />
        <span className="dim">кто какую работу делает</span>
      </div>
      <p className="muted">
        Каждая работа делается своей моделью, и здесь видно, какой именно, во что она обходится и что показала на живой
        проверке. Модели стареют быстрее, чем выходят наши версии, поэтому список правится тут, а не в коде. «Вернуть»
        ставит обратно ту, что была изначально.
      </p>
      {error && <p className="explain">{error}</p>}
      {roles === null && <p className="muted">Читаю…</p>}
      {roles &&
        group_roles(roles).map((g) => (
          <div key={g.name} className="row-item">
            <b>{g.name}</b>
            {g.about && (
              <p className="muted" style={{ marginTop: 6, marginBottom: 12 }}>
                {g.about}
              </p>
            )}
            {g.roles.map((r) => (
              <RoleEntry key={r.key} r={r} busy={busy} pick={(m) => void pick(r.key, m)} />
            ))}
          </div>
        ))}
    </section>
  );
}

export function PromptsScreen() {
  const [rules, setRules] = useState<PromptRuleView[] | null>(null);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  // What the last read or write said, beside the rule it was about (null: the list's own read).
  const [message, setMessage] = useState<{ key: string | null; text: string } | null>(null);
  // The rule whose own text waits for a yes before it is erased for the built-in one.
  const [resetting, setResetting] = useState<string | null>(null);

  useEffect(() => {
    invoke<PromptRuleView[]>('prompts_list')
      .then(setRules)
      .catch((e) => setMessage({ key: null, text: error_text(e) }));
  }, []);

  const write = async (key: string, text: string, done: string) => {
    setBusy(true);
    setMessage(null);
    try {
      setRules(await invoke<PromptRuleView[]>('prompt_set', { key, text }));
      setEdits((all) => {
        const rest = { ...all };
        delete rest[key];
        return rest;
      });
      setMessage({ key, text: done });
    } catch (e) {
      setMessage({ key, text: error_text(e) });
    }
    setBusy(false);
  };

  return (
    <section className="card">
      <div className="card-head">
        <h2>Промпты</h2>
      </div>
      <p className="muted">
        Эти правила дописываются к каждой просьбе — их не пишет ни гость, ни вы, и забыть их нельзя. Правка работает со
        следующей просьбы, перезапуск не нужен. Часть написана по-английски намеренно: картиночные и видовые модели понимают
        его заметно лучше.
      </p>
      {message?.key === null && (
        <p className="explain" role="alert">
          {message.text}
        </p>
      )}
      {rules === null && <p className="muted">Читаю…</p>}
      {rules?.map((r) => {
        const shown = Object.hasOwn(edits, r.key) ? edits[r.key] : r.text;
        // The rule's own text area and its notes are found by its key: one rule, one set of names.
        const id = `rule-${r.key}`;
        return (
          <div key={r.key} className="row-item" data-rule={r.key}>
            <div className="row">
              <label htmlFor={id}>
                <b>{r.title}</b>
              </label>
              {r.changed && <span className="badge">изменено</span>}
              <span className="spacer" />
              <span className="dim">{r.key}</span>
            </div>
            <p className="muted" id={`${id}-about`}>
              {r.about}
            </p>
            <textarea
              id={id}
              aria-describedby={`${id}-about`}
              style={{ width: '100%' }}
              spellCheck={false}
              rows={prompt_rows(shown)}
              value={shown}
              placeholder={r.original ? undefined : 'Пусто — ничего не дописывается'}
              onChange={(e) => {
                const text = e.target.value;
                setEdits((all) => ({ ...all, [r.key]: text }));
              }}
            />
            <div className="card-actions">
              <button
                className="accent"
                disabled={busy || shown === r.text}
                onClick={() => void write(r.key, shown, prompt_saved_text(shown))}
              >
                Сохранить
              </button>
              <button
                title="Стереть свою правку и вернуть то, что зашито в приложении"
                disabled={busy || !r.changed || resetting === r.key}
                onClick={() => setResetting(r.key)}
              >
                Вернуть как было
              </button>
            </div>
            {resetting === r.key && (
              <ConfirmRow
                question={<>Стереть вашу правку правила «{r.title}» и вернуть исходное? Ваш текст не сохранится.</>}
                yes="Да, вернуть"
                busy={busy}
                onYes={() => {
                  setResetting(null);
                  void write(r.key, '', 'Вернул исходное правило.');
                }}
                onNo={() => setResetting(null)}
              />
            )}
            <div role="status">{message?.key === r.key && <p className="explain">{message.text}</p>}</div>
          </div>
        );
      })}
    </section>
  );
}
