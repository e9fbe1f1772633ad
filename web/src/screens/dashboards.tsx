// Data panels, dashboard pages with their fetch bridge, the constructor and the dashboard window.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, read_credentials } from '../bridge';
import { MONITOR_KEY, dedupe_setter, error_text, format_number, local_get, local_set } from '../helpers';
import type { Block, PanelView } from '../types';
import { BarChart, ChartCard, LineChart } from './charts';
import { ConfirmRow } from '../confirm';
import {
  any_build,
  cancel_build,
  clear_build,
  set_panel_draft,
  start_build,
  usePanelBuild,
  usePanelDraft,
  type BuildKind,
} from './panel_build';
import { WindowRefused, window_refusal, type ShowcaseRefusal } from './showcase';
import { fetch_turns } from './dashboards_state';

/** A build under way: how long it has waited for the brain, its bound and the way to stop it. */
function BuildProgress({ kind, seconds }: { kind: BuildKind; seconds: number }) {
  return (
    <p className="muted build-progress" style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
      {`Смотрю данные — ${seconds} с. Мозг составляет правило разбора; дольше 6 мин он не ждётся.`}
      <span className="spacer" />
      <button className="small" onClick={() => void cancel_build(kind)}>
        Отменить
      </button>
    </p>
  );
}

export function PanelsBoard() {
  const [panels, setPanels] = useState<PanelView[] | null>(null);
  const [monitors, setMonitors] = useState<string[]>([]);
  const [monitor, setMonitor] = useState<string>(() => local_get(MONITOR_KEY) ?? '');
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  // The request's fields live with the build: a screen switch or «Отменить» keeps them for a retry.
  const [draft, setDraft] = usePanelDraft('add');
  const { name, url, header, key, phrase } = draft;
  const [refused, setRefused] = useState<ShowcaseRefusal | null>(null);
  const { build, seconds } = usePanelBuild('add');
  const building = !!build && !build.done;
  // Open again on coming back while a build runs, ended unseen, or fields wait to be sent.
  const [formOpen, setFormOpen] = useState(() => !!build || Object.values(draft).some((v) => v !== ''));
  const dd = useRef<((v: PanelView[]) => void) | null>(null);
  if (!dd.current) dd.current = dedupe_setter(setPanels);

  // A build that worked hands its list over once, here or on the next showing; one that failed keeps its text.
  useEffect(() => {
    if (!build || !build.done || !build.ok) return;
    set_panel_draft('add', null);
    setFormOpen(false);
    setPanels(build.value as PanelView[]);
    clear_build('add', build.id);
  }, [build]);

  useEffect(() => {
    invoke<string[]>('dashboard_monitors').then(setMonitors, () => {});
    const load = () => invoke<PanelView[]>('panels_list').then(dd.current!, (e) => setMessage(error_text(e)));
    void load();
    const t = setInterval(load, 60000);
    return () => clearInterval(t);
  }, []);

  const action = async (marker: string, call: () => Promise<PanelView[]>, onOk?: () => void) => {
    setBusy(marker);
    setMessage(null);
    try {
      const list = await call();
      onOk?.();
      setPanels(list);
    } catch (e) {
      setMessage(error_text(e));
    }
    setBusy(null);
  };

  const add = () => {
    const p = phrase.trim();
    const n = name.trim() || p.slice(0, 40);
    setMessage(null);
    start_build(
      'add',
      (build) =>
        invoke<PanelView[]>('panel_add', {
          name: n,
          url: url.trim(),
          prompt: p,
          authHeader: header.trim() || null,
          authValue: key.trim() || null,
          build,
        }),
      (ok, v) => (ok ? null : String(v)),
    );
  };

  const openWindow = async () => {
    setRefused(null);
    try {
      setMessage(await invoke<string>('dashboard_open', { monitor: monitor || null }));
    } catch (e) {
      setRefused(window_refusal(e, []));
    }
  };

  const chooseMonitor = (m: string) => {
    setMonitor(m);
    local_set(MONITOR_KEY, m);
  };

  return (
    <>
      <section className="card">
        <div className="card-head">
          <h2>Панели с данными</h2>
          <span className="spacer" />
          {monitors.length > 1 && (
            <select aria-label="Экран для окна панелей" value={monitor} onChange={(e) => chooseMonitor(e.target.value)}>
              <option value="">этот экран</option>
              {monitors.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          )}
          <button className="small" title="Отдельное окно без рамки — его вешают на второй экран и не трогают" onClick={openWindow}>
            На отдельный экран
          </button>
          {formOpen ? (
            <button onClick={() => setFormOpen(false)}>Свернуть</button>
          ) : (
            <button className="accent" onClick={() => setFormOpen(true)}>
              Добавить панель
            </button>
          )}
        </div>
        {!formOpen ? (
          <p className="muted" style={{ margin: 0 }}>
            Адрес API, ключ и фраза вроде «выручка по дням». Мозг один раз посмотрит на ответ и составит правило разбора; дальше
            панель обновляется сама и бесплатно.
          </p>
        ) : (
          <>
            <div className="row">
              <input
                type="text"
                aria-label="Название панели"
                placeholder="название панели"
                value={name}
                onChange={(e) => setDraft({ name: e.target.value })}
              />
              <input
                type="text"
                aria-label="Адрес API"
                placeholder="https://my-service.example/api/admin/dashboard"
                value={url}
                onChange={(e) => setDraft({ url: e.target.value })}
              />
            </div>
            <div className="row" style={{ marginTop: 8 }}>
              <input
                type="text"
                aria-label="Заголовок ключа"
                placeholder="заголовок ключа, например x-api-token"
                value={header}
                onChange={(e) => setDraft({ header: e.target.value })}
              />
              <input
                type="password"
                aria-label="Ключ"
                placeholder="сам ключ (ляжет в хранилище, не в файл панели)"
                value={key}
                onChange={(e) => setDraft({ key: e.target.value })}
              />
            </div>
            <div className="row" style={{ marginTop: 8 }}>
              <input
                type="text"
                aria-label="Что построить"
                placeholder="что построить: выручка по дням, активные подписки числом…"
                value={phrase}
                onChange={(e) => setDraft({ phrase: e.target.value })}
              />
              <button className="accent" disabled={building || !url.trim() || !phrase.trim()} onClick={add}>
                {building ? 'Смотрю данные…' : 'Построить'}
              </button>
            </div>
          </>
        )}
      </section>
      {building && <BuildProgress kind="add" seconds={seconds} />}
      {message && (
        <p className="explain" role="status">
          {message}
        </p>
      )}
      {!message && build?.done && build.text && (
        <p className="explain" role="status">
          {build.text}
        </p>
      )}
      {refused && <WindowRefused refusal={refused} what="Панели" />}
      {panels && panels.length === 0 && (
        <p className="muted" style={{ marginTop: 18 }}>
          Панелей пока нет. Первая занимает минуту: адрес, ключ, фраза.
        </p>
      )}
      {panels && panels.length > 0 && (
        <div className="panels">
          {panels.map((pv) => {
            const s = pv.series;
            const fmt = (v: number) => format_number(v, s?.unit);
            return (
              <section key={pv.panel.id} className="card panel" style={{ gridColumn: `span ${pv.panel.span}` }}>
                <div className="card-head">
                  <h2>{s && s.title ? s.title : pv.panel.name}</h2>
                  <span className="spacer" />
                  <button
                    className="small"
                    title="Источник изменился или график не тот — пусть мозг перепишет правило"
                    disabled={busy === pv.panel.id}
                    onClick={() => void action(pv.panel.id, () => invoke('panel_rebuild', { id: pv.panel.id }))}
                  >
                    Пересобрать
                  </button>
                  <button
                    className="small"
                    disabled={busy === pv.panel.id}
                    onClick={() => void action(pv.panel.id, () => invoke('panel_remove', { id: pv.panel.id }))}
                  >
                    Убрать
                  </button>
                </div>
                {pv.error && <p className="explain">{pv.error}</p>}
                {s && s.shape === 'number' && <div className="big-number">{format_number(s.values[0] ?? 0, s.unit)}</div>}
                {s && s.shape === 'line' && <LineChart values={s.values} labels={s.labels} format={fmt} height={64} />}
                {s && s.shape === 'bars' && <BarChart values={s.values} labels={s.labels} format={fmt} />}
                {s && s.shape !== 'number' && (
                  <p className="dim" style={{ margin: '10px 0 0' }}>
                    {`${s.labels[0] ?? ''} — ${s.labels[s.labels.length - 1] ?? ''}, точек ${s.values.length}`}
                  </p>
                )}
              </section>
            );
          })}
        </div>
      )}
    </>
  );
}

/** Runs inside each sandboxed page before its own scripts: its fetch calls become messages to the host. */
export const fetch_bridge = `<script>(function(){
var n=0,waiting={};
function headersOf(h){var o={};if(!h)return o;
if(typeof Headers!=='undefined'&&h instanceof Headers){h.forEach(function(v,k){o[k]=v;});return o;}
if(Array.isArray(h)){h.forEach(function(p){o[p[0]]=p[1];});return o;}
return h;}
window.fetch=function(input,opts){opts=opts||{};return new Promise(function(resolve,reject){
var id=++n;waiting[id]={resolve:resolve,reject:reject};
var url=(input&&typeof input==='object'&&'url' in input)?input.url:String(input);
var body=(opts.body!==undefined&&opts.body!==null&&opts.body!=='')?String(opts.body):null;
parent.postMessage({'корване':'запрос',id:id,'адрес':url,'способ':(opts.method?String(opts.method):'GET').toUpperCase(),
'заголовки':headersOf(opts.headers),'тело':body},'*');});};
window.addEventListener('message',function(e){var m=e.data;
if(e.source!==parent||!m||m['корване']!=='ответ'||!waiting[m.id])return;
var w=waiting[m.id];delete waiting[m.id];
if(typeof m['ошибка']==='string'){w.reject(new Error(m['ошибка']));return;}
var status=m['код'];var nobody=status===204||status===205||status===304;
try{w.resolve(new Response(nobody?null:m['тело'],{status:status,headers:{'content-type':'application/json'}}));}
catch(err){w.reject(new Error('ответ со статусом '+status+' не разобрать'));}});
})();</script>`;

/**
 * Runs first in each page: the canvas a browser gives a page of its own colour scheme (white for a page that names
 * none). The window's web view paints every frame on its own dark colour, so a page without a background of its own
 * would be black text on near-black. The canvas colour is a layer the page's own rules always beat, and it steps
 * aside once the page is read when the page's root or body has a background of its own (the body's then fills the
 * canvas, as in a browser).
 */
export const frame_canvas = `<style id="korvane-canvas">@layer korvane-canvas{:root{background-color:Canvas}}</style><script>(function(){
function own(e){if(!e)return false;var s=getComputedStyle(e);
return s.backgroundImage!=='none'||!/^(transparent|rgba\\(0, 0, 0, 0\\))$/.test(s.backgroundColor);}
function settle(){var c=document.getElementById('korvane-canvas');if(!c)return;
c.disabled=true;var mine=own(document.documentElement)||own(document.body);c.disabled=mine;}
document.addEventListener('DOMContentLoaded',settle);window.addEventListener('load',settle);
})();</script>`;

/**
 * Runs in each page: a key pressed inside a frame never reaches the window around it, so Esc is handed on to the
 * host, which closes a dashboard window by it as by its own Esc.
 */
export const frame_keys = `<script>window.addEventListener('keydown',function(e){
if(e.key==='Escape')parent.postMessage({'корване':'клавиша','клавиша':'Escape'},'*');});</script>`;

/** The page with the frame's own scripts in front of it, behind its doctype when it has one (no quirks mode). */
export function frame_source(html: string): string {
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html);
  const head = doctype ? doctype[0] : '';
  return head + frame_canvas + fetch_bridge + frame_keys + html.slice(head.length);
}

