// Spend report from the backend, and figures computed from what App already polls.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { error_text, fixed, plural_ru } from '../helpers';
import type { ComponentView, FolderInfo, ProcessedMeeting, Spending, SpendReport } from '../types';
import { BarChart, ChartCard, DonutChart, LineChart } from './charts';

const DAY_MS = 86_400_000;
const source_labels: Record<string, string> = { chat: 'разговор', meetings: 'встречи', transcription: 'расшифровка' };

// One colour per kind of spending, so that no two slices of the month read alike; each stands at 4:1 and more
// against the card and the ring's track.
const kind_colors: Record<string, string> = {
  встречи: '#4caf6e',
  разговор: '#7fb3ff',
  ролики: '#d9a13c',
  портреты: '#e879b9',
  'расшифровка в облаке': '#3fc1c9',
  расшифровка: '#3fc1c9',
  картинки: '#b39dff',
  футажи: '#f0884a',
  'правка текста': '#c3d65a',
  панели: '#e2604f',
  задачи: '#aab2bd',
};
const spare_colors = ['#f2c94c', '#9ad0f5', '#d4a5ff', '#ffb38a', '#8fd6b4'];

/** The slices' colours: each kind its own, a kind this page does not know the first colour no other slice has. */
export function slice_colors(labels: string[]): string[] {
  const used = new Set(labels.map((l) => kind_colors[l]).filter((c) => c));
  const free = [...Object.values(kind_colors), ...spare_colors].filter((c, i, all) => !used.has(c) && all.indexOf(c) === i);
  return labels.map((l) => kind_colors[l] ?? free.shift() ?? '#8b929c');
}

export function last_days(n: number, now = new Date()): number[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const days: number[] = [];
  for (let i = n - 1; i >= 0; i--) days.push(midnight - i * DAY_MS);
  return days;
}

export function meetings_per_day(meetings: ProcessedMeeting[], days: number[]): number[] {
  return days.map((d) => meetings.filter((m) => m.started_at * 1000 >= d && m.started_at * 1000 < d + DAY_MS).length);
}

function day_label(ms: number): string {
  const d = new Date(ms);
  return `${d.getDate()}.${d.getMonth() + 1}`;
}

/** "1 раз", "4 раза", "5 раз". */
export function times_text(n: number): string {
  return `${n} ${plural_ru(n, 'раз', 'раза', 'раз')}`;
}

/**
 * The month's money for the chart: the journal's report of what was paid (cloud transcriptions and summaries among it)
 * when it came, else the brain's own month totals; null when neither is known.
 */
export function month_spend(
  report: SpendReport | null,
  spending: Spending | null,
): { spent: number; slices: { label: string; value: number }[] } | null {
  if (report) {
    const slices = report.by_source.filter((t) => t.usd > 0).map((t) => ({ label: t.name, value: t.usd }));
    return { spent: Math.max(report.ours, spending?.spent ?? 0), slices };
  }
  if (!spending) return null;
  const slices = Object.entries(spending.by_source ?? {}).map(([k, v]) => ({ label: source_labels[k] ?? k, value: v }));
  return { spent: spending.spent, slices };
}

function SpendReportSection({ report, failed }: { report: SpendReport | null; failed: string | null }) {
  if (failed !== null) return <p className="explain">{failed}</p>;
  if (!report) return <p className="muted">Считаю…</p>;
  return <SpendReportCards report={report} />;
}

