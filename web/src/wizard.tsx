// First start: describe the machine, choose the mode and start at login, enter or carry over keys.
import { useEffect, useRef, useState } from 'react';
import { invoke } from './bridge';
import { error_text, key_place, size_gb, verdict_text, wizard_keys, wizard_keys_note, wizard_place_text } from './helpers';
import { RecorderNeeds } from './screens/mode_needs';
import type { Hardware, Mode, Recommendation, SecretCheck, SecretStatus } from './types';

export const mode_order: Mode[] = ['recorder', 'node', 'standalone'];

export const mode_names: Record<Mode, string> = {
  recorder: 'Диктофон',
  node: 'Узел (мозг на другой машине)',
  standalone: 'Всё на этой машине',
};

export const mode_blurbs: Record<Mode, string> = {
  recorder: 'Только запись и расшифровка встреч. Без агента, без аккаунтов; записывает без сети.',
  node: 'Эта машина пишет встречи и показывает дашборд, думает мак-мини.',
  standalone: 'Агент, локальные модели и запись — всё здесь.',
};

type Check = 'checking' | SecretCheck;

export function FirstRunWizard({ onDone }: { onDone: (mode: Mode) => void }) {
  const [step, setStep] = useState(0);
  const [hardware, setHardware] = useState<Hardware | null>(null);
  const [recommendation, setRecommendation] = useState<Recommendation | null>(null);
  const [mode, setMode] = useState<Mode>('recorder');
  const [autostart, setAutostart] = useState(true);
  const [secrets, setSecrets] = useState<SecretStatus[]>([]);
  const [checks, setChecks] = useState<Record<string, Check>>({});
  const [envPath, setEnvPath] = useState('');
  const [importMessage, setImportMessage] = useState('');
  // Beside the button that caused it, and gone with the next import that works.
  const [importError, setImportError] = useState('');
  const [error, setError] = useState('');
  // Each step's heading takes the keyboard when the step opens: the button that led there is gone with its step.
  const heading = useRef<HTMLHeadingElement | null>(null);
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) heading.current?.focus();
    opened.current = true;
  }, [step]);

  const reloadSecrets = () =>
    invoke<SecretStatus[]>('secrets_status').then(setSecrets, () => {});

  useEffect(() => {
    invoke<{ hardware: Hardware; recommendation: Recommendation }>('detect_hardware').then(
      (r) => {
        setHardware(r.hardware);
        setRecommendation(r.recommendation);
        setMode(r.recommendation.mode);
      },
      (e) => setError(error_text(e)),
    );
    void reloadSecrets();
  }, []);

  const saveKey = async (name: string, value: string) => {
    // A blank value would delete a key saved before; leaving a field empty keeps it.
    if (!value.trim()) return;
    try {
      await invoke('set_secret', { name, value });
      await reloadSecrets();
    } catch {
      /* a failed save shows nothing */
    }
  };

  const check = async (name: string) => {
    setChecks((c) => ({ ...c, [name]: 'checking' }));
    try {
      const r = await invoke<SecretCheck>('verify_secret', { name });
      setChecks((c) => ({ ...c, [name]: r }));
    } catch (e) {
      setChecks((c) => ({ ...c, [name]: { result: 'unknown', detail: error_text(e) } }));
    }
  };

  const carryOver = async () => {
    try {
      const r = await invoke<{ imported: string[]; skipped: string[] }>('import_env', { path: envPath });
      setImportError('');
      // Each key is named as its field above names it, not by its variable in the file.
      const list = await invoke<SecretStatus[]>('secrets_status').catch(() => secrets);
      setSecrets(list);
      const label = (name: string) => list.find((s) => s.name === name)?.label ?? name;
      setImportMessage(
        r.imported.length > 0
          ? `Перенесено: ${r.imported.map(label).join(', ')}. Старый .env можно удалить.`
          : 'В этом файле не нашлось знакомых ключей.',
      );
    } catch (e) {
      setImportMessage('');
      setImportError(error_text(e));
    }
  };

  const finish = async () => {
    try {
      await invoke('finish_setup', { mode, autostart });
      onDone(mode);
    } catch (e) {
      setError(error_text(e));
    }
  };

  const ready = hardware !== null && recommendation !== null;

  return (
    <div className="wizard">
      <div className="wordmark">
        <b>Korvane</b>
        <span>первый запуск</span>
      </div>
      <div className="steps">
        {['Машина', 'Режим', 'Ключи'].map((s, i) => (
          <span key={s} className={i === step ? 'on' : undefined} aria-current={i === step ? 'step' : undefined}>
            {s}
          </span>
        ))}
      </div>
      {error && (
        <div className="error-box" role="alert">
          {error}
        </div>
      )}

      {step === 0 && (
        <section className="card">
          <h2 ref={heading} tabIndex={-1}>
            Что за машина
          </h2>
          {!ready ? (
            <p className="muted">Смотрю, что за машина…</p>
          ) : (
            <>
              <p>
                <b>{hardware.cpu}</b>
                {`, ${hardware.cores} потоков, ${size_gb(hardware.ram_mb)} памяти, ${hardware.free_disk_gb} ГБ свободно на диске.`}
              </p>
              <ul>
                {hardware.gpus.map((g, i) => (
                  <li key={i} className="muted">
                    {g.name}
                    {g.vram_mb > 0 ? ` — ${size_gb(g.vram_mb)}` : ' — без своей памяти'}
                  </li>
                ))}
              </ul>
              <p>
                Рекомендуем режим <b>{mode_names[recommendation.mode] ?? recommendation.mode}</b>. {recommendation.reason}
              </p>
              {recommendation.warnings.map((w, i) => (
                <p key={i} className="explain">
                  {w}
                </p>
              ))}
            </>
          )}
          <div className="foot">
            <span className="spacer" />
            <button className="accent" disabled={!ready} onClick={() => setStep(1)}>
              Дальше
            </button>
          </div>
        </section>
      )}

      {step === 1 && (
        <section className="card">
          <h2 ref={heading} tabIndex={-1}>
            Режим работы
          </h2>
          <div className="choices" style={{ marginTop: 12 }}>
            {mode_order.map((m) => (
              <label key={m} className={m === mode ? 'choice on' : 'choice'}>
                <input type="radio" name="mode" value={m} checked={m === mode} onChange={() => setMode(m)} />
                <b>{mode_names[m]}</b>
                {recommendation?.mode === m && <span className="badge">рекомендуем</span>}
                <p>{mode_blurbs[m]}</p>
              </label>
            ))}
            <label className="choice">
              <input type="checkbox" checked={autostart} onChange={(e) => setAutostart(e.target.checked)} />
              <b>Запускать при входе в систему</b>
            </label>
          </div>
          {mode === 'recorder' && <RecorderNeeds />}
          <div className="foot">
            <button onClick={() => setStep(0)}>Назад</button>
            <span className="spacer" />
            <button className="accent" onClick={() => setStep(2)}>
              Дальше
            </button>
          </div>
        </section>
      )}

      {step === 2 && (
        <section className="card">
          <h2 ref={heading} tabIndex={-1}>
            Ключи провайдеров
          </h2>
          {wizard_place_text(key_place(secrets)) && <p className="muted">{wizard_place_text(key_place(secrets))}</p>}
          <p className="muted wizard-keys-note">{wizard_keys_note(mode)}</p>
          {wizard_keys(secrets, mode).map((s) => {
            const c = checks[s.name];
            return (
              <div key={s.name} className="secret">
                <label htmlFor={`secret-${s.name}`} id={`secret-${s.name}-label`}>
                  {s.label}
                </label>
                <input
                  id={`secret-${s.name}`}
                  type="password"
                  autoComplete="off"
                  placeholder={s.present ? 'сохранён — введите, чтобы заменить' : 'не задан'}
                  onBlur={(e) => void saveKey(s.name, e.target.value)}
                />
                {s.verifiable && s.present && (
                  <button className="small" onClick={() => void check(s.name)} aria-describedby={`secret-${s.name}-label`}>
                    Проверить
                  </button>
                )}
                <span role="status">
                  {c && <span className="sr-only">{s.label}: </span>}
                  {c === 'checking' && <span className="muted">проверяю — до 20 секунд…</span>}
                  {c && c !== 'checking' && (
                    <span className="dim" style={{ color: c.result === 'ok' ? 'var(--accent)' : 'var(--amber)' }}>
                      {c.result === 'ok' ? 'рабочий' : verdict_text(c)}
                    </span>
                  )}
                </span>
              </div>
            );
          })}
          <p className="muted" id="env-import-label">
            Перенести ключи из старого <code>.env</code>
          </p>
          <div className="fields">
            <input
              type="text"
              aria-labelledby="env-import-label"
              value={envPath}
              placeholder="~/old.env"
              onChange={(e) => setEnvPath(e.target.value)}
            />
            <button disabled={envPath === ''} onClick={() => void carryOver()}>
              Перенести
            </button>
          </div>
          <div role="status">
            {importMessage && <p className="explain">{importMessage}</p>}
            {importError && (
              <p className="explain import-error" style={{ color: 'var(--amber)' }}>
                {importError}
              </p>
            )}
          </div>
          <div className="foot">
            <button onClick={() => setStep(1)}>Назад</button>
            <span className="spacer" />
            <button className="accent" onClick={() => void finish()}>
              Готово — запустить
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