export function DashboardFrame({ name, html, full }: { name: string; html: string | null; full?: boolean }) {
  const frame = useRef<HTMLIFrameElement | null>(null);
  // Each document gets a frame element of its own: a frame's window outlives the document it shows, so an
  // answer posted after a page switch would reach the new page under the old page's request number.
  const doc = useRef({ source: null as string | null, n: 0 });
  const source = html === null ? null : frame_source(html);
  if (source !== doc.current.source) doc.current = { source, n: doc.current.n + 1 };
  // The page's fetches go a few at a time, the rest in turn: a page may ask for hundreds at once.
  const turns = useRef<ReturnType<typeof fetch_turns> | null>(null);
  if (!turns.current) turns.current = fetch_turns();
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const element = frame.current;
      const win = element?.contentWindow;
      if (!element || !win || e.source !== win) return;
      const m = e.data as Record<string, unknown> | null;
      if (!m || m['корване'] !== 'запрос') return;
      turns.current!.run(
        () =>
          invoke<{ status: number; body: string }>('dashboard_fetch', {
            url: m['адрес'],
            method: m['способ'] ?? null,
            headers: m['заголовки'] ?? null,
            body: m['тело'] ?? null,
          }),
        // A replaced document's waiting requests are not sent.
        () => frame.current === element,
      ).then(
        (r) => r && answer({ корване: 'ответ', id: m.id, код: r.status, тело: r.body }),
        (err) => answer({ корване: 'ответ', id: m.id, ошибка: error_text(err) }),
      );
      // Only the document that asked gets the answer; a replaced one's answers are dropped.
      function answer(message: Record<string, unknown>) {
        if (frame.current === element) win!.postMessage(message, '*');
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);
  if (html === null) return <p className="muted">Открываю…</p>;
  const style: React.CSSProperties = full
    ? { width: '100%', display: 'block', background: '#fff', height: '100%', border: 0, borderRadius: 0 }
    : {
        width: '100%',
        display: 'block',
        background: '#fff',
        height: 'calc(100vh - 190px)',
        border: '1px solid var(--line)',
        borderRadius: 10,
      };
  return (
    <iframe key={doc.current.n} ref={frame} title={name} sandbox="allow-scripts" srcDoc={source ?? ''} style={style} />
  );
}