/** The two cards of an arrived report. */
export function SpendReportCards({ report }: { report: SpendReport }) {
  return (
    <>
      <section className="card">
        <div className="card-head">
          <h2>Потрачено с начала месяца</h2>
          <span className="spacer" />
          <span className="headline">{fixed(report.ours, 2)} $</span>
        </div>
        <p className="dim">На что</p>
        <ul className="plain rows">
          {report.by_source.length === 0 ? (
            <li className="muted">пока ничего</li>
          ) : (
            // Rows merged from the brain may repeat a name: keyed by position.
            report.by_source.map((t, i) => (
              <li key={i}>
                {t.name} <span className="muted">{times_text(t.times)}</span>
                <span className="spacer" />
                {fixed(t.usd, 2)} $
              </li>
            ))
          )}
        </ul>
        <p className="dim">Кому</p>
        <ul className="plain rows">
          {report.by_provider.map((t, i) => (
            <li key={i}>
              {t.name}
              <span className="spacer" />
              {fixed(t.usd, 2)} $
            </li>
          ))}
        </ul>
      </section>
      <section className="card">
        <div className="card-head">
          <h2>По счёту провайдера</h2>
        </div>
        <p className="muted">
          Наш журнал считает по прайсу, провайдер — по факту: кэш, скидки и округления видны только у него. Расхождение — это
          нормально, но если оно большое, значит мимо журнала что-то проходит.
        </p>
        <ul className="plain rows">
          {report.reported.map((r, i) => (
            <li key={i}>
              {r.provider}
              <span className="spacer" />
              {r.usd !== null && r.usd !== undefined ? `${fixed(r.usd, 2)} $` : <span className="muted">{r.trouble}</span>}
            </li>
          ))}
        </ul>
        <p className="dim">{report.balance_note}</p>
      </section>
    </>
  );
}

