// The secrets the application knows: which are set, setting or replacing each, testing provider keys, and the
// proxy for cloud calls. Secret values only ever go out; the saved proxy is shown so that a save keeps it.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { error_text, key_place, keys_place_text, verdict_text } from '../helpers';
import type { Config, SecretStatus } from '../types';
import { ConfirmRow } from '../confirm';
import { mac_left_text, useMacWait } from './mac_wait';

export interface Verdict {
  result: string;
  detail?: string;
}

// The wizard says a check in the same words, so they live with the shared helpers.
export { verdict_text };

// This machine's own cloud requests read the setting at each request; a service gets it only when it starts.
const PROXY_SERVICES = 'Сервису, которому он передаётся при запуске, он достанется после перезапуска на вкладке «Компоненты».';

export function proxy_saved_text(onNode: boolean, removed = false): string {
  if (onNode) return 'Прокси уехал на мак. Перезапустите мозг на вкладке «Компоненты», чтобы применилось.';
  return removed
    ? `Прокси убран: следующие облачные запросы пойдут напрямую. ${PROXY_SERVICES}`
    : `Прокси сохранён: следующие облачные запросы пойдут через него. ${PROXY_SERVICES}`;
}

/** Keys that a sign-in gives: they are never typed, so their row says where they come from. */
const SIGNED_IN: Record<string, string> = {
  GOOGLE_REFRESH_TOKEN: 'даёт вход через Google на вкладке «Источники»',
};

export interface RowProps {
  s: SecretStatus;
  canTest: boolean;
  busy: boolean;
  open: boolean;
  value: string;
  setValue: (v: string) => void;
  toggle: () => void;
  save: () => void;
  test: () => void;
  // What the last save or check of this key said, or that its check is still running.
  notice: string | null;
  /** the save waits for the mac: stops waiting (the key stays saved here) */
  leave?: () => void;
}

export function SecretRow(p: RowProps) {
  const blank = !p.value.trim();
  return (
    <div className="row-item" data-secret={p.s.name}>
      <div className="row">
        <b id={`secret-${p.s.name}`}>{p.s.label}</b>
        {p.s.present ? <span className="badge">задан</span> : <span className="muted">не задан</span>}
        <span className="spacer" />
        {p.canTest && p.s.verifiable && p.s.present && (
          <button className="small" disabled={p.busy} onClick={p.test} aria-describedby={`secret-${p.s.name}`}>
            Проверить
          </button>
        )}
        {SIGNED_IN[p.s.name] ? (
          <span className="muted">{SIGNED_IN[p.s.name]}</span>
        ) : (
          <button className="small" disabled={p.busy} onClick={p.toggle} aria-describedby={`secret-${p.s.name}`}>
            {p.s.present ? 'Заменить' : 'Задать'}
          </button>
        )}
      </div>
      {p.open && (
        <div className="row" style={{ marginTop: 8 }}>
          <input
            type="password"
            autoFocus
            placeholder={`Новое значение для ${p.s.label}`}
            aria-label={`Новое значение для ${p.s.label}`}
            value={p.value}
            onChange={(e) => p.setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !blank && !p.busy) p.save();
            }}
          />
          <button className="accent" disabled={p.busy || blank} onClick={p.save}>
            {p.busy ? 'Сохраняю…' : 'Сохранить'}
          </button>
          {p.leave && (
            <button onClick={p.leave} aria-describedby={`secret-${p.s.name}`}>
              Не ждать
            </button>
          )}
        </div>
      )}
      <div role="status">{p.notice && <p className="explain">{p.notice}</p>}</div>
    </div>
  );
}