export function guess_block_kind(phrase: string): Block['kind'] {
  const p = phrase.toLowerCase();
  if (['новост', 'дайджест', 'сводк'].some((w) => p.includes(w))) return 'news';
  if (['сколько', 'число', 'метрик', 'процент', 'kpi', 'итог'].some((w) => p.includes(w))) return 'stat';
  if (['текст', 'заметк', 'напомни', 'записк'].some((w) => p.includes(w))) return 'text';
  return 'chart';
}

const spans: Record<Block['kind'], number> = { chart: 3, stat: 2, news: 3, text: 3 };

function PlaceholderBlock({ block, remove }: { block: Block; remove: () => void }) {
  const head = (
    <>
      <div className="title">
        {block.title}
        <span className="spacer" />
        <button
          className="plain"
          title="Убрать блок"
          aria-label={`Убрать блок «${block.title}»`}
          onClick={(e) => {
            e.stopPropagation();
            remove();
          }}
        >
          ×
        </button>
      </div>
      <div className="sources">
        {block.sources.length === 0 ? <span>источник не подключён</span> : block.sources.map((s) => <span key={s}>{s}</span>)}
      </div>
    </>
  );
  const empty = (
    <p className="muted" style={{ margin: 0 }}>
      Данных под этот блок ещё нет: агент не подключён к источнику. Когда появится — блок наполнится сам.
    </p>
  );
  if (block.kind === 'chart')
    return (
      <ChartCard title={block.title}>
        {head}
        {empty}
      </ChartCard>
    );
  if (block.kind === 'stat')
    return (
      <div className="block">
        {head}
        <div className="headline">—</div>
        {empty}
      </div>
    );
  if (block.kind === 'news')
    return (
      <div className="block">
        {head}
        <ul className="plain news">
          <li>
            <time>—</time>
            <span className="muted">сводка появится, когда будет источник</span>
          </li>
        </ul>
      </div>
    );
  return (
    <div className="block">
      {head}
      {empty}
    </div>
  );
}

