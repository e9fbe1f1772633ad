// Scheduled jobs of the brain and the schedules the agent keeps by itself.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { ru_datetime } from '../helpers';
import type { AgentJob, Job, Mode } from '../types';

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

/** The error a run cut off by the program's own quit is recorded with: no failure of the job, it did not finish. */
export const run_cut_by_quit = 'прервано: Korvane завершает работу';

/** Whether the last outcome is a run the quit cut off. */
export function cut_by_quit(last: Job['last']): boolean {
  return last.state === 'failed' && last.error === run_cut_by_quit;
}

export function job_last_text(last: Job['last']): string {
  if (last.state === 'never') return 'ещё ни разу не запускалась';
  if (cut_by_quit(last)) return `последний раз ${ru_datetime(last.at ?? 0)} — прервано: Korvane закрывали, пока задача шла`;
  if (last.state === 'ok')
    // The run's seconds are whole: a run shorter than one is no run of «0 с».
    return `последний раз ${ru_datetime(last.at ?? 0)} — ${(last.took_s ?? 0) < 1 ? 'меньше чем за секунду' : `за ${last.took_s} с`}`;
  return `последний раз ${ru_datetime(last.at ?? 0)} — не вышло: ${last.error}`;
}

export function agent_job_text(j: AgentJob): string {
  const parts: string[] = [];
  if (j.next) parts.push(`следующий запуск ${ru_datetime(j.next)}`);
  if (j.last) parts.push(last_labels[j.last] ?? j.last);
  return parts.length ? parts.join(' · ') : 'ещё ни разу не запускалась';
}

/**
 * Whether two of a job's outcomes are one: the same state at the same time. The listing and the run's answer may
 * write the fields it does not have differently (absent or null), and that is no new outcome.
 */
export function same_outcome(a: Job['last'] | undefined, b: Job['last'] | undefined): boolean {
  if (!a || !b) return a === b;
  return a.state === b.state && (a.at ?? null) === (b.at ?? null);
}

/** A run handed to the mac: the job's last outcome as it was when «Запустить сейчас» sent it. */
export type SentRuns = Record<string, Job['last']>;

/**
 * The line a job's card shows after «Запустить сейчас» went to the mac: that it was sent while its outcome is the one
 * it had before, then what came back. None for a run that was not sent.
 */
export function sent_run_text(job: Job, sent: SentRuns): { text: string; done: boolean } | null {
  // The backend keeps a run the mac took until its outcome comes back, so a reload still shows it.
  if (job.sent_at)
    return { text: `Отправлено на мак ${ru_datetime(job.sent_at)} — задача выполняется там, результат появится здесь.`, done: false };
  const before = sent[job.id];
  if (!before) return null;
  // Only a later outcome is the run's: a listing that comes from this machine while the mac is not asked for a moment
  // carries an older one (or none), and the run is still out there.
  if (same_outcome(before, job.last) || (job.last.at ?? 0) <= (before.at ?? 0))
    return { text: 'Отправлено на мак — задача выполняется там, результат появится здесь.', done: false };
  return { text: `Мак выполнил задачу: ${job_last_text(job.last)}`, done: true };
}

/** What lets a job run on this machine, as the backend's runner sees it. */
export interface JobsRunner {
  local_model: string | null;
  paired: boolean;
}

/** Who carries the jobs out, as the runner says: a local model is named only where there is one. */
export function jobs_runner_text(runner: JobsRunner | null): string {
  if (runner?.local_model) return `Задачи выполняет мозг — на маке, если он на связи, иначе локальная модель ${runner.local_model}.`;
  if (runner) return 'Задачи выполняет мозг на маке, когда он на связи: локальной модели на этой машине нет.';
  return 'Задачи выполняет мозг — на маке, если он сопряжён и на связи.';
}

/**
 * The grey line above the list when nothing here can run a job: said only when neither a model nor a brain is there,
 * with the way on that a screen gives (pairing a mac; on a standalone machine, making it a node first).
 */
export function RunnerHint({ runner, mode, go }: { runner: JobsRunner | null; mode?: Mode | null; go?: (tab: string) => void }) {
  if (!runner || runner.local_model || runner.paired) return null;
  const way =
    mode === 'standalone'
      ? 'Проще всего — мак: на вкладке «Связь с маком» нажмите «Сделать узлом», затем сопрягите мак, и задачи пойдут на нём.'
      : 'Проще всего — мак: сопрягите его на вкладке «Связь с маком», и задачи пойдут на нём.';
  return (
    <div className="runner-hint" style={{ margin: '0 0 14px' }}>
      <p className="dim" style={{ margin: 0 }}>
        Здесь задачам нечем выполняться: нет ни локальной модели, ни сопряжённого мака, а ключи облачных моделей фоновым
        задачам не помогают. {way} Локальная модель приходит с рантаймом агента — его компонент ставится на вкладке
        «Компоненты»; модель Korvane берёт из настроек рантайма при запуске, так что после установки перезапустите её.
      </p>
      {go && (
        <button className="small" style={{ marginTop: 8 }} onClick={() => go('link')}>
          Открыть «Связь с маком»
        </button>
      )}
    </div>
  );
}

export interface JobsProps {
  jobs: Job[];
  agentJobs: AgentJob[];
  busy: string | null;
  toggle: (id: string, enabled: boolean) => void;
  runNow: (id: string) => void;
  mode?: Mode | null;
  go?: (tab: string) => void;
  sent?: SentRuns;
}

export function JobsScreen({ jobs, agentJobs, busy, toggle, runNow, mode, go, sent = {} }: JobsProps) {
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
        {jobs_runner_text(runner)} Планировщик пока живёт в этом приложении, поэтому выключенный ПК означает пропущенную ночь.
      </p>
      <RunnerHint runner={runner} mode={mode} go={go} />
      {jobs.map((j) => {
        const failed = j.last.state === 'failed' && !cut_by_quit(j.last);
        const remote = sent_run_text(j, sent);
        // A run still out takes the place of «ещё ни разу не запускалась»; an earlier outcome stays beside it.
        const outInPlace = !!remote && !remote.done && j.last.state === 'never';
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
            {remote && !outInPlace && (
              <p className={remote.done && failed ? 'explain sent-run' : 'muted sent-run'} style={{ margin: '0 0 8px' }}>
                {remote.text}
              </p>
            )}
            <div className="card-actions">
              <p className={failed ? 'explain' : outInPlace ? 'dim sent-run' : 'dim'} style={{ margin: 0 }}>
                {outInPlace ? remote?.text : job_last_text(j.last)}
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