export function KeysScreen({ onNode }: { onNode: boolean }) {
  const [secrets, setSecrets] = useState<SecretStatus[] | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  // The last word of a save or a check, beside the key it was about (null: the list's own read).
  const [message, setMessage] = useState<{ name: string | null; text: string } | null>(null);
  const [proxy, setProxy] = useState('');
  const [proxyMessage, setProxyMessage] = useState<string | null>(null);
  // The proxy in the settings as last read or saved, and whether an empty save waits for a yes.
  const [savedProxy, setSavedProxy] = useState('');
  const [confirmRemove, setConfirmRemove] = useState(false);

  const read = async () => {
    try {
      setSecrets(await invoke<SecretStatus[]>('secrets_status'));
    } catch (e) {
      setMessage({ name: null, text: error_text(e) });
    }
  };

  useEffect(() => {
    void read();
    // A node's proxy lives on the mac: this machine's setting is not the one in use, so the field stays empty.
    if (!onNode)
      invoke<Config>('get_config').then(
        (c) => {
          const p = typeof c.cloud_proxy === 'string' ? c.cloud_proxy : '';
          setSavedProxy(p);
          setProxy(p);
        },
        () => {},
      );
  }, []);

  const toggle = (name: string) => {
    setEditing(editing === name ? null : name);
    setValue('');
    setMessage(null);
  };

  // A node's save waits for the mac after it is saved here; that wait shows its seconds and can be left.
  const macWait = useMacWait();
  const save = async (name: string) => {
    setBusy(true);
    setMessage(null);
    try {
      const answer = await macWait.run(name, () => invoke<string>('set_secret', { name, value: value.trim() }));
      // Left: the row has said so already, and may be saving again.
      if (answer === null) return;
      setEditing(null);
      setValue('');
      await read();
      setMessage({ name, text: answer });
    } catch (e) {
      setMessage({ name, text: error_text(e) });
    }
    setBusy(false);
  };
  const leave = (name: string) => {
    const waited = macWait.leave();
    setBusy(false);
    setEditing(null);
    setValue('');
    void read();
    setMessage({ name, text: mac_left_text(waited) });
  };

  const test = async (name: string, label: string) => {
    setBusy(true);
    // The provider may take its time to answer: the row says the check runs until the verdict takes its place.
    setMessage({ name, text: `${label}: проверяю ключ у провайдера — это до 20 секунд…` });
    try {
      setMessage({ name, text: `${label}: ${verdict_text(await invoke<Verdict>('verify_secret', { name }))}` });
    } catch (e) {
      setMessage({ name, text: `${label}: ${error_text(e)}` });
    }
    setBusy(false);
  };

  const saveProxy = async (confirmed: boolean) => {
    const url = proxy.trim();
    if (url === '' && savedProxy !== '' && !confirmed) {
      setConfirmRemove(true);
      return;
    }
    setConfirmRemove(false);
    setBusy(true);
    setProxyMessage(null);
    try {
      await invoke('set_cloud_proxy', { url });
      if (!onNode) setSavedProxy(url);
      setProxyMessage(proxy_saved_text(onNode, url === '' && savedProxy !== ''));
    } catch (e) {
      setProxyMessage(error_text(e));
    }
    setBusy(false);
  };

  const row = (s: SecretStatus, canTest: boolean) => (
    <SecretRow
      key={s.name}
      s={s}
      canTest={canTest}
      busy={busy}
      open={editing === s.name}
      value={value}
      setValue={setValue}
      toggle={() => toggle(s.name)}
      save={() => void save(s.name)}
      test={() => void test(s.name, s.label)}
      notice={macWait.about === s.name ? macWait.line : message?.name === s.name ? message.text : null}
      leave={macWait.about === s.name ? () => leave(s.name) : undefined}
    />
  );

  const later = (secrets ?? []).filter((s) => !s.working);
  const place = onNode
    ? 'Эта машина — узел, а платит за модели мак. Введённый здесь ключ уезжает на мак и применяется там.'
    : keys_place_text(key_place(secrets));
  return (
    <section className="card">
      <div className="card-head">
        <h2>Ключи</h2>
      </div>
      {place && <p className="muted">{place}</p>}
      {(secrets ?? []).filter((s) => s.working).map((s) => row(s, true))}
      {message?.name === null && (
        <p className="explain" role="alert">
          {message.text}
        </p>
      )}
      {later.length > 0 && (
        <>
          <div className="card-head" style={{ marginTop: 22 }}>
            <h2>Заведены на будущее</h2>
          </div>
          <p className="muted">
            Ключ можно положить заранее — он сохранится и дождётся. Но ключами из этого списка Korvane сегодня не пользуется:
            то, для чего они, ещё делается.
          </p>
          {later.map((s) => row(s, false))}
        </>
      )}
      <div className="card-head" style={{ marginTop: 22 }}>
        <h2 id="proxy-heading">Прокси для облака</h2>
      </div>
      <p className="muted">
        Нужен там, где провайдер закрыт по стране: без него запрос уходит напрямую, провайдер отвечает отказом, и ответ молча
        даёт локальная модель — деньги за облако при этом платятся впустую. Пустое поле убирает прокси.
      </p>
      <div className="row">
        <input
          type="text"
          aria-labelledby="proxy-heading"
          placeholder="http://логин:пароль@адрес:порт"
          value={proxy}
          onChange={(e) => {
            setProxy(e.target.value);
            setConfirmRemove(false);
          }}
        />
        <button className="accent" disabled={busy} onClick={() => void saveProxy(false)}>
          Сохранить
        </button>
      </div>
      {confirmRemove && (
        <ConfirmRow
          question="Поле пустое — сохранённый прокси будет убран, и облачные запросы пойдут напрямую. Убрать его?"
          yes="Да, убрать"
          busy={busy}
          onYes={() => void saveProxy(true)}
          onNo={() => {
            setConfirmRemove(false);
            setProxy(savedProxy);
          }}
        />
      )}
      <div role="status">{proxyMessage && <p className="explain">{proxyMessage}</p>}</div>
    </section>
  );
}