export function DashboardsScreen({ blocks, setBlocks }: { blocks: Block[]; setBlocks: (b: Block[]) => void }) {
  const [pages, setPages] = useState<{ name: string }[]>([]);
  const [current, setCurrent] = useState<string | null>(null);
  const [html, setHtml] = useState<string | null>(null);
  // Back on the screen while a build runs or has ended: the constructor that shows it opens again.
  const [constructorOpen, setConstructorOpen] = useState(any_build);
  const [blockDraft, setBlockDraft] = usePanelDraft('block');
  const phrase = blockDraft.phrase;
  const { build, seconds } = usePanelBuild('block');
  const making = !!build && !build.done;
  const [message, setMessage] = useState<string | null>(null);
  const [refused, setRefused] = useState<ShowcaseRefusal | null>(null);
  // The page whose removal waits for a yes: its file goes for good.
  const [forgetting, setForgetting] = useState<string | null>(null);
  const dd = useRef<((v: { name: string }[]) => void) | null>(null);
  if (!dd.current) dd.current = dedupe_setter(setPages);

  useEffect(() => {
    const load = () => invoke<{ name: string }[]>('dashboards_list').then(dd.current!, () => {});
    void load();
    const t = setInterval(load, 10000);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (current === null && pages.length > 0 && !constructorOpen) setCurrent(pages[0].name);
  }, [pages, current, constructorOpen]);

  useEffect(() => {
    setHtml(null);
    setRefused(null);
    if (current === null) return;
    let live = true;
    invoke<string>('dashboard_html', { name: current }).then(
      (h) => live && setHtml(h),
      (e) => live && setHtml(`<p>Страница не открылась: ${escape_html(error_text(e))}</p>`),
    );
    return () => {
      live = false;
    };
  }, [current]);

  const make = async () => {
    const p = phrase.trim();
    if (!p || making) return;
    setMessage(null);
    // Its outcome lands even when the screen was left meanwhile: the blocks are the frame's, not this screen's. The
    // phrase stays in its field until the build has worked.
    start_build(
      'block',
      (build) => invoke('panel_from_prompt', { prompt: p, build }),
      (ok, v) => {
        if (ok) {
          set_panel_draft('block', null);
          return 'Панель построена — она выше.';
        }
        const kind = guess_block_kind(p);
        setBlocks([{ id: String(Date.now()), kind, title: p, span: spans[kind], sources: [] }, ...blocks]);
        return String(v);
      },
    );
  };

  const shown = message ?? (build?.done ? build.text ?? null : null);
  const msgLine = shown ? (
    <p className={shown.startsWith('Панель') ? 'dim' : 'explain'} role="status">
      {shown}
    </p>
  ) : null;

  return (
    <>
      <div className="tabs">
        {pages.map((p) => (
          <button
            key={p.name}
            className={!constructorOpen && current === p.name ? 'tab on' : 'tab'}
            aria-pressed={!constructorOpen && current === p.name}
            onClick={() => {
              setConstructorOpen(false);
              setCurrent(p.name);
            }}
          >
            {p.name}
          </button>
        ))}
        {pages.length === 0 && (
          <span className="dim" style={{ alignSelf: 'center', marginLeft: 6 }}>
            страницы от агента появятся здесь вкладками — попросите его в телеграме: «собери дашборд по…»
          </span>
        )}
        <span className="spacer" />
        <button
          className={constructorOpen ? 'tab on' : 'tab'}
          aria-pressed={constructorOpen}
          title="Собрать страницу из блоков вручную"
          onClick={() => {
            if (!constructorOpen) setCurrent(null);
            setConstructorOpen(!constructorOpen);
          }}
        >
          Конструктор
        </button>
      </div>
      {constructorOpen ? (
        <>
          <PanelsBoard />
          <section className="card" style={{ marginTop: 18 }}>
            <div className="card-head">
              <h2>Соберите страницу из блоков</h2>
            </div>
            <p className="muted" style={{ margin: '0 0 14px' }}>
              Опишите словами, что показать. Если данные для этого есть в подключённых источниках, получится живая панель; если
              нет — каркас с честной надписью, что данных под ним пока не найдено.
            </p>
            <div className="prompt">
              <input
                type="text"
                aria-label="Что показать на странице"
                placeholder="например: сравни время встреч с занятостью в календаре"
                value={phrase}
                onChange={(e) => setBlockDraft({ phrase: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !making) void make();
                }}
              />
              <button className="accent" disabled={making || !phrase.trim()} onClick={() => void make()}>
                {making ? 'Смотрю данные…' : 'Построить'}
              </button>
            </div>
          </section>
          {making && <BuildProgress kind="block" seconds={seconds} />}
          {msgLine}
          {blocks.length === 0 ? (
            <p className="muted" style={{ marginTop: 18 }}>
              Блоков пока нет. Опишите первый — он появится здесь.
            </p>
          ) : (
            <div className="blocks" style={{ marginTop: 14 }}>
              {blocks.map((b) => (
                <div key={b.id} style={{ gridColumn: `span ${b.span}` }}>
                  <PlaceholderBlock block={b} remove={() => setBlocks(blocks.filter((x) => x.id !== b.id))} />
                </div>
              ))}
            </div>
          )}
        </>
      ) : current !== null ? (
        <>
          <div className="card-head" style={{ marginBottom: 12 }}>
            <h2>{current}</h2>
            <span className="spacer" />
            <button
              className="small"
              onClick={() => {
                setRefused(null);
                invoke<string>('dashboard_open', { monitor: null, page: current }).then(setMessage, (e) =>
                  setRefused(window_refusal(e, [current])),
                );
              }}
            >
              На отдельный экран
            </button>
            <button className="small" disabled={forgetting === current} onClick={() => setForgetting(current)}>
              Убрать
            </button>
          </div>
          {forgetting === current && (
            <ConfirmRow
              question={<>Убрать страницу «{current}»? Она удалится насовсем, вернуть её будет нельзя.</>}
              yes="Да, убрать"
              onYes={() => {
                setForgetting(null);
                invoke<{ name: string }[]>('dashboard_forget', { name: current }).then(
                  (list) => {
                    setPages(list);
                    setCurrent(null);
                  },
                  (e) => setMessage(error_text(e)),
                );
              }}
              onNo={() => setForgetting(null)}
            />
          )}
          {msgLine}
          {refused && <WindowRefused refusal={refused} what="Эту страницу" />}
          <DashboardFrame name={current} html={html} />
        </>
      ) : (
        <p className="muted">
          Страниц пока нет. Их пишет агент — попросите его в телеграме, а вручную страницу можно собрать в конструкторе.
        </p>
      )}
    </>
  );
}

