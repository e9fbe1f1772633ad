// Pairing with the Mac and the paired brain's machine state.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { ru_date, unpaired_brain_text } from '../helpers';
import type { FoundBrain, LinkView, Mode } from '../types';
import { ConfirmRow } from '../confirm';
import { link_checking, link_dot, link_refused, pairing_now } from './link_state';

export function usage(share: number): { percent: number; color: string } {
  const percent = Math.min(100, Math.max(0, share * 100));
  const color = percent > 90 ? 'var(--red)' : percent > 75 ? 'var(--amber)' : 'var(--accent)';
  return { percent, color };
}

function UsageBar({ доля }: { доля: number }) {
  const u = usage(доля);
  return (
    <div className="полоса">
      <div className="полоса-заполнение" style={{ width: `${u.percent}%`, background: u.color }} />
    </div>
  );
}

export const format_gb = (mb: number) => (mb / 1024).toFixed(1);

interface Machine {
  ram_used_mb: number;
  ram_total_mb: number;
  swap_used_mb: number;
  ram_compressed_mb: number;
  disk_total_gb: number;
  disk_free_gb: number;
  load: number;
  top: [string, number][];
}

function BrainMachine() {
  const [report, setReport] = useState<Machine | null>(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      invoke<Machine | null>('brain_machine').then(
        (r) => live && setReport(r && typeof r === 'object' ? r : null),
        () => {},
      );
    void load();
    const t = setInterval(load, 10000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);
  if (!report) return null;
  const r = report;
  return (
    <div className="row-item">
      <div className="row">
        <b>Чем занят мозг</b>
        <span className="spacer" />
        <span className="dim">нагрузка {(r.load ?? 0).toFixed(2)}</span>
      </div>
      <div style={{ marginTop: 10 }}>
        <div className="row">
          Память
          <span className="spacer" />
          <span className="dim">
            {`${format_gb(r.ram_used_mb)} из ${format_gb(r.ram_total_mb)} ГБ`}
            {r.swap_used_mb > 0 ? ` · подкачка ${format_gb(r.swap_used_mb)} ГБ` : ''}
          </span>
        </div>
        <UsageBar доля={r.ram_used_mb / Math.max(1, r.ram_total_mb)} />
        {r.ram_compressed_mb > 0 && (
          <p className="muted">
            Сжато {format_gb(r.ram_compressed_mb)} ГБ — так macOS ужимает неактивное, вместо того чтобы выгружать его на диск.
          </p>
        )}
      </div>
      <div style={{ marginTop: 12 }}>
        <div className="row">
          Диск
          <span className="spacer" />
          <span className="dim">
            свободно {r.disk_free_gb} из {r.disk_total_gb} ГБ
          </span>
        </div>
        <UsageBar доля={(r.disk_total_gb - r.disk_free_gb) / Math.max(1, r.disk_total_gb)} />
      </div>
      {r.top && r.top.length > 0 && (
        <div style={{ marginTop: 12 }}>
          <span className="dim">Кто занял память</span>
          <div className="chips" style={{ marginTop: 6 }}>
            {r.top.map(([name, mb]) => (
              <span key={name} className="chip">
                {name} · {format_gb(mb)} ГБ
              </span>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

export interface LinkProps {
  link: LinkView | null;
  found: FoundBrain[] | null;
  looking: boolean;
  brainHost: string;
  setBrainHost: (v: string) => void;
  brainCode: string;
  setBrainCode: (v: string) => void;
  pairing: string | null;
  pair: () => void;
  lookForMacs: () => void;
  /** why the search at start found nothing to search with (no discovery daemon): shown calmly, not as a failure */
  discoveryHint?: string | null;
  revoke: (fingerprint: string) => void;
  mode: Mode | null;
  /** the local brain answers (a machine that does everything itself says whether its own brain runs) */
  brainReady?: boolean | null;
  becomeNode: () => void;
}

export function LinkScreen(p: LinkProps) {
  const brain = p.link?.brain ?? null;
  const anyCode = (p.found ?? []).some((b) => b.code);
  const devices = p.link?.devices ?? [];
  // The device whose revoking waits for a yes: a revoked mac has to be paired again from its own screen.
  const [revoking, setRevoking] = useState<string | null>(null);
  // Before the first state nothing is offered: a pairing form or a mac's name there could both be untrue.
  if (p.link === null)
    return (
      <section className="card">
        <div className="card-head">
          <span className="dot" style={{ background: 'var(--off)' }} />
          <h2>Связь с маком</h2>
        </div>
        <p className="muted" role="status">
          {link_checking}
        </p>
      </section>
    );
  return (
    <section className="card">
      <div className="card-head">
        <span className="dot" style={{ background: link_dot(p.link) }} />
        <h2>Связь с маком</h2>
      </div>
      {/* A mac that refuses this device is no passing state: its line, which names the way out, stands out. */}
      <p className={link_refused(p.link) ? 'explain' : 'muted'}>
        {brain
          ? `${brain.name} · ${p.link?.status ?? p.link?.address ?? 'канал не поднят'}`
          : unpaired_brain_text(p.mode, p.brainReady ?? null)}
      </p>
      {brain ? (
        <BrainMachine />
      ) : (
        <>
          {p.mode === 'standalone' && (
            <div className="explain">
              <p style={{ margin: '0 0 8px' }}>
                Этот компьютер настроен как «Всё на этой машине» — он сам считает себя мозгом, и мак не примет сопряжение: мозг в
                системе один. Чтобы думал мак, переключите этот компьютер в режим «Узел».
              </p>
              <button onClick={p.becomeNode}>Сделать узлом</button>
            </div>
          )}
          <p className="muted">
            {anyCode
              ? 'Мак нашёлся и ждёт сопряжения — нажмите «Сопрячь», вводить ничего не нужно.'
              : 'На маке выполните korvaned pair — он откроет окно сопряжения на пять минут и объявит себя в сети.'}
          </p>
          {(p.found ?? []).map((b) => {
            const choose = () => {
              p.setBrainHost(b.host);
              if (b.code) p.setBrainCode(b.code);
            };
            return (
              <label key={`${b.name}-${b.host}`} className={b.host === p.brainHost ? 'pick on' : 'pick'}>
                {/* A row already marked by its host may still lack its code (a later search chose none): a click on it
                    takes the code too, where a change alone would not fire. */}
                <input type="radio" name="found-mac" checked={b.host === p.brainHost} onChange={choose} onClick={choose} />
                <b>{b.name}</b>
                <span className="muted">{b.host}</span>
                {b.code && (
                  <>
                    <span className="spacer" />
                    <span className="badge">ждёт сопряжения</span>
                  </>
                )}
              </label>
            );
          })}
          {!anyCode && (
            <div className="fields">
              <input
                type="text"
                placeholder={p.found && p.found.length > 0 ? 'или другой адрес' : 'адрес мака в сети'}
                aria-label="Адрес мака в сети"
                value={p.brainHost}
                onChange={(e) => p.setBrainHost(e.target.value)}
              />
              <input
                type="text"
                placeholder="код с экрана мака"
                aria-label="Код с экрана мака"
                value={p.brainCode}
                onChange={(e) => p.setBrainCode(e.target.value)}
              />
            </div>
          )}
          <div className="card-actions">
            <button
              className="accent"
              disabled={!p.brainHost || !p.brainCode || p.mode === 'standalone' || p.pairing === pairing_now}
              onClick={p.pair}
            >
              Сопрячь
            </button>
            <button disabled={p.looking} onClick={p.lookForMacs}>
              {p.looking ? 'Ищу…' : 'Найти мак'}
            </button>
          </div>
          {p.discoveryHint && (
            <p className="dim">{`Поиск мака в сети недоступен (${p.discoveryHint}) — введите адрес и код с экрана мака.`}</p>
          )}
          {p.found && p.found.length === 0 && (
            <p className="explain">
              Мак в сети не отозвался. Так бывает при изоляции клиентов на Wi-Fi, включённом VPN или брандмауэре — введите адрес
              руками, на сопряжение это никак не влияет.
            </p>
          )}
        </>
      )}
      {devices.length > 0 && (
        <ul className="plain devices" style={{ marginTop: 14 }}>
          {devices.map((d) => (
            <li key={d.fingerprint}>
              {/* The mac's row lights as its link does: a trusted mac that is offline is not green. */}
              <span className="dot" style={{ background: d.role === 'brain' ? link_dot(p.link) : 'var(--accent)' }} />
              <div>
                <b>{d.name}</b> <span className="dim">{d.role === 'brain' ? 'мозг' : 'узел'}</span> ·{' '}
                {ru_date(d.paired_at)}
                <div>
                  <code>{d.fingerprint}</code>
                </div>
              </div>
              <span className="spacer" />
              <button
                className="small danger"
                disabled={revoking === d.fingerprint}
                onClick={() => setRevoking(d.fingerprint)}
              >
                Отозвать
              </button>
              {revoking === d.fingerprint && (
                <ConfirmRow
                  wide
                  question={
                    <>
                      Отозвать «{d.name}»? Связь с ним оборвётся, и снова связаться он сможет только после нового
                      сопряжения — с кодом с экрана мака.
                    </>
                  }
                  yes="Да, отозвать"
                  onYes={() => {
                    setRevoking(null);
                    p.revoke(d.fingerprint);
                  }}
                  onNo={() => setRevoking(null)}
                />
              )}
            </li>
          ))}
        </ul>
      )}
      <div role="status">{p.pairing && <p className="explain">{p.pairing}</p>}</div>
    </section>
  );
}
