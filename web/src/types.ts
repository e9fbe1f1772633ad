// Shapes of the command answers the page reads. Fields the page does not read are left out.

export type Mode = 'recorder' | 'node' | 'standalone';
export type Channel = 'dev' | 'beta' | 'stable';
export type Level = 'read-only' | 'project' | 'full';

export interface Config {
  mode: Mode;
  channel: Channel;
  configured: boolean;
  sandbox_level?: Level;
  /** the agent's sandbox folder */
  workspace?: string;
  [key: string]: unknown;
}

export interface ComponentStatus {
  state: string;
  reason?: string;
}

export interface ComponentView {
  id: string;
  name: string;
  kind: 'service' | 'tool' | string;
  description?: string;
  explain?: string;
  status: ComponentStatus;
  installed?: boolean | null;
  pid?: number | null;
  restarts?: number;
  vram_mb?: number;
  ram_mb?: number;
  depends_on?: string[];
  modes?: Mode[];
  /** why a broken or unanswering component does not work, in Russian */
  why?: string | null;
}

export interface LogLine {
  stream: string;
  text: string;
  at_ms: number;
}

export interface RecorderStatus {
  state: 'off' | 'watching' | 'recording' | 'broken' | string;
  path?: string;
  seconds?: number;
  trigger?: string;
  reason?: string;
}

export interface FolderInfo {
  path: string;
  free_gb: number;
  hours_left: number;
  warning?: string | null;
}

export interface Stage {
  stage: string;
  state: string;
  attempts?: number;
  error?: string | null;
}

export interface Artifact {
  kind: string;
  path: string;
}

export interface ProcessedMeeting {
  id: string;
  title?: string | null;
  started_at: number;
  finished_at?: number | null;
  state: string;
  directory?: string;
  note?: string;
  artifacts: Artifact[];
  stages: Stage[];
}

/** One row of the spend report: money and journal lines of one kind of work or one provider. */
export interface Total {
  name: string;
  usd: number;
  times: number;
}

/** A provider's own figure, or why there is none. */
export interface ProviderCost {
  provider: string;
  usd: number | null;
  trouble: string | null;
}

/** The answer of `spend_report`. */
export interface SpendReport {
  ours: number;
  by_source: Total[];
  by_provider: Total[];
  reported: ProviderCost[];
  balance_note: string;
}

export interface Spending {
  spent: number;
  limit?: number;
  share?: number;
  by_source?: Record<string, number>;
  cloud_allowed?: boolean;
  warning?: string | null;
}

export interface DeviceView {
  name: string;
  fingerprint: string;
  role: string;
  paired_at: number;
}

export interface LinkView {
  brain?: DeviceView | null;
  devices?: DeviceView[];
  address?: string | null;
  status?: string | null;
  has_key?: boolean;
}

export interface FoundBrain {
  name: string;
  host: string;
  port?: number;
  code?: string | null;
}

export interface Job {
  id: string;
  name: string;
  prompt: string;
  enabled: boolean;
  world?: string | null;
  schedule: { kind: string; hour?: number; minute?: number; hours?: number };
  last: { state: string; at?: number; took_s?: number; said?: string; error?: string };
  /** when the mac took a run of «Запустить сейчас» whose outcome has not come back (Unix seconds) */
  sent_at?: number;
}

export interface AgentJob {
  id: string;
  name: string;
  enabled: boolean;
  kind: string;
  next?: number | null;
  last?: string | null;
}

export interface Showcase {
  pages: string[];
  at: number;
}

export interface SecretStatus {
  name: string;
  label: string;
  present: boolean;
  verifiable: boolean;
  working: boolean;
  /** kept in secrets.env, not in the system store (true for every key once the store stopped answering) */
  in_file?: boolean;
  /** secrets.env in the state folder */
  file?: string;
}

export interface SecretCheck {
  result: string;
  detail?: string;
}

export interface Hardware {
  cpu: string;
  cores: number;
  ram_mb: number;
  free_disk_gb: number;
  gpus: { name: string; vram_mb: number }[];
}

export interface Recommendation {
  mode: Mode;
  reason: string;
  warnings: string[];
}

export interface ChatEntry {
  who: 'human' | 'agent' | 'error';
  text: string;
  note?: string;
}

export interface Block {
  id: string;
  kind: 'chart' | 'stat' | 'news' | 'text';
  title: string;
  span: number;
  sources: string[];
}

export interface Series {
  title: string;
  shape: 'line' | 'bars' | 'number' | string;
  labels: string[];
  values: number[];
  unit: string;
}

export interface PanelView {
  panel: { id: string; name: string; span: number };
  series?: Series | null;
  error?: string | null;
}