function escape_html(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

export function wall_grid(count: number): { columns: number; rows: number } {
  const columns = count <= 1 ? 1 : count <= 4 ? 2 : 3;
  return { columns, rows: Math.ceil(count / columns) };
}

function DashboardPage({ name }: { name: string }) {
  const [html, setHtml] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setHtml(null);
    invoke<string>('dashboard_html', { name }).then(
      (h) => live && setHtml(h),
      (e) =>
        live && setHtml(`<p style="font-family:sans-serif;padding:24px">Не открылась: ${escape_html(error_text(e))}</p>`),
    );
    return () => {
      live = false;
    };
  }, [name]);
  return <DashboardFrame name={name} html={html} full />;
}

export function DashboardWall({ names }: { names: string[] }) {
  const { columns, rows } = wall_grid(names.length);
  return (
    <div
      style={{
        display: 'grid',
        gridTemplateColumns: `repeat(${columns}, 1fr)`,
        gridTemplateRows: `repeat(${rows}, 1fr)`,
        gap: 1,
        width: '100vw',
        height: '100vh',
        background: 'var(--line)',
      }}
    >
      {names.map((n, i) => (
        <div key={`${i}-${n}`} style={{ overflow: 'hidden', background: '#fff' }}>
          <DashboardPage name={n} />
        </div>
      ))}
    </div>
  );
}

