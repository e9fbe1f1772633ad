// Recording by hand, the recordings folder and the processed meetings with their files.
import { useState } from 'react';
import { invoke } from '../bridge';
import { ConfirmRow } from '../confirm';
import { error_text, fixed, plural_ru, recorder_text, ru_datetime, span_text } from '../helpers';
import type { FolderInfo, ProcessedMeeting, RecorderStatus, SecretStatus } from '../types';
import { TranscriptionEngine } from './mode_needs';

export const stage_labels: Record<string, string> = { encode: 'сведение', transcribe: 'расшифровка', summarize: 'саммари' };
export const artifact_labels: Record<string, string> = { audio: 'послушать', transcript: 'расшифровка', summary: 'саммари' };

/** The meetings folder the user chose, from the recordings folder the recorder writes to (its "inbox"). */
export function meetings_folder_of(recordings: string): string {
  return recordings.replace(/\/inbox\/?$/, '');
}

export function duration_text(m: ProcessedMeeting): string {
  if (m.finished_at === null || m.finished_at === undefined) return 'не завершена';
  return span_text(m.finished_at - m.started_at);
}

export function waiting_stage(m: ProcessedMeeting) {
  return m.stages.find((s) => s.state === 'pending' && /у мака|на маке/.test(s.error ?? ''));
}

/** Every failed stage failed only for want of a key: nothing is broken, a key is not set up yet. */
export function waits_for_key(m: ProcessedMeeting): boolean {
  const failed = m.stages.filter((s) => s.state === 'failed');
  return failed.length > 0 && failed.every((s) => /нет ключа|не задан ни один ключ/.test(s.error ?? ''));
}

export function failure_text(m: ProcessedMeeting): string | null {
  const failed = m.stages.filter((s) => s.state === 'failed');
  if (failed.length > 0) {
    const list = failed.map((s) => s.error || stage_labels[s.stage] || s.stage).join('; ');
    return `Обработка не прошла: ${list}. Запись цела и лежит на диске.`;
  }
  if (m.state === 'interrupted' && !m.stages.some((s) => s.state === 'done')) {
    return 'Запись оборвалась и не обработана. Она цела и лежит на диске.';
  }
  return null;
}