function StatisticsSection({
  spending,
  meetings,
  components,
  folder,
  meetingsRead = true,
  report,
  counting,
}: StatsProps & { report: SpendReport | null; counting: boolean }) {
  const [period, setPeriod] = useState(14);
  const days = last_days(period);
  const counts = meetings_per_day(meetings, days);
  const labels = days.map(day_label);
  const total = counts.reduce((a, b) => a + b, 0);
  const transcribed = meetings.filter((m) => m.stages.some((s) => s.stage === 'transcribe' && s.state === 'done')).length;
  const restarts = components.reduce((s, c) => s + (c.restarts ?? 0), 0);
  const services = components.filter((c) => c.kind === 'service');
  const alive = services.filter((c) => c.status?.state === 'running').length;
  const recent = meetings.slice(0, 14).reverse();
  const durations = recent.map((m) => (m.finished_at ? Math.round((m.finished_at - m.started_at) / 60) : 0));
  const durationLabels = recent.map((m) =>
    new Date(m.started_at * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' }),
  );
  // Until the journal's report comes the month is not known: the brain's own totals alone would read as nothing spent.
  const month = counting ? null : month_spend(report, spending);
  const bars = <BarChart values={counts} labels={labels} format={(v) => `${v} встреч`} />;
  const tiles = [
    {
      caption: 'Расходы за месяц',
      dot: 'var(--accent)',
      figure: counting ? 'Считаю…' : month ? `${fixed(month.spent, 2)} $` : '—',
      detail: counting ? 'журнал трат этого месяца' : month ? 'без лимита' : 'нет данных',
    },
    // Counted like the month's money: no figure until the meetings' first answer is in.
    {
      caption: `Встреч за ${period} дней`,
      dot: 'var(--blue)',
      figure: meetingsRead === null ? 'Считаю…' : meetingsRead ? String(total) : '—',
      detail: meetingsRead === null ? 'записи встреч' : meetingsRead ? `${transcribed} расшифровано` : 'список встреч не прочитался',
    },
    {
      caption: 'Перезапусков',
      dot: restarts > 0 ? 'var(--amber)' : 'var(--accent)',
      figure: String(restarts),
      detail: services.length > 0 ? `${alive} из ${services.length} сервисов живы` : 'сервисов нет',
    },
    {
      caption: 'Свободно на диске',
      dot: 'var(--off)',
      figure: folder ? `${folder.free_gb} ГБ` : '—',
      detail: folder ? `~${folder.hours_left} ч записи` : 'папка не выбрана',
    },
  ];
  return (
    <>
      <div className="tiles" style={{ marginTop: 14 }}>
        {tiles.map((t) => (
          <div key={t.caption} className="tile">
            <span className="top">
              <span className="dot" style={{ background: t.dot }} />
              {t.caption}
            </span>
            <span className="headline">{t.figure}</span>
            <span className="detail">{t.detail}</span>
          </div>
        ))}
      </div>
      <div className="grid-2">
        <ChartCard title={`Встречи за ${period} дней`} large={bars}>
          <div className="card-head">
            <h2>Встречи за {period} дней</h2>
            <span className="spacer" />
            <div className="period" onClick={(e) => e.stopPropagation()}>
              {[14, 30].map((p) => (
                <button key={p} className={p === period ? 'on' : undefined} aria-pressed={p === period} onClick={() => setPeriod(p)}>
                  {p} дн
                </button>
              ))}
            </div>
          </div>
          {meetingsRead === null ? <p className="muted">Считаю…</p> : bars}
        </ChartCard>
        <ChartCard title="Расходы месяца">
          <div className="card-head">
            <h2>Расходы месяца</h2>
          </div>
          {counting ? (
            <p className="muted">Считаю…</p>
          ) : !month ? (
            <p className="muted">расходы ещё не считались</p>
          ) : month.spent <= 0 ? (
            <p className="muted">в этом месяце облако ещё ничего не стоило</p>
          ) : (
            <MonthDonut slices={month.slices} />
          )}
          {spending?.warning && <p className="explain">{spending.warning}</p>}
        </ChartCard>
      </div>
      <div className="grid-2">
        <ChartCard title="Длительность встреч">
          <div className="card-head">
            <h2>Длительность встреч</h2>
          </div>
          {meetingsRead === null ? (
            <p className="muted">Считаю…</p>
          ) : recent.length > 0 ? (
            <LineChart values={durations} labels={durationLabels} format={(v) => `${v} мин`} />
          ) : (
            <p className="muted">встреч пока нет</p>
          )}
        </ChartCard>
        <section className="card">
          <div className="card-head">
            <h2>Надёжность сервисов</h2>
          </div>
          <ul className="plain uptime">
            {services.length === 0 && <li className="muted">сервисов нет</li>}
            {services.map((c) => {
              const up = c.status?.state === 'running';
              const missing = c.installed === false;
              // What is counted is the state now and the restarts: a dot of the state, never a bar that reads as a
              // share of time in service.
              return (
                <li key={c.id}>
                  <div className="line">
                    <span
                      className="dot"
                      aria-hidden="true"
                      style={{ background: missing ? 'var(--off)' : up ? 'var(--accent)' : 'var(--red)' }}
                    />
                    {c.name}
                    <span className="muted">
                      {missing ? 'не установлен' : up ? 'работает' : 'не работает'} · перезапусков {c.restarts ?? 0}
                    </span>
                  </div>
                </li>
              );
            })}
          </ul>
          <p className="dim" style={{ marginTop: 10 }}>
            Здесь — состояние сейчас и перезапуски. Доля времени в строю не считается: история состояний пока не пишется, а рисовать «99,6 %» без неё — значит
            показывать красивое вместо известного.
          </p>
        </section>
      </div>
    </>
  );
}

function MonthDonut({ slices }: { slices: { label: string; value: number }[] }) {
  const colors = slice_colors(slices.map((sl) => sl.label));
  return <DonutChart slices={slices.map((sl, i) => ({ ...sl, color: colors[i] }))} />;
}

interface StatsProps {
  spending: Spending | null;
  meetings: ProcessedMeeting[];
  /** the components of the machine's mode, as «Обзор» counts them */
  components: ComponentView[];
  folder: FolderInfo | null;
  /** whether the meetings' list has come: null while it is on its way, false when its first read failed */
  meetingsRead?: boolean | null;
}

export function StatisticsScreen(props: StatsProps) {
  const [report, setReport] = useState<SpendReport | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    invoke<SpendReport>('spend_report').then(setReport, (e) => setFailed(error_text(e)));
  }, []);
  return (
    <>
      <SpendReportSection report={report} failed={failed} />
      <StatisticsSection {...props} report={report} counting={report === null && failed === null} />
    </>
  );
}
