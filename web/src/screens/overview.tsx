// The first screen: agent, link, recorder and components at one glance.
import { component_row_style, fixed, for_mode, plural_ru, recorder_text, unpaired_brain_text } from '../helpers';
import type { ComponentView, FolderInfo, LinkView, Mode, RecorderStatus, Spending } from '../types';
import { link_checking, link_dot } from './link_state';

export interface OverviewProps {
  components: ComponentView[];
  remote: ComponentView[] | null;
  remoteName: string | null;
  mode: Mode | null;
  link: LinkView | null;
  recorder: RecorderStatus | null;
  folder: FolderInfo | null;
  spending: Spending | null;
  brainReady: boolean | null;
  go: (tab: string) => void;
}

export interface Tile {
  title: string;
  goes: string;
  dot: string;
  value: string;
  detail: string;
}

export function overview_tiles(p: Omit<OverviewProps, 'go'>): { tiles: Tile[]; shown: ComponentView[]; whose: string } {
  const shown = p.remote ? p.remote : for_mode(p.components, p.mode);
  const whose = p.remote ? p.remoteName || 'мак' : 'эта машина';
  const services = shown.filter((c) => c.kind === 'service');
  const tools = shown.filter((c) => c.kind === 'tool');
  const running = services.filter((c) => c.status?.state === 'running');
  const missing = shown.filter((c) => c.installed === false);
  const brain = p.link?.brain ?? null;
  const tiles: Tile[] = [
    {
      title: 'Агент',
      goes: 'agent',
      dot: p.brainReady === true ? 'var(--accent)' : 'var(--off)',
      // Until the first answer the brain is neither up nor down.
      value: p.brainReady === true ? 'на связи' : p.brainReady === false ? 'не запущен' : 'проверяю…',
      detail: p.spending ? `${fixed(p.spending.spent, 2)} $ за месяц` : 'расходы неизвестны',
    },
    // Until the link's first state has come it is neither paired nor not: the tile says it is being looked at.
    p.link === null
      ? { title: 'Связь с маком', goes: 'link', dot: 'var(--off)', value: link_checking, detail: 'состояние ещё не пришло' }
      : {
          title: 'Связь с маком',
          goes: 'link',
          dot: link_dot(p.link),
          value: brain ? brain.name : 'не сопряжено',
          detail: brain ? (p.link.status ?? 'канал не поднят') : unpaired_brain_text(p.mode, p.brainReady),
        },
    {
      title: 'Запись встреч',
      goes: 'recorder',
      dot: p.recorder?.state === 'recording' ? 'var(--red)' : 'var(--off)',
      value: recorder_text(p.recorder),
      detail: p.folder ? `${p.folder.free_gb} ГБ свободно` : 'папка не выбрана',
    },
    {
      title: 'Компоненты',
      goes: 'components',
      // Green only for something that works: nothing at all is no success, a service down is no success either.
      dot:
        shown.length === 0
          ? 'var(--off)'
          : missing.length > 0 || running.length < services.length
            ? 'var(--amber)'
            : 'var(--accent)',
      value: `${running.length} из ${services.length} работает`,
      detail:
        missing.length > 0
          ? `${missing.length} ${plural_ru(missing.length, 'не установлен', 'не установлено', 'не установлено')}`
          : tools.length > 0
            ? `${tools.length} ${plural_ru(tools.length, 'инструмент готов', 'инструмента готовы', 'инструментов готово')}`
            : shown.length > 0
              ? 'инструментов нет'
              : 'компонентов нет',
    },
  ];
  // A recorder-only machine has no agent: its own tiles come first, as its sidebar's screens do.
  if (p.mode === 'recorder') tiles.unshift(...tiles.splice(2, 2));
  return { tiles, shown, whose };
}

/** A row's state on the card, the same word as on «Компоненты» and in «Проверить». */
export const overview_row_style = component_row_style;

export function OverviewScreen(props: OverviewProps) {
  const { tiles, shown, whose } = overview_tiles(props);
  return (
    <>
      <div className="tiles">
        {tiles.map((t) => (
          <button key={t.title} className="tile" onClick={() => props.go(t.goes)}>
            <span className="top">
              <span className="dot" style={{ background: t.dot }} />
              {t.title}
            </span>
            <b>{t.value}</b>
            <span className="detail">{t.detail}</span>
          </button>
        ))}
      </div>
      <section className="card">
        <div className="card-head">
          <h2>Компоненты</h2>
          <span className="muted">{whose}</span>
          <span className="spacer" />
          <button className="link" onClick={() => props.go('components')}>
            Все компоненты →
          </button>
        </div>
        <ul className="plain rows">
          {shown.length === 0 ? (
            <li className="muted">компонентов пока нет</li>
          ) : (
            shown.map((c) => {
              const st = overview_row_style(c);
              return (
                <li key={c.id}>
                  <span className="dot" style={{ background: st.color }} />
                  {c.name}
                  <span className="spacer" />
                  <span className="muted">{st.label}</span>
                </li>
              );
            })
          )}
        </ul>
      </section>
    </>
  );
}
