// The agent screen's state: the conversation, the question being typed and the answer streaming in; and the brain's
// readiness and spending, which the overview and the statistics show too.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import { first_answer, first_call } from '../first_calls';
import { POLL_SLOW_MS, answered, useAtStart, usePoll } from '../frame_state';
import { answer_note, classify_event, dedupe_setter, error_text } from '../helpers';
import type { ChatEntry, Spending } from '../types';

export function useBrain() {
  const [brainReady, setBrainReady] = useState<boolean | null>(() => {
    const b = first_answer<boolean>('brain_ready');
    return b ? b.ok && b.value : null;
  });
  const [spending, setSpending] = useState<Spending | null>(() => answered<Spending>('brain_spending') ?? null);
  const deduped = useRef({ ready: dedupe_setter(setBrainReady), spending: dedupe_setter(setSpending) }).current;
  useAtStart((alive) => {
    first_call<boolean>('brain_ready').then(
      (v) => alive() && setBrainReady(v),
      () => alive() && setBrainReady(false),
    );
    first_call<Spending>('brain_spending').then((v) => alive() && setSpending(v), () => {});
  });
  usePoll(() => {
    invoke<boolean>('brain_ready').then(deduped.ready, () => {});
    invoke<Spending>('brain_spending').then(deduped.spending, () => {});
  }, POLL_SLOW_MS);
  return { brainReady, spending, setSpending };
}

/** How long the bridge waits for the paired mac's answer in node mode before it says the mac is silent. */
export const NODE_ANSWER_WAIT_S = 120;

/** The line of a wait for an answer: how long it has waited and, where one is known, its bound. */
export function wait_text(seconds: number, bound_s: number | null): string {
  const s = Math.max(0, Math.floor(seconds));
  return bound_s ? `Думает… ${s} с из ${bound_s} с` : `Думает… ${s} с`;
}

/** What the conversation says when the user stops waiting: the question itself is not taken back. */
export function stopped_text(seconds: number, node: boolean): string {
  const s = Math.max(0, Math.floor(seconds));
  return node
    ? `Перестал ждать через ${s} с. Вопрос остался в очереди к маку — отменить его отсюда нельзя.`
    : `Перестал ждать через ${s} с. Ответ, если придёт, сюда уже не попадёт.`;
}

/**
 * The conversation; `go` shows a screen (the shortcut that means "ask" opens this one with the field focused). A
 * wait shows its seconds (and, in node mode, its bound) and can be stopped.
 */
export function useChat(go: (tab: string) => void, setSpending: (s: Spending) => void, node = false) {
  const [chat, setChat] = useState<ChatEntry[]>([]);
  const [question, setQuestion] = useState('');
  const [thinking, setThinking] = useState(false);
  const [streaming, setStreaming] = useState('');
  const [focus, setFocus] = useState(0);
  const [since, setSince] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const thinkingRef = useRef(false);
  // Each question's number: the answer of a question whose wait was stopped is no longer shown.
  const asked = useRef(0);

  useEffect(() => {
    if (!thinking) return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [thinking]);

  useAtStart(() => {
    const offDelta = listen('korvane://brain-delta', (m) => {
      if (typeof m.payload === 'string') setStreaming((s) => s + m.payload);
    });
    const offEvent = listen('korvane://event', (m) => {
      if (classify_event(m.payload).kind !== 'ask') return;
      go('agent');
      // the shortcut means "ask": the question field takes the keys at once
      setFocus((n) => n + 1);
    });
    return () => {
      offDelta();
      offEvent();
    };
  });

  const ask = useCallback(async () => {
    const text = question.trim();
    if (!text || thinkingRef.current) return;
    thinkingRef.current = true;
    const mine = ++asked.current;
    setChat((c) => [...c, { who: 'human', text }]);
    setQuestion('');
    setStreaming('');
    setSince(Date.now());
    setNow(Date.now());
    setThinking(true);
    const current = () => asked.current === mine;
    try {
      const r = await invoke<{
        text: string;
        model: string;
        billed_as: string;
        reason: string;
        took_ms: number;
        cost: number;
      }>('brain_ask', { text });
      invoke<Spending>('brain_spending').then(setSpending, () => {});
      if (current()) setChat((c) => [...c, { who: 'agent', text: r.text, note: answer_note(r) }]);
    } catch (e) {
      if (current()) setChat((c) => [...c, { who: 'error', text: error_text(e) }]);
    } finally {
      if (current()) {
        setStreaming('');
        setThinking(false);
        setSince(null);
        thinkingRef.current = false;
      }
    }
  }, [question, setSpending]);

  const stop = useCallback(() => {
    if (!thinkingRef.current) return;
    asked.current++;
    const waited = since === null ? 0 : (Date.now() - since) / 1000;
    setChat((c) => [...c, { who: 'error', text: stopped_text(waited, node) }]);
    setStreaming('');
    setThinking(false);
    setSince(null);
    thinkingRef.current = false;
  }, [since, node]);

  const waiting = thinking && since !== null ? wait_text((now - since) / 1000, node ? NODE_ANSWER_WAIT_S : null) : '';
  return { chat, streaming, thinking, question, setQuestion, ask, focus, stop, waiting };
}
