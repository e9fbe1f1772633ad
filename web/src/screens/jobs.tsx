// Scheduled jobs of the brain and the schedules the agent keeps by itself.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { ru_datetime } from '../helpers';
import type { AgentJob, Job } from '../types';

const last_labels: Record<string, string> = {
  ok: 'прошлый раз прошёл',
  success: 'прошлый раз прошёл',
  failed: 'прошлый раз не вышел',
  error: 'прошлый раз не вышел',
  timed_out: 'прошлый раз не уложился по времени',
  cancelled: 'прошлый раз отменили',
};

const pad = (n: number | undefined) => String(n ?? 0).padStart(2, '0');

export function schedule_text(s: Job['schedule']): string {
  return s.kind === 'daily' ? `каждый день в ${pad(s.hour)}:${pad(s.minute)}` : `каждые ${s.hours} ч`;
}

export function job_last_text(last: Job['last']): string {
  if (last.state === 'never') return 'ещё ни разу не запускалась';
  if (last.state === 'ok') return `последний раз ${ru_datetime(last.at ?? 0)} — за ${last.took_s} с`;
  return `последний раз ${ru_datetime(last.at ?? 0)} — не вышло: ${last.error}`;
}

export function agent_job_text(j: AgentJob): string {
  const parts: string[] = [];
  if (j.next) parts.push(`следующий запуск ${ru_datetime(j.next)}`);
  if (j.last) parts.push(last_labels[j.last] ?? j.last);
  return parts.length ? parts.join(' · ') : 'ещё ни разу не запускалась';
}

/** What lets a job run on this machine, as the backend's runner sees it. */
export interface JobsRunner {
  local_model: string | null;
  paired: boolean;
}

/** The grey line above the list when nothing here can run a job: said only when neither a model nor a brain is there. */
export function RunnerHint({ runner }: { runner: JobsRunner | null }) {
  if (!runner || runner.local_model || runner.paired) return null;
  return (
    <p className="dim" style={{ margin: '0 0 14px' }}>
      Здесь задачам нечем выполняться: нет ни локальной модели, ни сопряжённого мака, а ключи облачных моделей фоновым
      задачам не помогают. Нужна локальная модель — настройка local_model в korvane.json или модель агента «local» в
      конфигурации рантайма агента (берётся при запуске Korvane), — либо мак, сопряжённый на вкладке «Связь с маком».
    </p>
  );
}

export interface JobsProps {
  jobs: Job[];
  agentJobs: AgentJob[];
  busy: string | null;
  toggle: (id: string, enabled: boolean) => void;
  runNow: (id: string) => void;
}

export function JobsScreen({ jobs, agentJobs, busy, toggle, runNow }: JobsProps) {
  const [runner, setRunner] = useState<JobsRunner | null>(null);
  useEffect(() => {
    let alive = true;
    invoke<JobsRunner>('jobs_runner').then(
      (r) => alive && setRunner(r),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return (
    <>
      <p className="muted" style={{ margin: '0 0 14px' }}>
        Задачи выполняет мозг — на маке, если он на связи, иначе локальная модель. Планировщик пока живёт в этом приложении,
        поэтому выключенный ПК означает пропущенную ночь.
      </p>
      <RunnerHint runner={runner} />
      {jobs.map((j) => {
        const failed = j.last.state === 'failed';
        return (
          <section key={j.id} className="card">
            <div className="card-head">
              <span
                className="dot"
                style={{ background: !j.enabled ? 'var(--off)' : failed ? 'var(--red)' : 'var(--accent)' }}
              />
              <h2>{j.name}</h2>
              <span className="muted">{schedule_text(j.schedule)}</span>
              {j.world && <span className="muted">мир «{j.world}»</span>}
              <span className="spacer" />
              <button
                className={j.enabled ? undefined : 'accent'}
                disabled={busy === j.id}
                onClick={() => toggle(j.id, !j.enabled)}
              >
                {j.enabled ? 'Выключить' : 'Включить'}
              </button>
            </div>
            <p className="muted" style={{ margin: 0 }}>
              {j.prompt}
            </p>
            {j.last.state === 'ok' && j.last.said && <p className="said">{j.last.said}</p>}
            <div className="card-actions">
              <p className={failed ? 'explain' : 'dim'} style={{ margin: 0 }}>
                {job_last_text(j.last)}
              </p>
              <span className="spacer" />
              <button className="small" disabled={busy === j.id} onClick={() => runNow(j.id)}>
                {busy === j.id ? 'Работает…' : 'Запустить сейчас'}
              </button>
            </div>
          </section>
        );
      })}
      {jobs.length === 0 && <p className="muted">Задач нет.</p>}
      {agentJobs.length > 0 && (
        <>
          <h2 style={{ margin: '26px 0 4px' }}>Завёл агент</h2>
          <p className="muted" style={{ margin: '0 0 14px' }}>
            Это агент запомнил из переписки. Отменить или поменять — попросите его там же, где просили завести.
          </p>
          {agentJobs.map((j) => (
            <section key={j.id} className="card">
              <div className="card-head">
                <span
                  className="dot"
                  style={{
                    background: !j.enabled
                      ? 'var(--off)'
                      : j.last === 'failed' || j.last === 'error'
                        ? 'var(--red)'
                        : 'var(--accent)',
                  }}
                />
                <h2>{j.name}</h2>
                {j.kind && <span className="muted">{j.kind}</span>}
              </div>
              <p className="dim" style={{ margin: 0 }}>
                {agent_job_text(j)}
              </p>
            </section>
          ))}
        </>
      )}
    </>
  );
}