/** "0:05", "12:40", "1:02:05": the time of a segment from the recording's start, in whole seconds. */
export function clock_text(seconds: number): string {
  const t = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const sec = String(t % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

/**
 * A transcript.json as a person reads it: one line per segment, its time and speaker first ("0:05 Анна: текст"),
 * segments without words left out. Null when the text is no transcript (it is then shown as it is).
 */
export function transcript_reading(text: string): string | null {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  const segments = (doc as { segments?: unknown } | null)?.segments;
  if (!Array.isArray(segments)) return null;
  const lines: string[] = [];
  for (const s of segments as { start?: unknown; speaker?: unknown; text?: unknown }[]) {
    const words = typeof s?.text === 'string' ? s.text.trim() : '';
    if (!words) continue;
    const who = typeof s.speaker === 'string' && s.speaker.trim() ? `${s.speaker.trim()}: ` : '';
    lines.push(`${clock_text(typeof s.start === 'number' ? s.start : 0)} ${who}${words}`);
  }
  return lines.length > 0 ? lines.join('\n') : 'В расшифровке нет ни одной реплики.';
}

/** The person a note goes to: the first holding «Встречи» (the owner, or whom he gave them); null when nobody does. */
export interface NoteAddressee {
  id: string;
  name: string;
}
export function note_addressee(people: unknown): NoteAddressee | null {
  if (!Array.isArray(people)) return null;
  for (const p of people as { id?: unknown; name?: unknown; can?: unknown }[]) {
    if (typeof p?.id === 'string' && Array.isArray(p.can) && p.can.includes('meetings'))
      return { id: p.id, name: typeof p.name === 'string' ? p.name.trim() : '' };
  }
  return null;
}

/** The send button's text, naming whom the note goes to. */
export function send_label(to: NoteAddressee | null): string {
  return to ? `Отправить в телеграм: ${to.name || to.id}` : 'Отправить в телеграм';
}

/**
 * What the send to Telegram lacks, as the screen and the field where it is set; null when nothing is missing.
 * `holder`: someone in the list holds «Встречи» (a note goes to nobody else).
 */
export function telegram_lack(bot: boolean, chat: boolean, holder = chat): string | null {
  if (bot && chat && holder) return null;
  const steps = [
    !bot && 'вставьте токен от @BotFather в карточке «Основной бот»',
    !chat && 'впишите свой id в телеграме в «Добавить человека» (саммари уходит тому, у кого открыты «Встречи»)',
    chat && !holder && 'включите «Встречи» себе в «Кому открыто» (гостю без них саммари не уходит)',
  ].filter(Boolean);
  return `Отправить в телеграм пока некуда: на экране «Доступы» ${steps.join(', и ')}.`;
}

/** What «Разобрать заново все» would buy (`reprocess_all_estimate`): the minutes the transcription will send. */
export interface ReprocessEstimate {
  meetings: number;
  recorded_minutes: number;
  heard_minutes: number;
  /** meetings some of whose sound could not be measured */
  unmeasured?: number;
  engine: 'local' | 'mac' | 'cloud' | 'none';
  model: string;
  /** the model whose price a minute is booked at: the chosen one, else the default when the catalogue has no price */
  priced_by?: string;
  per_minute: number;
  usd: number;
}

/** A sum in dollars as the question says it: a cost under a cent is said as such, never «около 0.00 $». */
export function usd_text(usd: number): string {
  if (usd <= 0) return '0 $';
  if (usd < 0.01) return 'меньше 0.01 $';
  return `около ${fixed(usd, 2)} $`;
}

function cloud_cost(e: ReprocessEstimate): string {
  const sum = `${usd_text(e.usd)}: ${e.heard_minutes} мин звука × ${e.per_minute} $ за минуту`;
  const priced =
    e.priced_by && e.priced_by !== e.model
      ? `${sum}, модель ${e.model} (её цены в каталоге нет — посчитано по цене ${e.priced_by})`
      : `${sum}, модель ${e.model}`;
  const blind = e.unmeasured ?? 0;
  return blind > 0 ? `${priced}; длину звука ${blind} ${plural_ru(blind, 'встречи', 'встреч', 'встреч')} не узнать, она не посчитана` : priced;
}

/** The question asked before every listed meeting is transcribed and summed up again: how many, how long, what cost. */
export function reprocess_question(e: ReprocessEstimate): string {
  const what = `Разобрать заново ${e.meetings} ${plural_ru(e.meetings, 'встречу', 'встречи', 'встреч')} — ${e.recorded_minutes} мин записи?`;
  const hearing =
    e.engine === 'cloud'
      ? `Расшифрует облако OpenAI — ${cloud_cost(e)}.`
      : e.engine === 'mac'
        ? `Расшифрует сопряжённый мак; если он не сможет — облако OpenAI, ${cloud_cost(e)}.`
        : e.engine === 'local'
          ? 'Расшифрует whisper-cli на этой машине, без оплаты.'
          : 'Расшифровать пока нечем: встречи встанут в очередь.';
  return `${what} ${hearing} Саммари каждой тоже соберётся заново, по цене своей модели.`;
}

export interface RecorderProps {
  recorder: RecorderStatus | null;
  folder: FolderInfo | null;
  meetings: ProcessedMeeting[];
  recordNow: () => void;
  stopRecording: () => void;
  /** The desktop's folder dialog; 'type' when there is none here and the folder is to be typed. */
  chooseFolder: () => Promise<'type' | undefined> | void;
  /** Sets the folder; true once it is set. */
  /** null once saved, else the refusal's text */
  saveFolder?: (path: string) => Promise<string | null>;
  openArtifact: (path: string) => void;
  retry: (id: string) => void;
  reprocess: (id: string) => void;
  /** switches to the keys screen */
  openKeys?: () => void;
  reprocessAll: () => void;
}

interface Note {
  meeting: string;
  kind: string;
  title: string;
  text: string;
}

export function RecorderScreen(p: RecorderProps) {
  const [note, setNote] = useState<Note | null>(null);
  const [noteError, setNoteError] = useState<{ meeting: string; text: string } | null>(null);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [typed, setTyped] = useState<string | null>(null);
  const recording = p.recorder?.state === 'recording';

  const [typedHint, setTypedHint] = useState<string | null>(null);
  const change = async () => {
    if ((await p.chooseFolder()) === 'type' && p.folder) {
      setTypedHint(null);
      setTyped(meetings_folder_of(p.folder.path));
    }
  };
  const saveTyped = async () => {
    const path = typed?.trim() ?? '';
    // Korvane's working folder is no place the user can see: only a full path names a folder for sure.
    if (!path.startsWith('/')) {
      setTypedHint('Нужен полный путь к папке — от «/», например /home/вы/Встречи');
      return;
    }
    if (!p.saveFolder) return;
    // The refusal takes the place of the hint before it: one line says what is wrong now.
    const refused = await p.saveFolder(path);
    if (refused === null) setTyped(null);
    setTypedHint(refused);
  };

  // Whether a send to Telegram has somewhere to go: the main bot's token and a chat (the first person allowed), asked
  // afresh each time a note opens; null until known.
  const [telegram, setTelegram] = useState<{ bot: boolean; chat: boolean; to: NoteAddressee | null; known: boolean } | null>(
    null,
  );
  const [sendError, setSendError] = useState<string | null>(null);
  // The question before «Разобрать заново все»: nothing is reset or paid before its yes.
  const [askAll, setAskAll] = useState<{ text: string; any: boolean } | null>(null);
  const askReprocessAll = async () => {
    try {
      const e = await invoke<ReprocessEstimate>('reprocess_all_estimate');
      setAskAll(
        e.meetings > 0
          ? { text: reprocess_question(e), any: true }
          : { text: 'Разбирать заново нечего: ни у одной встречи нет записи.', any: false },
      );
    } catch (e) {
      setAskAll({ text: `Не посчитать, во что обойдётся переразбор (${error_text(e)}). Разобрать заново все встречи с записью?`, any: true });
    }
  };

  const toggleNote = async (m: ProcessedMeeting, kind: string, path: string) => {
    if (note && note.meeting === m.id && note.kind === kind) {
      setNote(null);
      return;
    }
    setNoteError(null);
    setSendError(null);
    setSent(false);
    Promise.all([invoke<SecretStatus[]>('secrets_status'), invoke<unknown[]>('people_list')]).then(
      ([secrets, people]) =>
        setTelegram({
          bot: secrets.some((x) => x.name === 'TELEGRAM_BOT_TOKEN' && x.present),
          chat: Array.isArray(people) && people.length > 0,
          to: note_addressee(people),
          known: true,
        }),
      // Not known: the button stays, and its answer says what is missing.
      () => setTelegram({ bot: true, chat: true, to: null, known: false }),
    );
    try {
      const text = await invoke<string>('read_note', { path });
      const shown = kind === 'transcript' ? transcript_reading(text) ?? text : text;
      setNote({ meeting: m.id, kind, title: artifact_labels[kind] ?? kind, text: shown });
    } catch (e) {
      setNoteError({ meeting: m.id, text: error_text(e) });
    }
  };

  const send = async () => {
    if (!note) return;
    setSending(true);
    setSendError(null);
    try {
      await invoke('send_to_telegram', { text: note.text });
      setSent(true);
    } catch (e) {
      setSendError(error_text(e));
    }
    setSending(false);
  };
  const lack = telegram ? telegram_lack(telegram.bot, telegram.chat, !telegram.known || telegram.to !== null) : null;

  return (
    <>
      <section className="card">
        <div className="card-head">
          <span className="dot" style={{ background: recording ? 'var(--red)' : 'var(--off)' }} />
          <h2>Запись встреч</h2>
          <span className="muted">{recorder_text(p.recorder)}</span>
          <span className="spacer" />
          {recording ? (
            <button className="danger" onClick={p.stopRecording}>
              Остановить
            </button>
          ) : (
            <button className="accent" onClick={p.recordNow}>
              Записать сейчас
            </button>
          )}
        </div>
        {p.folder && (
          <div className="card-actions">
            <span className="muted">
              Папка записей: <code title={`записи ложатся в ${p.folder.path}`}>{meetings_folder_of(p.folder.path)}</code>
              {` — свободно ${p.folder.free_gb} ГБ (~${p.folder.hours_left} ч записи)`}
            </span>
            <span className="spacer" />
            {typed === null && (
              <button className="small" onClick={() => void change()}>
                Сменить
              </button>
            )}
          </div>
        )}
        {typed !== null && (
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              void saveTyped();
            }}
          >
            <input
              aria-label="Новая папка записей"
              placeholder="/home/вы/Встречи"
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
              style={{ flex: 1 }}
              autoFocus
            />
            <button className="small accent" type="submit" disabled={!typed.trim()}>
              Сохранить
            </button>
            <button className="small" type="button" onClick={() => setTyped(null)}>
              Отмена
            </button>
          </form>
        )}
        {typed !== null && typedHint && <p className="explain">{typedHint}</p>}
        {p.folder?.warning && <p className="explain">{p.folder.warning}</p>}
        <TranscriptionEngine openKeys={p.openKeys} />
      </section>
      <section className="card">
        <div className="card-head">
          <h2>Разобранные встречи</h2>
          <span className="spacer" />
          {p.meetings.length > 0 && (
            <button
              className="small"
              title="Расшифровать и пересобрать саммари заново — той моделью и теми правилами, что стоят сейчас"
              onClick={() => void askReprocessAll()}
            >
              Разобрать заново все
            </button>
          )}
        </div>
        {askAll &&
          (askAll.any ? (
            <ConfirmRow
              question={askAll.text}
              yes="Разобрать заново"
              onYes={() => {
                setAskAll(null);
                p.reprocessAll();
              }}
              onNo={() => setAskAll(null)}
            />
          ) : (
            <p className="muted">{askAll.text}</p>
          ))}
        {p.meetings.length === 0 ? (
          <p className="muted">Записей пока нет.</p>
        ) : (
          <ul className="plain meetings">
            {p.meetings.map((m) => {
              const wait = waiting_stage(m);
              const failure = failure_text(m);
              return (
                <li key={m.id}>
                  {m.title && <div className="meeting-title">{m.title}</div>}
                  <div className="muted">
                    {ru_datetime(m.started_at)} — {duration_text(m)}
                    {m.state === 'interrupted' ? ' · оборвалась, запись сохранена' : ''}
                    {wait ? ` · ${wait.error}` : ''}
                  </div>
                  <div className="row" style={{ marginTop: 6 }}>
                    {m.stages.map((s) => (
                      <span key={s.stage} className={`stage stage-${s.state}`} title={s.error ?? ''}>
                        {stage_labels[s.stage] ?? s.stage}
                      </span>
                    ))}
                    {m.artifacts.map((a) => (
                      <button
                        key={a.kind + a.path}
                        className={note && note.meeting === m.id && note.kind === a.kind ? 'link open' : 'link'}
                        onClick={() => (a.kind === 'audio' ? p.openArtifact(a.path) : void toggleNote(m, a.kind, a.path))}
                      >
                        {artifact_labels[a.kind] ?? a.kind}
                      </button>
                    ))}
                    {m.artifacts.some((a) => a.kind === 'audio') && (
                      <button className="link" title="Расшифровать и пересобрать саммари заново" onClick={() => p.reprocess(m.id)}>
                        разобрать заново
                      </button>
                    )}
                  </div>
                  {note && note.meeting === m.id && (
                    <div className="note">
                      <div className="note-head">
                        <b>{note.title}</b>
                        <span className="spacer" />
                        {telegram && !lack && (
                          <button className="small" disabled={sending} onClick={() => void send()}>
                            {sending ? 'Отправляю…' : sent ? 'Отправлено ✓' : send_label(telegram.to)}
                          </button>
                        )}
                        <button className="small" onClick={() => setNote(null)}>
                          Закрыть
                        </button>
                      </div>
                      {lack && <p className="muted telegram-lack">{lack}</p>}
                      {sendError && <p className="explain send-outcome">{sendError}</p>}
                      <pre className="note-text">{note.text}</pre>
                    </div>
                  )}
                  {noteError && noteError.meeting === m.id && <p className="explain">{noteError.text}</p>}
                  {failure && (
                    <p
                      className={waits_for_key(m) ? 'muted key-wait' : 'explain'}
                      style={{ display: 'flex', alignItems: 'center', gap: 10 }}
                    >
                      {failure}
                      <span className="spacer" />
                      {waits_for_key(m) && p.openKeys && (
                        <button className="small accent" onClick={p.openKeys}>
                          Ключи
                        </button>
                      )}
                      <button className="small" onClick={() => p.retry(m.id)}>
                        Повторить
                      </button>
                    </p>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </>
  );
}