export function DashboardWindowFrame({ children }: { children: ReactNode }) {
  const close = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') invoke('dashboard_close').catch(() => {});
    };
    // Esc pressed inside one of the window's own frames, which hands it on.
    const onMessage = (e: MessageEvent) => {
      const m = e.data as Record<string, unknown> | null;
      if (!m || m['корване'] !== 'клавиша' || m['клавиша'] !== 'Escape') return;
      if (![...document.querySelectorAll('iframe')].some((f) => f.contentWindow === e.source)) return;
      invoke('dashboard_close').catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('message', onMessage);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('message', onMessage);
    };
  }, []);
  return (
    <>
      <button
        ref={close}
        title="Закрыть (Esc)"
        aria-label="Закрыть окно"
        onClick={() => invoke('dashboard_close').catch(() => {})}
        style={{
          position: 'fixed',
          top: 12,
          right: 12,
          zIndex: 10,
          width: 34,
          height: 34,
          borderRadius: 17,
          border: 'none',
          cursor: 'pointer',
          background: 'rgba(20,22,26,.72)',
          color: '#fff',
          fontSize: 16,
          lineHeight: '34px',
          padding: 0,
        }}
      >
        ✕
      </button>
      {read_credentials().token ? (
        children
      ) : (
        // A browser tab opened on the address without its "#token=…" could never reach Korvane: said at once rather
        // than a page that waits for good.
        <p className="explain">{NO_TOKEN_TEXT}</p>
      )}
      {/* Tab past the last page comes back to «✕» rather than leaving the window's view for good. */}
      <span tabIndex={0} onFocus={() => close.current?.focus()} />
    </>
  );
}

/** A wall opened in a browser tab without the start's token. */
export const NO_TOKEN_TEXT =
  'В адресе этой страницы нет ключа запуска (часть после «#token=»), и Korvane её не пустит. Откройте ссылку, которую ' +
  'показала Korvane, целиком — ключ в ней после «#».';
