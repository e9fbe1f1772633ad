import { afterEach, describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import type { ComponentView, LinkView, ProcessedMeeting } from '../types';
import { OverviewScreen, overview_tiles } from './overview';
import { LineChart, bar_heights, chart_points } from './charts';
import { guess_block_kind, wall_grid } from './dashboards';
import { mac_left_text, mac_wait_text } from './mac_wait';
import { JobsScreen, RunnerHint, agent_job_text, job_last_text, jobs_runner_text, schedule_text, sent_run_text } from './jobs';
import { RecorderScreen, clock_text, duration_text, failure_text, note_addressee, reprocess_question, send_label, telegram_lack, transcript_reading, waiting_stage, waits_for_key } from './recorder';
import { LinkScreen } from './link';
import { NO_PAIRING, known_link } from './link_state';
import type { LinkProps } from './link';
import { link_dot } from './link_state';
import { ComponentsScreen, EmptyManifests, component_action, component_buttons, hidden_text } from './components';
import type { ComponentsProps } from './components';
import { Bridge, invoke, use_bridge } from '../bridge';
import { append_log } from '../helpers';
import type { LogLine } from '../types';
import { usage } from './link';
import { HeldBack, guest_bot_line, held_groups, toggle_skill } from './access';
import { SpendReportCards, StatisticsScreen, month_spend, slice_colors, times_text } from './stats';
import { AgentChat } from './agent';
import { NODE_ANSWER_WAIT_S, stopped_text, wait_text } from './agent_state';
import { ConsentLink, mail_failure_label, mail_host_field, source_states, unread_caption } from './sources';

const comp = (over: Partial<ComponentView>): ComponentView => ({
  id: 'c',
  name: 'C',
  kind: 'service',
  status: { state: 'stopped' },
  modes: [],
  ...over,
});

const none = { remote: null, remoteName: null, mode: null, link: null, recorder: null, folder: null, spending: null, brainReady: null };

describe('overview tiles', () => {
  it('says the agent and the link are being checked before their states have come, with no green dot', () => {
    const { tiles, whose } = overview_tiles({ ...none, components: [], mode: 'node' });
    expect(tiles.map((t) => [t.title, t.value, t.detail])).toEqual([
      ['Агент', 'проверяю…', 'расходы неизвестны'],
      ['Связь с маком', 'проверяю связь…', 'состояние ещё не пришло'],
      ['Запись встреч', 'выключено', 'папка не выбрана'],
      ['Компоненты', '0 из 0 работает', 'компонентов нет'],
    ]);
    expect(tiles.map((t) => t.dot)).not.toContain('var(--accent)');
    expect(tiles.map((t) => t.goes)).toEqual(['agent', 'link', 'recorder', 'components']);
    expect(whose).toBe('эта машина');
  });

  it('lights the link green only while the paired mac is on line', () => {
    const brain = { name: 'mini', fingerprint: 'f', role: 'brain', paired_at: 0 };
    const tile = (link: LinkView) =>
      overview_tiles({ ...none, components: [], mode: 'node', link }).tiles.find((t) => t.goes === 'link')!;
    const cases: [LinkView, string, string, string][] = [
      [{ brain, status: 'онлайн, локальная сеть, 2 задачи в очереди' }, 'mini', 'онлайн, локальная сеть, 2 задачи в очереди', 'var(--accent)'],
      [{ brain, status: 'подключаюсь' }, 'mini', 'подключаюсь', 'var(--amber)'],
      [{ brain, status: 'переподключаюсь через 4 с: сброс соединения' }, 'mini', 'переподключаюсь через 4 с: сброс соединения', 'var(--amber)'],
      [{ brain, status: 'офлайн: мозг недоступен ни одним путём' }, 'mini', 'офлайн: мозг недоступен ни одним путём', 'var(--off)'],
      [{ brain, status: null }, 'mini', 'канал не поднят', 'var(--off)'],
      [{ brain: null, devices: [], status: null }, 'не сопряжено', 'мак не сопряжён — мозга у этой машины пока нет', 'var(--off)'],
    ];
    for (const [link, value, detail, dot] of cases) expect([tile(link).value, tile(link).detail, tile(link).dot]).toEqual([value, detail, dot]);
  });

  it('filters local rows by the mode and counts running services, tools and missing rows', () => {
    const rows = [
      comp({ id: 'a', status: { state: 'running' } }),
      comp({ id: 'b', modes: ['standalone'], status: { state: 'running' } }),
      comp({ id: 'c', kind: 'tool', installed: false }),
      comp({ id: 'd', kind: 'tool', installed: undefined }),
      comp({ id: 'e', modes: ['node'], installed: null }),
    ];
    const { tiles, shown } = overview_tiles({ ...none, components: rows, mode: 'node' });
    expect(shown.map((r) => r.id)).toEqual(['a', 'c', 'd', 'e']);
    expect(tiles[3]).toMatchObject({ value: '1 из 2 работает', detail: '1 не установлен', dot: 'var(--amber)' });
  });

  it('shows the Mac rows unfiltered under the brain name, or "мак" without one', () => {
    const remote = [comp({ id: 'x', modes: ['standalone'] })];
    expect(overview_tiles({ ...none, components: [], mode: 'node', remote, remoteName: 'studio' })).toMatchObject({
      whose: 'studio',
      shown: remote,
    });
    expect(overview_tiles({ ...none, components: [], remote }).whose).toBe('мак');
  });

  it('fills the agent, link and recorder tiles from their states', () => {
    const { tiles } = overview_tiles({
      ...none,
      components: [],
      brainReady: true,
      spending: { spent: 0.004 },
      link: { brain: { name: 'mini', fingerprint: 'f', role: 'brain', paired_at: 0 }, status: 'онлайн, локальная сеть' },
      recorder: { state: 'recording', seconds: 59.5 },
      folder: { path: '/x', free_gb: 42, hours_left: 10 },
    });
    expect(tiles.map((t) => [t.value, t.detail, t.dot])).toEqual([
      ['на связи', '0.00 $ за месяц', 'var(--accent)'],
      ['mini', 'онлайн, локальная сеть', 'var(--accent)'],
      ['идёт запись — 60 с', '42 ГБ свободно', 'var(--red)'],
      ['0 из 0 работает', 'компонентов нет', 'var(--off)'],
    ]);
  });

  it('gives the components tile a green dot only when every service of the mode runs', () => {
    const dot = (components: ComponentView[]) => overview_tiles({ ...none, components, mode: 'standalone' }).tiles[3].dot;
    expect(dot([comp({ kind: 'service', status: { state: 'running' } })])).toBe('var(--accent)');
    expect(dot([comp({ kind: 'service', status: { state: 'stopped' } })])).toBe('var(--amber)');
    expect(dot([comp({ kind: 'tool', installed: false, status: { state: 'not-installed' } })])).toBe('var(--amber)');
    expect(dot([])).toBe('var(--off)');
  });

  it('says the brain runs here only on a machine that does everything itself, and only while it answers', () => {
    const detail = (mode: 'node' | 'recorder' | 'standalone', brainReady: boolean | null = null) =>
      overview_tiles({ ...none, components: [], mode, brainReady, link: { brain: null, devices: [], status: null } }).tiles.find(
        (t) => t.goes === 'link',
      )!.detail;
    expect(detail('standalone', true)).toBe('мозг работает на этой машине');
    expect(detail('standalone', false)).toBe('мак не сопряжён, а мозг этой машины не запущен');
    expect(detail('node', true)).toBe('мак не сопряжён — мозга у этой машины пока нет');
    expect(detail('recorder')).toBe('мак не сопряжён — диктофону мозг не нужен');
  });

  it('puts a recorder-only machine\'s own tiles first', () => {
    const goes = (mode: 'node' | 'recorder' | 'standalone') => overview_tiles({ ...none, components: [], mode }).tiles.map((t) => t.goes);
    expect(goes('recorder')).toEqual(['recorder', 'components', 'agent', 'link']);
    expect(goes('node')).toEqual(['agent', 'link', 'recorder', 'components']);
  });

  it('counts tools only where there are any', () => {
    const detail = (components: ComponentView[]) => overview_tiles({ ...none, components }).tiles[3].detail;
    expect(detail([comp({ kind: 'service' })])).toBe('инструментов нет');
    expect(detail([comp({ kind: 'tool' })])).toBe('1 инструмент готов');
    expect(detail([1, 2, 3, 4, 5].map((i) => comp({ id: `t${i}`, kind: 'tool' })))).toBe('5 инструментов готово');
  });

  it('draws the empty list line and the rows with their status labels', () => {
    const empty = renderToStaticMarkup(<OverviewScreen {...none} components={[]} go={() => {}} />);
    expect(empty).toContain('компонентов пока нет');
    const html = renderToStaticMarkup(
      <OverviewScreen {...none} components={[comp({ name: 'Шлюз', status: { state: 'failed' } })]} go={() => {}} />,
    );
    expect(html).toContain('Шлюз');
    expect(html).toContain('сломан');
    expect(html).not.toContain('компонентов пока нет');
    // a failed install leaves the row not installed: the card says what the tile counts
    const failed = comp({ name: 'Сервер', installed: false, status: { state: 'failed', reason: 'установщик завершился с ошибкой' } as never });
    const card = renderToStaticMarkup(<OverviewScreen {...none} components={[failed]} go={() => {}} />);
    expect(card).toContain('не установлен');
    expect(card).not.toContain('сломан');
    expect(overview_tiles({ ...none, components: [failed] }).tiles[3].detail).toBe('1 не установлен');
  });
});

describe('jobs screen line', () => {
  it('names a local model only where the runner has one', () => {
    expect(jobs_runner_text({ local_model: 'qwen3.5:9b', paired: false })).toContain('иначе локальная модель qwen3.5:9b');
    expect(jobs_runner_text({ local_model: null, paired: true })).toBe(
      'Задачи выполняет мозг на маке, когда он на связи: локальной модели на этой машине нет.',
    );
    expect(jobs_runner_text(null)).not.toContain('локальная');
  });
});

describe('charts', () => {
  it('places line points on a scale that includes 0 and at least 1', () => {
    expect(chart_points([5], 36)).toEqual([{ x: 50, y: 0, top: 0 }]);
    expect(chart_points([0, 0], 36)).toEqual([
      { x: 0, y: 36, top: 100 },
      { x: 100, y: 36, top: 100 },
    ]);
    const neg = chart_points([-2, 2], 40);
    expect(neg[0].y).toBe(40);
    expect(neg[1].y).toBe(0);
  });

  it('draws zero bars grey at 4 %, small bars at least 6 %', () => {
    expect(bar_heights([0, 0])).toEqual([
      { height: 4, zero: true },
      { height: 4, zero: true },
    ]);
    expect(bar_heights([1, 0])[0]).toEqual({ height: 100, zero: false });
    expect(bar_heights([1, 40])[0]).toEqual({ height: 6, zero: false });
  });
});

describe('dashboards', () => {
  it.each([
    ['KPI за неделю', 'stat'],
    ['итоги месяца', 'stat'],
    ['дайджест новостей', 'news'],
    ['напомни о встрече', 'text'],
    ['выручка по дням', 'chart'],
  ])('%s makes a %s block', (phrase, kind) => expect(guess_block_kind(phrase)).toBe(kind));

  it.each([
    [1, 1, 1],
    [3, 2, 2],
    [4, 2, 2],
    [5, 3, 2],
    [7, 3, 3],
  ])('%s pages give %s columns and %s rows', (n, columns, rows) => expect(wall_grid(n)).toEqual({ columns, rows }));
});

describe('jobs', () => {
  it.each([
    [{ kind: 'daily', hour: 8, minute: 30 }, 'каждый день в 08:30'],
    [{ kind: 'daily', hour: 3, minute: 0 }, 'каждый день в 03:00'],
    [{ kind: 'every-hours', hours: 6 }, 'каждые 6 ч'],
  ])('%j', (s, text) => expect(schedule_text(s)).toBe(text));

  it('writes agent schedules from their next run and last outcome', () => {
    const j = { id: 'a', name: 'A', enabled: true, kind: '' };
    expect(agent_job_text({ ...j, next: null, last: null })).toBe('ещё ни разу не запускалась');
    expect(agent_job_text({ ...j, last: 'timed_out' })).toBe('прошлый раз не уложился по времени');
    expect(agent_job_text({ ...j, last: 'странно' })).toBe('странно');
    expect(agent_job_text({ ...j, next: 1700000000, last: 'ok' })).toMatch(/^следующий запуск .+ · прошлый раз прошёл$/);
  });
});

describe('recorder', () => {
  it('reads a transcript as lines of time, speaker and words, and leaves other text as it is', () => {
    const doc = JSON.stringify({
      segments: [
        { start: 0.0, end: 2.5, speaker: 'Анна', text: ' Привет, начнём. ' },
        { start: 65.4, end: 70, speaker: 'я', text: '   ' },
        { start: 3725.9, end: 3730, speaker: '', text: 'Конец.' },
        { start: 'x', speaker: 7, text: 'Без времени.' },
      ],
    });
    expect(transcript_reading(doc)).toBe('0:00 Анна: Привет, начнём.\n1:02:05 Конец.\n0:00 Без времени.');
    expect(transcript_reading('{"segments":[]}')).toBe('В расшифровке нет ни одной реплики.');
    for (const other of ['# Итоги', '{"text":"нет сегментов"}', 'null', '[1]']) expect(transcript_reading(other)).toBe(null);
    expect([0, 5.99, 59, 60, 754, 3600, -3, NaN].map(clock_text)).toEqual(['0:00', '0:05', '0:59', '1:00', '12:34', '1:00:00', '0:00', '0:00']);
  });

  it('says where the bot and the chat of a send are set, naming only what is missing', () => {
    expect(telegram_lack(true, true)).toBe(null);
    const bot = telegram_lack(false, true)!;
    expect(bot).toContain('«Доступы»');
    expect(bot).toContain('«Основной бот»');
    expect(bot).not.toContain('«Добавить человека»');
    const chat = telegram_lack(true, false)!;
    expect(chat).toContain('«Добавить человека»');
    expect(chat).not.toContain('«Основной бот»');
    expect(telegram_lack(false, false)).toContain('«Основной бот», и впишите');
    const holder = telegram_lack(true, true, false)!;
    expect(holder).toContain('включите «Встречи» себе');
    expect(holder).not.toContain('«Добавить человека»');
  });

  it('asks before a bulk reprocess with the meetings, the minutes and what the cloud costs', () => {
    const e = { meetings: 3, recorded_minutes: 95, heard_minutes: 190, engine: 'cloud' as const, model: 'whisper-1', per_minute: 0.006, usd: 1.14 };
    expect(reprocess_question(e)).toBe(
      'Разобрать заново 3 встречи — 95 мин записи? Расшифрует облако OpenAI — около 1.14 $: 190 мин звука × 0.006 $ за минуту, модель whisper-1. Саммари каждой тоже соберётся заново, по цене своей модели.',
    );
    expect(reprocess_question({ ...e, meetings: 1, engine: 'local' })).toContain('1 встречу — 95 мин записи? Расшифрует whisper-cli на этой машине, без оплаты.');
    expect(reprocess_question({ ...e, meetings: 5, engine: 'mac' })).toContain('5 встреч — 95 мин записи? Расшифрует сопряжённый мак; если он не сможет — облако OpenAI, около 1.14 $');
    expect(reprocess_question({ ...e, model: 'whisper-9', priced_by: 'whisper-1' })).toContain(
      'около 1.14 $: 190 мин звука × 0.006 $ за минуту, модель whisper-9 (её цены в каталоге нет — посчитано по цене whisper-1).',
    );
    expect(reprocess_question({ ...e, unmeasured: 2 })).toContain('модель whisper-1; длину звука 2 встреч не узнать, она не посчитана.');
  });

  it.each([
    [0.0045, 'меньше 0.01 $'],
    [0.009, 'меньше 0.01 $'],
    [0.01, 'около 0.01 $'],
    [0.018, 'около 0.02 $'],
    [0, '0 $'],
  ])('says %s $ as «%s», never «около 0.00 $»', (usd, want) => {
    const e = { meetings: 1, recorded_minutes: 1, heard_minutes: 1, engine: 'cloud' as const, model: 'whisper-1', per_minute: 0.006, usd };
    expect(reprocess_question(e)).toContain(`Расшифрует облако OpenAI — ${want}: 1 мин звука`);
  });

  it('sends a note only to the first holder of «Встречи», and its button says to whom', () => {
    const guest = { id: '222', name: 'Петя (друг)', can: ['images', 'video', 'text'] };
    const owner = { id: '111', name: 'хозяин', can: ['chat', 'meetings', 'images'] };
    expect(note_addressee([guest, owner])).toEqual({ id: '111', name: 'хозяин' });
    expect(note_addressee([guest])).toBe(null);
    expect(note_addressee([{ id: '333', name: ' ', can: ['meetings'] }, owner])).toEqual({ id: '333', name: '' });
    expect(note_addressee(null)).toBe(null);
    expect(send_label({ id: '111', name: 'хозяин' })).toBe('Отправить в телеграм: хозяин');
    expect(send_label({ id: '333', name: '' })).toBe('Отправить в телеграм: 333');
  });

  const m = (over: Partial<ProcessedMeeting>): ProcessedMeeting => ({
    id: 'm',
    started_at: 1000,
    finished_at: 1020,
    state: 'finished',
    artifacts: [],
    stages: [],
    ...over,
  });

  it.each([
    // a short recording is told in seconds, not rounded up to a minute it did not last
    [{ finished_at: 1007 }, '7 с'],
    [{ finished_at: 1059 }, '59 с'],
    [{ finished_at: 1060 }, '1 мин'],
    [{ finished_at: 1150 }, '3 мин'],
    [{ finished_at: null }, 'не завершена'],
  ])('%j lasts %s', (over, text) => expect(duration_text(m(over))).toBe(text));

  it('finds the first pending stage waiting on the Mac', () => {
    const stages = [
      { stage: 'encode', state: 'pending', error: 'другое' },
      { stage: 'transcribe', state: 'pending', error: 'расшифровка у мака в очереди' },
      { stage: 'summarize', state: 'pending', error: 'расшифровка идёт на маке: 3 мин записи' },
    ];
    expect(waiting_stage(m({ stages }))?.stage).toBe('transcribe');
  });

  it('lists failed stages by error or label, and names an unprocessed interrupted meeting', () => {
    const failed = m({
      stages: [
        { stage: 'encode', state: 'failed', error: 'ffmpeg упал' },
        { stage: 'transcribe', state: 'failed', error: null },
      ],
    });
    expect(failure_text(failed)).toBe('Обработка не прошла: ffmpeg упал; расшифровка. Запись цела и лежит на диске.');
    expect(failure_text(m({ state: 'interrupted' }))).toBe('Запись оборвалась и не обработана. Она цела и лежит на диске.');
    expect(failure_text(m({ state: 'interrupted', stages: [{ stage: 'encode', state: 'done' }] }))).toBeNull();
  });

  it('shows a stage that only waits for a key as a calm line that leads to the keys', () => {
    const no_key = m({
      stages: [
        { stage: 'encode', state: 'done' },
        { stage: 'transcribe', state: 'failed', error: 'нет ключа OPENAI_API_KEY: расшифровка в облаке недоступна' },
      ],
    });
    const broken = m({ stages: [{ stage: 'encode', state: 'failed', error: 'ffmpeg упал' }] });
    expect(waits_for_key(no_key)).toBe(true);
    expect(waits_for_key(broken)).toBe(false);
    const props = {
      recorder: null,
      folder: null,
      recordNow: () => {},
      stopRecording: () => {},
      chooseFolder: () => {},
      openArtifact: () => {},
      retry: () => {},
      reprocess: () => {},
      reprocessAll: () => {},
      openKeys: () => {},
    };
    const calm = renderToStaticMarkup(<RecorderScreen {...props} meetings={[no_key]} />);
    expect(calm).toMatch(/<p [^>]*class="muted key-wait"[^>]*>Обработка не прошла: нет ключа OPENAI_API_KEY/);
    expect(calm).toContain('>Ключи</button>');
    const loud = renderToStaticMarkup(<RecorderScreen {...props} meetings={[broken]} />);
    expect(loud).toMatch(/<p [^>]*class="explain"[^>]*>Обработка не прошла: ffmpeg упал/);
    expect(loud).not.toContain('>Ключи</button>');
  });
});

describe('link screen', () => {
  const props: LinkProps = {
    link: null,
    found: null,
    looking: false,
    brainHost: '',
    setBrainHost: () => {},
    brainCode: '',
    setBrainCode: () => {},
    pairing: null,
    pair: () => {},
    lookForMacs: () => {},
    revoke: () => {},
    mode: 'recorder',
    becomeNode: () => {},
  };

  it('before the first state says the link is being checked and offers no pairing', () => {
    const html = renderToStaticMarkup(<LinkScreen {...props} mode="node" />);
    expect(html).toContain('проверяю связь…');
    expect(html).not.toContain('Сопрячь');
    expect(html).not.toContain('не сопряжён');
  });

  it('keeps an offline mac\'s dot grey', () => {
    const brain = { name: 'mini', fingerprint: 'f', role: 'brain', paired_at: 0 };
    const html = renderToStaticMarkup(
      <LinkScreen {...props} mode="node" link={{ brain, devices: [brain], status: 'офлайн: мозг недоступен ни одним путём' }} />,
    );
    expect(html).toContain('mini · офлайн: мозг недоступен ни одним путём');
    expect(html).not.toContain('var(--accent)');
  });

  it('says a mac that no longer knows this device refuses it, in red, and names the way out', () => {
    const brain = { name: 'mini', fingerprint: 'f', role: 'brain', paired_at: 0 };
    const link = {
      brain,
      devices: [brain],
      status: 'мак не знает это устройство — нажмите «Отозвать» и сопрягите заново с новым кодом',
    };
    const html = renderToStaticMarkup(<LinkScreen {...props} mode="node" link={link} />);
    expect(html).toContain(
      '<p class="explain">mini · мак не знает это устройство — нажмите «Отозвать» и сопрягите заново с новым кодом</p>',
    );
    expect(html).toContain('Отозвать</button>');
    expect(html).not.toContain('var(--amber)');
    expect(html).not.toContain('var(--accent)');
    expect(link_dot(link)).toBe('var(--red)');
    // A passing fault of the link stays amber and calm.
    expect(link_dot({ brain, status: 'переподключаюсь через 4 с: сброс соединения' })).toBe('var(--amber)');
    expect(link_dot({ brain: null, status: link.status })).toBe('var(--off)');
  });

  it('without a discovery daemon on its first visit says so calmly, with no failure box', () => {
    const html = renderToStaticMarkup(
      <LinkScreen {...props} link={{ brain: null, devices: [], status: null }} discoveryHint="поиск в сети не запустился: служба обнаружения avahi-daemon не запущена" />,
    );
    expect(html).toContain(
      '<p class="dim">Поиск мака в сети недоступен (поиск в сети не запустился: служба обнаружения avahi-daemon не запущена) — введите адрес и код с экрана мака.</p>',
    );
    expect(html).not.toContain('class="explain"');
  });
});

describe('component buttons', () => {
  it.each([
    [{ installed: null }, 'local', ['install_component', 'start_component', 'restart_component', 'logs']],
    [{ installed: true, kind: 'tool', status: { state: 'running' } }, 'local', ['stop_component', 'logs']],
    [{ installed: false }, 'remote', ['install_component']],
    [{ installed: true, status: { state: 'unhealthy' } }, 'local', ['stop_component', 'restart_component', 'logs']],
  ] as const)('%j on %s', (over, where, buttons) =>
    expect(component_buttons(comp(over as Partial<ComponentView>), where)).toEqual(buttons),
  );
});

/** A bridge whose socket is open at once and answers every call through `answer` (a thrown text rejects it). */
function answering_bridge(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const bridge = new Bridge({
    url: 'ws://h/bridge',
    socket: () => {
      const sock = {
        readyState: 0,
        onopen: null as ((ev: unknown) => void) | null,
        onclose: null as ((ev: unknown) => void) | null,
        onerror: null as ((ev: unknown) => void) | null,
        onmessage: null as ((ev: { data: unknown }) => void) | null,
        send(data: string) {
          const m = JSON.parse(data);
          calls.push({ cmd: m.cmd, args: m.args });
          let reply: unknown;
          try {
            reply = { id: m.id, ok: true, value: answer(m.cmd, m.args) ?? null };
          } catch (e) {
            reply = { id: m.id, ok: false, error: String(e) };
          }
          queueMicrotask(() => sock.onmessage?.({ data: JSON.stringify(reply) }));
        },
        close() {},
      };
      queueMicrotask(() => {
        sock.readyState = 1;
        sock.onopen?.({});
      });
      return sock;
    },
  });
  use_bridge(bridge);
  return calls;
}

/** App's shared state as the action changes it, in the order of the changes. */
function app_state(where: 'local' | 'remote') {
  const seen: string[] = [];
  const st = { busy: null as string | null, notice: null as string | null, openLogs: null as string | null, logs: {} as Record<string, LogLine[]> };
  const deps = {
    where,
    invoke: (cmd: string, args: Record<string, unknown>) => invoke(cmd, args),
    setBusy: (v: string | null) => {
      st.busy = v;
      seen.push(`busy ${v}`);
    },
    setNotice: (v: string | null) => {
      st.notice = v;
    },
    appendLog: (id: string, line: LogLine) => {
      st.logs = append_log(st.logs, id, line);
    },
    setOpenLogs: (v: string | null) => {
      st.openLogs = v;
    },
    reload: async () => {
      seen.push('reload');
      await invoke('components');
    },
    now: () => 1234,
  };
  return { st, deps, seen };
}

describe('component actions', () => {
  afterEach(() => use_bridge(null));

  it('a failed start shows the id and the error, and opens the log with the error as its last line', async () => {
    const calls = answering_bridge((cmd) => {
      if (cmd === 'start_component') throw 'не запустить gw (node): No such file or directory (os error 2)';
      return [];
    });
    const { st, deps, seen } = app_state('local');
    st.logs = { gw: [{ stream: 'stdout', text: 'раньше', at_ms: 1 }] };
    await component_action(deps, 'gw', 'start_component');
    expect(calls).toEqual([
      { cmd: 'start_component', args: { id: 'gw' } },
      { cmd: 'components', args: {} },
    ]);
    expect(st.notice).toBe('gw: не запустить gw (node): No such file or directory (os error 2)');
    expect(st.openLogs).toBe('gw');
    expect(st.logs.gw.at(-1)).toEqual({
      stream: 'supervisor',
      text: 'не запустить gw (node): No such file or directory (os error 2)',
      at_ms: 1234,
    });
    expect(st.logs.gw).toHaveLength(2);
    expect(seen).toEqual(['busy gw', 'busy null', 'reload']);

    // The screen then shows the open log under that card.
    const props: ComponentsProps = {
      components: [comp({ id: 'gw', name: 'Шлюз', installed: true })],
      remote: null,
      remoteStale: false,
      remoteName: null,
      mode: null,
      where: 'local',
      setWhere: () => {},
      logs: st.logs,
      openLogs: st.openLogs,
      busy: null,
      act: () => {},
      showLogs: () => {},
    };
    const html = renderToStaticMarkup(<ComponentsScreen {...props} />);
    expect(html).toContain('<div class="logs"><div>раньше</div><div>не запустить gw (node): No such file or directory (os error 2)</div></div>');
    expect(html).toContain('Скрыть логи');
  });

  it('on the Mac side sends the action name over the link and says it was taken', async () => {
    const calls = answering_bridge(() => null);
    const { st, deps } = app_state('remote');
    await component_action(deps, 'whisper', 'restart_component');
    expect(calls[0]).toEqual({ cmd: 'link_command', args: { id: 'whisper', action: 'restart' } });
    expect(st.notice).toBe('whisper: команда «restart» принята маком');
    expect(st.openLogs).toBeNull();
    expect(st.busy).toBeNull();
  });
});

describe('components screen', () => {
  const base: ComponentsProps = {
    components: [],
    remote: null,
    remoteStale: false,
    remoteName: null,
    mode: 'node',
    where: 'local',
    setWhere: () => {},
    logs: {},
    openLogs: null,
    busy: null,
    act: () => {},
    showLogs: () => {},
  };

  it.each([
    [1, 'node', '1 компонент этой машине не нужен — его работу делает мак.'],
    [3, 'node', '3 компонента этой машине не нужны — их работу делает мак.'],
    [5, 'recorder', '5 компонентов в режиме «Диктофон» не нужны.'],
  ] as const)('count %i hidden in %s mode as what is so', (n, mode, text) => expect(hidden_text(n, mode)).toBe(text));

  it('hides what the mode does not need and counts it, and shows figures only where they apply', () => {
    const html = renderToStaticMarkup(
      <ComponentsScreen
        {...base}
        components={[
          comp({ id: 'llm', name: 'Модель', modes: ['standalone'] }),
          comp({ id: 'gw', name: 'Шлюз', pid: 0, ram_mb: 0, restarts: 1, status: { state: 'running' } }),
        ]}
      />,
    );
    expect(html).toContain('1 компонент этой машине не нужен — его работу делает мак.');
    expect(html).toContain('Показать всё');
    expect(html).not.toContain('Модель');
    expect(html).toContain('<code>перезапусков 1</code>');
    expect(html).not.toContain('pid ');
    expect(html).not.toContain('МБ RAM');
    expect(html).not.toContain('Эта машина');
  });

  it('says a component that is not installed is not installed, whatever its start left', () => {
    const missing = comp({ name: 'Сервер моделей', installed: false, status: { state: 'failed', reason: 'serve не запускается: файла нет' } as never });
    const html = renderToStaticMarkup(<ComponentsScreen {...base} mode="standalone" components={[missing]} />);
    expect(html).toContain('не установлен');
    expect(html).not.toContain('сломан');
    expect(html).toContain('Установить');
  });

  it('says only that the mode needs none of the components it hides', () => {
    const html = renderToStaticMarkup(
      <ComponentsScreen {...base} mode="recorder" components={[comp({ name: 'Сервер моделей', modes: ['standalone'] })]} />,
    );
    expect(html).toContain('1 компонент в режиме «Диктофон» не нужен.');
    expect(html).not.toContain('Компонентов пока нет');
  });

  it('says when the manifests gave nothing, and when the Mac did not answer', () => {
    expect(renderToStaticMarkup(<ComponentsScreen {...base} loadFailed />)).toContain('Компонентов нет — манифесты не загрузились.');
    // an empty manifests folder is no failure: nothing is set up yet
    const empty = renderToStaticMarkup(<ComponentsScreen {...base} />);
    expect(empty).toContain('Компонентов пока нет — в папке манифестов ни одного описания, ничего не сломалось.');
    expect(empty).not.toContain('не загрузились');
    expect(empty).toContain('Папка манифестов:');
    const mac = renderToStaticMarkup(<ComponentsScreen {...base} where="remote" remoteName="studio" />);
    expect(mac).toContain('Мозг не ответил — канала нет или он перезапускается.');
    expect(mac).toContain('<button aria-pressed="true" class="on">studio</button>');
  });
});

describe('the consent link', () => {
  it('carries the address as a link, and says the browser did not open when it did not', () => {
    const url = 'https://accounts.example/o/oauth2/v2/auth?client_id=a&state=S';
    const failed = renderToStaticMarkup(<ConsentLink url={url} opened={false} />);
    expect(failed).toContain('href="https://accounts.example/o/oauth2/v2/auth?client_id=a&amp;state=S"');
    expect(failed).toContain('Браузер сам не открылся');
    expect(failed).toContain('class="explain"');
    const opened = renderToStaticMarkup(<ConsentLink url={url} opened />);
    expect(opened).toContain('Если страница согласия не появилась');
    expect(opened).not.toContain('не открылся');
  });
});

describe('the jobs runner hint', () => {
  it.each([
    [null, false],
    [{ local_model: null, paired: false }, true],
    [{ local_model: 'ollama/qwen3.5:9b', paired: false }, false],
    [{ local_model: null, paired: true }, false],
  ])('for %j is shown: %s', (runner, shown) => {
    const html = renderToStaticMarkup(<RunnerHint runner={runner} />);
    expect(html.includes('нет ни локальной модели, ни сопряжённого мака')).toBe(shown);
    // the way to a local model is the runtime's component and a restart, not a setting to edit by hand
    if (shown) expect(html).toContain('перезапустите');
    expect(html).not.toContain('korvane.json');
  });
});

describe('the empty manifests folder', () => {
  it('names the folder and how a manifest gets there, and says when the folder is not known', () => {
    const named = renderToStaticMarkup(<EmptyManifests folder="/opt/Korvane/manifests" />);
    expect(named).toContain('Папка манифестов: <code>/opt/Korvane/manifests</code>.');
    expect(named).toContain('файл с расширением .json');
    expect(named).toContain('KORVANE_MANIFESTS');
    expect(renderToStaticMarkup(<EmptyManifests folder={null} />)).toContain(
      'Папка манифестов: не узнать — приложение не ответило.',
    );
  });
});

describe('small tables', () => {
  it.each([
    [12288 / 16384, 75, 'var(--accent)'],
    [0.8, 80, 'var(--amber)'],
    [15000 / 16384, (15000 / 16384) * 100, 'var(--red)'],
    [1.5, 100, 'var(--red)'],
    [-1, 0, 'var(--accent)'],
  ])('usage %s', (share, percent, color) => expect(usage(share)).toEqual({ percent, color }));

  it('toggles a skill off in place or on at the end', () => {
    expect(toggle_skill(['images', 'text'], 'images')).toEqual(['text']);
    expect(toggle_skill(['images', 'text'], 'chat')).toEqual(['images', 'text', 'chat']);
  });
});

describe('spend report cards', () => {
  const report = {
    ours: 2.5,
    by_source: [
      { name: 'разговор', usd: 1.5, times: 4 },
      { name: 'разговор', usd: 0.1, times: 1 },
    ],
    by_provider: [],
    reported: [
      { provider: 'anthropic', usd: 0, trouble: null },
      { provider: 'openai', usd: null, trouble: 'ответ 403 (доступ запрещён)' },
    ],
    balance_note: 'Остаток провайдеры по API не отдают — он виден только в их кабинете.',
  };

  it('shows every row, repeated names included, and a zero figure rather than its trouble', () => {
    const html = renderToStaticMarkup(<SpendReportCards report={report} />);
    expect(html).toContain('2.50 $');
    expect(html.match(/разговор/g)).toHaveLength(2);
    expect(html).toContain('4 раза');
    expect(html).toContain('1 раз<');
    expect(html).toContain('0.10 $');
    expect(html).toContain('anthropic<span class="spacer"></span>0.00 $');
    expect(html).toContain('<span class="muted">ответ 403 (доступ запрещён)</span>');
    expect(html).not.toContain('пока ничего');
  });

  it('says the count in Russian and the month by what was paid, never "cost nothing" after paid transcriptions', () => {
    expect([1, 2, 4, 5, 11, 12, 21, 22, 25, 101, 112].map(times_text)).toEqual([
      '1 раз', '2 раза', '4 раза', '5 раз', '11 раз', '12 раз', '21 раз', '22 раза', '25 раз', '101 раз', '112 раз',
    ]);
    const paid = { ...report, ours: 0.1, by_source: [{ name: 'расшифровка в облаке', usd: 0.1, times: 2 }, { name: 'задачи', usd: 0, times: 1 }] };
    // The brain's own totals know nothing of the cloud transcriptions the journal holds.
    expect(month_spend(paid, { spent: 0, by_source: {} })).toEqual({ spent: 0.1, slices: [{ label: 'расшифровка в облаке', value: 0.1 }] });
    expect(month_spend(null, { spent: 0.2, by_source: { chat: 0.2 } })).toEqual({ spent: 0.2, slices: [{ label: 'разговор', value: 0.2 }] });
    expect(month_spend(null, null)).toBe(null);
  });

  it('gives every kind of the month a colour of its own, a kind it does not know one no other slice has', () => {
    const kinds = ['встречи', 'разговор', 'ролики', 'портреты', 'расшифровка в облаке', 'картинки', 'футажи', 'правка текста', 'панели', 'задачи'];
    expect(new Set(slice_colors(kinds)).size).toBe(kinds.length);
    const mixed = slice_colors(['портреты', 'новое', 'ещё новое', 'расшифровка в облаке']);
    expect(new Set(mixed).size).toBe(4);
    expect(slice_colors(['портреты'])).toEqual([mixed[0]]);
  });

  it('says "пока ничего" for no kinds of work and draws no provider lines for none', () => {
    const html = renderToStaticMarkup(<SpendReportCards report={{ ...report, by_source: [], reported: [] }} />);
    expect(html).toContain('<li class="muted">пока ничего</li>');
    expect(html).not.toContain('anthropic');
  });
});

describe('agent screen', () => {
  const base = {
    chat: [],
    streaming: '',
    thinking: false,
    question: '',
    setQuestion: () => {},
    ask: () => {},
    brainReady: null,
    spending: null,
  };
  const head = (html: string) => html.slice(0, html.indexOf('</div>'));

  it('reads "being checked", then "not started", with the off dot until the brain says it is ready', () => {
    for (const [ready, said] of [[null, 'проверяю мозг…'], [false, 'мозг не запущен']] as const) {
      const html = renderToStaticMarkup(<AgentChat {...base} brainReady={ready} />);
      expect(head(html)).toContain('background:var(--off)');
      expect(head(html)).toContain(`<h2>${said}</h2>`);
    }
    const ready = renderToStaticMarkup(<AgentChat {...base} brainReady />);
    expect(head(ready)).toContain('background:var(--accent)');
    expect(head(ready)).toContain('<h2>мозг на связи</h2>');
  });

  it('shows the month only with a spending, zero included, and its warning', () => {
    expect(head(renderToStaticMarkup(<AgentChat {...base} />))).not.toContain('за месяц');
    const zero = renderToStaticMarkup(<AgentChat {...base} spending={{ spent: 0, warning: null }} />);
    expect(head(zero)).toContain('<span class="dim">0.00 $ за месяц</span>');
    expect(zero).not.toContain('class="explain"');
    const warned = renderToStaticMarkup(<AgentChat {...base} spending={{ spent: 12.345, warning: 'почти лимит' }} />);
    expect(warned).toContain('12.35 $ за месяц');
    expect(warned).toContain('<p class="explain">почти лимит</p>');
  });

  it('shows how long a wait has gone and its bound, and offers to stop it', () => {
    expect(wait_text(12.7, NODE_ANSWER_WAIT_S)).toBe('Думает… 12 с из 120 с');
    expect(wait_text(3, null)).toBe('Думает… 3 с');
    const waiting = { ...base, chat: [{ who: 'human' as const, text: 'привет' }], thinking: true, stop: () => {}, waiting: wait_text(40, 120) };
    const html = renderToStaticMarkup(<AgentChat {...waiting} />);
    expect(html).toContain('<div class="turn agent">Думает… 40 с из 120 с</div>');
    expect(html).toContain('<button>Не ждать</button>');
    const streamed = renderToStaticMarkup(<AgentChat {...waiting} streaming="Отве" />);
    expect(streamed).toContain('Отве<div class="note">Думает… 40 с из 120 с</div>');
    expect(stopped_text(41.5, true)).toBe('Перестал ждать через 41 с. Вопрос остался в очереди к маку — отменить его отсюда нельзя.');
  });

  it('while the first question is answered shows it and "Думает…" in place of the empty conversation', () => {
    const asked = { ...base, chat: [{ who: 'human' as const, text: 'привет' }], thinking: true };
    const html = renderToStaticMarkup(<AgentChat {...asked} />);
    expect(html).toContain('<div class="turn human">привет</div><div class="turn agent">Думает…</div><div></div>');
    expect(html).not.toContain('Спросите что-нибудь');
    expect(html).toMatch(/<button disabled class="accent">Думает…<\/button>/);
    const streamed = renderToStaticMarkup(<AgentChat {...asked} streaming="При" />);
    expect(streamed).toContain('<div class="turn agent">При</div>');
  });

  it('shows the entries with their notes, and the empty text only with nothing asked', () => {
    const empty = renderToStaticMarkup(<AgentChat {...base} />);
    expect(empty).toContain('<p class="muted">Спросите что-нибудь — разговор общий с Telegram и маком.</p>');
    const chat = [
      { who: 'human' as const, text: 'привет' },
      { who: 'agent' as const, text: 'Привет!', note: 'm · коротко · 0.1 с · бесплатно' },
      { who: 'error' as const, text: 'мозг не отвечает: нет' },
    ];
    const html = renderToStaticMarkup(<AgentChat {...base} chat={chat} />);
    expect(html).toContain(
      '<div class="turn agent">Привет!<div class="note">m · коротко · 0.1 с · бесплатно</div></div>' +
        '<div class="turn error">мозг не отвечает: нет</div><div></div>',
    );
    expect(html).not.toContain('Спросите что-нибудь');
  });

  it('disables the button for an empty or blank question only', () => {
    for (const [question, disabled] of [['', true], ['   ', true], [' да ', false]] as const) {
      const html = renderToStaticMarkup(<AgentChat {...base} question={question} />);
      expect(html.includes('<button disabled class="accent">Спросить</button>')).toBe(disabled);
      expect(html.includes('<button class="accent">Спросить</button>')).toBe(!disabled);
      expect(html).toContain('placeholder="Спросить агента"');
    }
  });
});

describe('a job run handed to the mac', () => {
  const job = (last: Record<string, unknown>) =>
    ({ id: 'j', name: 'J', prompt: '', enabled: true, schedule: { kind: 'daily' }, last }) as never;
  it('says it was sent while the outcome is the old one, then what came back', () => {
    const before = { state: 'never' };
    expect(sent_run_text(job(before), {})).toBeNull();
    expect(sent_run_text(job(before), { j: before })?.text).toContain('Отправлено на мак');
    // the listing a screen switch brings writes the missing fields its own way, or is this machine's own with an
    // older outcome: the run is still out there
    expect(sent_run_text(job({ state: 'never', at: null as never, said: undefined }), { j: before })?.text).toContain('Отправлено на мак');
    const earlier = { state: 'ok', at: 100, took_s: 3 };
    expect(sent_run_text(job({ state: 'never' }), { j: earlier })?.text).toContain('Отправлено на мак');
    expect(sent_run_text(job({ state: 'failed', at: 50, error: 'старое' }), { j: earlier })?.text).toContain('Отправлено на мак');
    expect(sent_run_text(job({ state: 'ok', at: 200, took_s: 4 }), { j: earlier })).toMatchObject({ done: true });
    const after = sent_run_text(job({ state: 'failed', at: 1, error: 'мак занят' }), { j: before });
    expect(after).toMatchObject({ done: true });
    expect(after?.text).toContain('не вышло: мак занят');
  });

  it('shows a run the backend keeps as sent, with its time, in place of «ещё ни разу не запускалась»', () => {
    const sent = { ...(job({ state: 'never' }) as object), sent_at: 1_700_000_000 } as never;
    expect(sent_run_text(sent, {})).toMatchObject({ done: false, text: expect.stringMatching(/^Отправлено на мак \S/) });
    const html = renderToStaticMarkup(<JobsScreen jobs={[sent]} agentJobs={[]} busy={null} toggle={() => {}} runNow={() => {}} />);
    expect(html).toContain('Отправлено на мак');
    expect(html).not.toContain('ещё ни разу не запускалась');
    // An earlier outcome stays beside the run that is out.
    const earlier = { ...(job({ state: 'ok', at: 100, took_s: 3 }) as object), sent_at: 1_700_000_000 } as never;
    const both = renderToStaticMarkup(<JobsScreen jobs={[earlier]} agentJobs={[]} busy={null} toggle={() => {}} runNow={() => {}} />);
    expect(both).toContain('Отправлено на мак');
    expect(both).toContain('последний раз');
  });
});

describe('a node\'s save waiting for its mac', () => {
  it('counts whole seconds against the bound and says what stopping leaves', () => {
    expect(mac_wait_text(12.7, 90)).toBe('Сохранено здесь · жду ответа мака: 12 с из 90 с');
    expect(mac_wait_text(-1, 90)).toBe('Сохранено здесь · жду ответа мака: 0 с из 90 с');
    expect(mac_left_text(4.2)).toContain('перестал ждать через 4 с');
    expect(mac_left_text(4.2)).toContain('запрос к маку остался в очереди');
  });
});

describe('the guest bot line', () => {
  it.each([
    ['телеграм ответил 401 (не авторизован): Unauthorized', 'токен', 'Повторы не помогут'],
    ['телеграм ответил 409 (конфликт): terminated by other getUpdates request', 'другая программа', 'Повторы не помогут'],
    ['не удалось соединиться: соединение отклонено — 127.0.0.1:9', 'соединение отклонено', 'Пробует снова сам'],
  ])('%s', (failure, names, then) => {
    const line = guest_bot_line({ state: 'failed', failure });
    expect(line?.failed).toBe(true);
    expect(line?.text).toContain(names);
    expect(line?.text).toContain(then);
    expect(line?.text).not.toContain('Unauthorized');
  });
});

describe('the held-back works', () => {
  const held = [
    { work: 'работа 1-001 гостя 10', id: 'a'.repeat(32), why: 'папка найдена не там' },
    { work: 'съёмка ролика «Кот»', id: 'b'.repeat(32), why: 'на месте другая папка' },
    { work: 'работа 1-002 гостя 10', id: 'a'.repeat(32), why: 'папка найдена не там' },
  ];
  // The buttons of the rendered block with what their click does.
  type Node = { type?: unknown; props?: { children?: unknown; onClick?: () => void; 'aria-label'?: string } };
  const buttons = (node: unknown): Node[] => {
    if (Array.isArray(node)) return node.flatMap(buttons);
    const n = node as Node | null;
    if (!n || typeof n !== 'object' || !n.props) return [];
    const own = n.type === 'button' ? [n] : [];
    return [...own, ...buttons(n.props.children)];
  };
  it('asks for each id on its own and settles only that id', () => {
    expect(held_groups(held).map((g) => [g.id[0], g.why, g.works.length])).toEqual([
      ['a', 'папка найдена не там', 2],
      ['b', 'на месте другая папка', 1],
    ]);
    const settled: [string, boolean][] = [];
    const block = HeldBack({ state: { state: 'off', held_back: held }, busy: false, settle: (id, o) => settled.push([id, o]), reopen: () => {} });
    const html = renderToStaticMarkup(<>{block}</>);
    expect(html).toContain('папка найдена не там');
    expect(html).toContain('на месте другая папка');
    const all = buttons(block);
    expect(all.map((b) => b.props?.['aria-label'])).toEqual([
      'Это основная папка: работа 1-001 гостя 10; работа 1-002 гостя 10',
      'Это копия: работа 1-001 гостя 10; работа 1-002 гостя 10',
      'Это основная папка: съёмка ролика «Кот»',
      'Это копия: съёмка ролика «Кот»',
    ]);
    all[3].props?.onClick?.();
    expect(settled).toEqual([['b'.repeat(32), false]]);
  });
  it('lets «Это копия» be taken back', () => {
    const reopened: string[] = [];
    const left = [{ work: 'съёмка ролика «Кот»', id: 'b'.repeat(32) }];
    const block = HeldBack({ state: { state: 'off', left_to_original: left }, busy: false, settle: () => {}, reopen: (id) => reopened.push(id) });
    expect(renderToStaticMarkup(<>{block}</>)).toContain('Оставлены основной папке по вашему слову «Это копия»: съёмка ролика «Кот»');
    const [back] = buttons(block);
    back.props?.onClick?.();
    expect(reopened).toEqual(['b'.repeat(32)]);
    expect(HeldBack({ state: { state: 'off' }, busy: false, settle: () => {}, reopen: () => {} })).toBeNull();
  });
});

describe('the sources cards', () => {
  const saved = {
    calendar_connected: true,
    google_connected: false,
    mailbox: { host: 'imap.example.org', user: 'ann' },
    mail_password: true,
    video_key: false,
  };
  const facts = (calendar_error: string | null, mail_error: string | null) => ({ today: [], calendar_error, letters: [], mail_error });
  it('follow the last check, never the saved setting alone', () => {
    const unchecked = source_states(saved, null, false);
    expect([unchecked.calendar.label, unchecked.mail.label]).toEqual(['ссылка сохранена, не проверена', 'ann · почта сохранена, не проверена']);
    const failed = source_states(saved, facts('сервер ответил 404', 'соединение отклонено'), false);
    expect([failed.calendar.color, failed.calendar.error, failed.mail.color, failed.mail.error]).toEqual([
      'var(--red)',
      'сервер ответил 404',
      'var(--red)',
      'соединение отклонено',
    ]);
    const read = source_states(saved, facts(null, null), false);
    expect([read.calendar.label, read.calendar.color, read.mail.label, read.mail.color]).toEqual(['подключён', 'var(--accent)', 'ann', 'var(--accent)']);
    expect(source_states(saved, facts(null, null), true).calendar.label).toBe('ссылка сохранена — проверяю…');
    const none = source_states({ ...saved, calendar_connected: false, mailbox: null }, facts(null, null), false);
    expect([none.calendar.label, none.mail.label]).toEqual(['не подключён', 'не настроена']);
  });
  it.each([
    ['почта не пустила: логин или пароль не подошёл — проверьте адрес ящика и пароль. Ответ сервера: Authentication failed.', 'пароль не подошёл'],
    ['почта не пустила: почтовый сервер оборвал соединение', 'вход не принят'],
    ['сервер не предлагает на этом порту защищённое соединение (STARTTLS) — укажите порт 993', 'нет защищённого соединения'],
    ['сбой соединения с почтой: сертификат сервера не прошёл проверку', 'нет защищённого соединения'],
    ['адрес не найден — imap.example.org', 'сервер не найден'],
    ['соединение отклонено — 127.0.0.1:9', 'не отвечает'],
    ['обмен с почтовым сервером не уложился в 20 с', 'не отвечает'],
    ['почтовый сервер отказал в чтении ящика. Ответ сервера: no such folder', 'сервер отказал'],
  ])('name what happened to the mail check: %s', (error, label) => {
    expect(source_states(saved, facts(null, error), false).mail.label).toBe(`ann · ${label}`);
    expect(mail_failure_label(error)).toBe(label);
  });
  it('count the mailbox\'s unread letters beside the newest shown', () => {
    expect(unread_caption(3, 3)).toBe('3');
    expect(unread_caption(31, 25)).toBe('31, показаны 25 самых новых');
    expect(unread_caption(2, 1)).toBe('2, показано самое новое');
  });
  it('show a stored port in the host field', () => {
    expect(mail_host_field({ host: 'imap.example.org', port: 993 })).toBe('imap.example.org');
    expect(mail_host_field({ host: 'localhost', port: 1143 })).toBe('localhost:1143');
    expect(mail_host_field({ host: '::1', port: 1143 })).toBe('[::1]:1143');
  });
});

describe('the screens from their first frame', () => {
  it('say a machine the trust list shows unpaired is not paired, and check only a link that is paired', () => {
    const tile = (link: LinkView | null) =>
      overview_tiles({ ...none, components: [], mode: 'standalone', brainReady: true, link }).tiles.find((t) => t.goes === 'link')!;
    expect(known_link(null, false)).toEqual(NO_PAIRING);
    expect(tile(known_link(null, false)).value).toBe('не сопряжено');
    for (const paired of [true, null]) expect(tile(known_link(null, paired)).value).toBe('проверяю связь…');
    // The state, once come, is what is drawn, whatever the trust list said before it.
    const state: LinkView = { brain: { name: 'Студия', fingerprint: 'f', role: 'brain', paired_at: 1 }, devices: [], status: 'онлайн' };
    expect(known_link(state, false)).toBe(state);
    const props = { found: null, looking: false, brainHost: '', setBrainHost: () => {}, brainCode: '', setBrainCode: () => {}, pairing: null,
      pair: () => {}, lookForMacs: () => {}, revoke: () => {}, mode: 'standalone', becomeNode: () => {} } as const;
    const first = renderToStaticMarkup(<LinkScreen {...props} link={known_link(null, false)} />);
    expect(first).not.toContain('проверяю связь');
    expect(first).toContain('Сопрячь');
    expect(renderToStaticMarkup(<LinkScreen {...props} link={known_link(null, null)} />)).toContain('проверяю связь');
  });

  it('count the meetings like the month\'s money: no figure until their list has come', () => {
    const stats = (meetingsRead: boolean | null) =>
      renderToStaticMarkup(<StatisticsScreen spending={null} meetings={[]} components={[]} folder={null} meetingsRead={meetingsRead} />);
    const tile = (html: string) => html.slice(html.indexOf('Встреч за 14 дней'), html.indexOf('Перезапусков'));
    expect(tile(stats(null))).toContain('Считаю…');
    expect(tile(stats(null))).not.toMatch(/>0</);
    expect(tile(stats(true))).toMatch(/>0</);
    expect(tile(stats(false))).toContain('список встреч не прочитался');
  });

  it('draw one meeting\'s length as a point on its stem, never an area to the corners, and no uptime bars', () => {
    const one = renderToStaticMarkup(<LineChart values={[42]} labels={['1.1']} format={(v) => `${v} мин`} />);
    expect(one).not.toContain('<polygon');
    expect(one).not.toContain('<polyline');
    expect(one).toContain('class="stem"');
    const two = renderToStaticMarkup(<LineChart values={[42, 10]} labels={['1.1', '2.1']} format={(v) => `${v} мин`} />);
    expect(two).toContain('<polygon');
    const services = [comp({ id: 'a', name: 'A', status: { state: 'running' } }), comp({ id: 'b', name: 'B' })];
    const html = renderToStaticMarkup(<StatisticsScreen spending={null} meetings={[]} components={services} folder={null} meetingsRead />);
    const uptime = html.slice(html.indexOf('Надёжность сервисов'));
    expect(uptime).not.toContain('track');
    expect(uptime).not.toMatch(/width:\s*(100|6)%/);
    expect(uptime).toContain('работает · перезапусков 0');
  });

  it('say a run under a second took less than one', () => {
    expect(job_last_text({ state: 'ok', at: 1_700_000_000, took_s: 0 })).toMatch(/ — меньше чем за секунду$/);
    expect(job_last_text({ state: 'ok', at: 1_700_000_000, took_s: 4 })).toMatch(/ — за 4 с$/);
  });

  it('say a run the quit cut off was cut off, not that it failed', () => {
    const cut = { state: 'failed', at: 1_700_000_000, error: 'прервано: Korvane завершает работу' } as const;
    expect(job_last_text(cut)).toMatch(/ — прервано: Korvane закрывали, пока задача шла$/);
    expect(job_last_text({ ...cut, error: 'мак не ответил' })).toMatch(/ — не вышло: мак не ответил$/);
  });
});
