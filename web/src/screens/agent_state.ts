// The agent screen's state: the conversation, the question being typed and the answer streaming in; and the brain's
// readiness and spending, which the overview and the statistics show too.
import { useCallback, useRef, useState } from 'react';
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

/** The conversation; `go` shows a screen (the shortcut that means "ask" opens this one with the field focused). */
export function useChat(go: (tab: string) => void, setSpending: (s: Spending) => void) {
  const [chat, setChat] = useState<ChatEntry[]>([]);
  const [question, setQuestion] = useState('');
  const [thinking, setThinking] = useState(false);
  const [streaming, setStreaming] = useState('');
  const [focus, setFocus] = useState(0);
  const thinkingRef = useRef(false);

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
    setChat((c) => [...c, { who: 'human', text }]);
    setQuestion('');
    setStreaming('');
    setThinking(true);
    try {
      const r = await invoke<{
        text: string;
        model: string;
        billed_as: string;
        reason: string;
        took_ms: number;
        cost: number;
      }>('brain_ask', { text });
      setChat((c) => [...c, { who: 'agent', text: r.text, note: answer_note(r) }]);
      invoke<Spending>('brain_spending').then(setSpending, () => {});
    } catch (e) {
      setChat((c) => [...c, { who: 'error', text: error_text(e) }]);
    } finally {
      setStreaming('');
      setThinking(false);
      thinkingRef.current = false;
    }
  }, [question, setSpending]);

  return { chat, streaming, thinking, question, setQuestion, ask, focus };
}
