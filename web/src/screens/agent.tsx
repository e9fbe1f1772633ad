// Conversation with the brain; the conversation and the question handler live in App.
import { useEffect, useRef } from 'react';
import { fixed } from '../helpers';
import type { ChatEntry, Spending } from '../types';

export interface AgentProps {
  chat: ChatEntry[];
  streaming: string;
  thinking: boolean;
  question: string;
  setQuestion: (q: string) => void;
  ask: () => void;
  brainReady: boolean | null;
  spending: Spending | null;
  /** grows each time the global shortcut asks for a question: the field takes the focus */
  focus?: number;
  /** stops waiting for the answer (the question is not taken back) */
  stop?: () => void;
  /** the wait's line: its seconds and its bound */
  waiting?: string;
}

export function AgentChat(p: AgentProps) {
  const end = useRef<HTMLDivElement | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (p.focus) field.current?.focus();
  }, [p.focus]);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [p.chat.length, p.streaming, p.thinking]);
  return (
    <section className="card">
      <div className="card-head">
        <span className="dot" aria-hidden="true" style={{ background: p.brainReady === true ? 'var(--accent)' : 'var(--off)' }} />
        {/* Until the first answer the brain is neither up nor down. */}
        <h2>{p.brainReady === true ? 'мозг на связи' : p.brainReady === false ? 'мозг не запущен' : 'проверяю мозг…'}</h2>
        <span className="spacer" />
        {p.spending && <span className="dim">{fixed(p.spending.spent, 2)} $ за месяц</span>}
      </div>
      {p.spending?.warning && <p className="explain">{p.spending.warning}</p>}
      {/* A new turn is read out as it comes (a waiting «Думает…» too); the answer's pieces as they stream are not. */}
      <div className="turns" role="log" aria-relevant="additions" aria-label="Разговор">
        {p.chat.length === 0 && !p.thinking && <p className="muted">Спросите что-нибудь — разговор общий с Telegram и маком.</p>}
        {p.chat.map((c, i) => (
          <div key={i} className={`turn ${c.who}`}>
            {c.text}
            {c.note && <div className="note">{c.note}</div>}
          </div>
        ))}
        {p.thinking && (
          <div className="turn agent">
            {p.streaming || p.waiting || 'Думает…'}
            {p.streaming && p.waiting && <div className="note">{p.waiting}</div>}
          </div>
        )}
        <div ref={end} />
      </div>
      <div className="ask">
        <input
          ref={field}
          type="text"
          placeholder="Спросить агента"
          aria-label="Вопрос агенту"
          value={p.question}
          onChange={(e) => p.setQuestion(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') p.ask();
          }}
        />
        {p.thinking && p.stop ? (
          <button onClick={p.stop}>Не ждать</button>
        ) : (
          <button className="accent" disabled={p.thinking || !p.question.trim()} onClick={p.ask}>
            {p.thinking ? 'Думает…' : 'Спросить'}
          </button>
        )}
      </div>
    </section>
  );
}
