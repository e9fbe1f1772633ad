// The jobs screen's state: the scheduled jobs and the agent's own, polled while the frame is shown, and the runs
// sent to the mac whose outcome has not come back yet.
import { useRef, useState } from 'react';
import { invoke } from '../bridge';
import { first_call } from '../first_calls';
import { POLL_SLOW_MS, answered, useAtStart, usePoll } from '../frame_state';
import { dedupe_setter, error_text } from '../helpers';
import type { AgentJob, Job } from '../types';
import { same_outcome, type SentRuns } from './jobs';

export function useJobs(setNotice: (text: string) => void, setLoadError: (text: string) => void) {
  const [jobs, setJobs] = useState<Job[]>(() => answered<Job[]>('jobs_list') ?? []);
  const [agentJobs, setAgentJobs] = useState<AgentJob[]>([]);
  const [sent, setSent] = useState<SentRuns>({});
  const [busy, setBusy] = useState<string | null>(null);
  const deduped = useRef({ jobs: dedupe_setter(setJobs), agentJobs: dedupe_setter(setAgentJobs) }).current;

  useAtStart((alive) => {
    first_call<Job[]>('jobs_list').then(
      (v) => alive() && setJobs(v),
      (e) => alive() && setLoadError(`Задачи не прочитались: ${error_text(e)}`),
    );
  });
  usePoll(() => {
    invoke<Job[]>('jobs_list').then(deduped.jobs, () => {});
    invoke<AgentJob[]>('agent_jobs').then(deduped.agentJobs, () => {});
  }, POLL_SLOW_MS);

  const toggle = async (id: string, enabled: boolean) => {
    try {
      setJobs(await invoke<Job[]>('job_toggle', { id, enabled }));
    } catch (e) {
      setNotice(error_text(e));
    }
  };

  const runNow = async (id: string) => {
    setBusy(id);
    const before = jobs.find((j) => j.id === id)?.last;
    try {
      const rows = await invoke<Job[]>('job_run', { id });
      setJobs(rows);
      // A local run is awaited and comes back with its outcome; one the mac took comes back unchanged, and its
      // outcome arrives with a later listing.
      const after = rows.find((j) => j.id === id)?.last;
      setSent((s) => {
        const { [id]: _, ...rest } = s;
        return before && after && same_outcome(before, after) ? { ...rest, [id]: before } : rest;
      });
    } catch (e) {
      setNotice(error_text(e));
    }
    setBusy(null);
  };

  return { jobs, agentJobs, sent, busy, toggle, runNow };
}
