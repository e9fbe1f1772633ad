// What the chosen mode needs beyond its components (`mode_needs`): the engine that will transcribe the next
// recording, the paired mac, the agent runtime. The wizard, the recordings screen and the top bar's «Проверить»
// say from it what works and what is missing, before the first recording fails.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';

export interface ModeNeeds {
  engine: 'local' | 'mac' | 'cloud' | 'none';
  whisper: { found: boolean; model: string | null; folder: string };
  mac_paired: boolean;
  openai_key: boolean;
  agent_runtime: boolean;
  runtime: string;
}

export const read_mode_needs = () => invoke<ModeNeeds>('mode_needs').catch(() => null);

export function useModeNeeds(): ModeNeeds | null {
  const [needs, setNeeds] = useState<ModeNeeds | null>(null);
  useEffect(() => {
    let live = true;
    void read_mode_needs().then((n) => live && setNeeds(n));
    return () => {
      live = false;
    };
  }, []);
  return needs;
}

/** Which engine will transcribe the next recording, and what to do when none can. */
export function engine_text(n: ModeNeeds): string {
  switch (n.engine) {
    case 'local':
      return `Записи расшифрует whisper-cli на этой машине, без сети${n.whisper.model ? ` (модель ${n.whisper.model})` : ''}.`;
    case 'mac':
      return n.openai_key
        ? 'Записи расшифрует сопряжённый мак; если он этого не умеет — облако OpenAI по ключу «OpenAI».'
        : 'Записи расшифрует сопряжённый мак. Если он этого не умеет, облаку нужен ключ «OpenAI» на экране «Ключи».';
    case 'cloud':
      return 'Записи расшифрует облако OpenAI по ключу «OpenAI» с экрана «Ключи» — звук уходит в сеть.';
    default:
      return 'Расшифровать записи пока нечем: записать встречу можно, а расшифровка не выйдет. Задайте ключ «OpenAI» на экране «Ключи» — расшифрует облако, или положите whisper-cli и модель в папку среды — расшифровка пойдёт без сети.';
  }
}

/** Where the offline engine's two files go. */
export function whisper_place(n: ModeNeeds) {
  return (
    <>
      программа — <code>{`${n.whisper.folder}/whisper-cli`}</code>, модель — в <code>{`${n.whisper.folder}/models/`}</code> (например{' '}
      <code>ggml-large-v3.bin</code>)
    </>
  );
}

/** The recordings screen's line: the engine of the next recording, before there is one. */
export function TranscriptionEngine({ openKeys }: { openKeys?: () => void }) {
  const needs = useModeNeeds();
  if (!needs) return null;
  return (
    <div className={needs.engine === 'none' ? 'explain transcription-engine' : 'muted transcription-engine'}>
      <p style={{ display: 'flex', alignItems: 'center', gap: 10, margin: '10px 0 0' }}>
        {engine_text(needs)}
        <span className="spacer" />
        {needs.engine !== 'local' && !needs.openai_key && openKeys && (
          <button className="small accent" onClick={openKeys}>
            Ключи
          </button>
        )}
      </p>
      {!needs.whisper.found && <p className="dim" style={{ margin: '4px 0 0' }}>Для расшифровки без сети: {whisper_place(needs)}.</p>}
    </div>
  );
}

/** The wizard's note under «Диктофон»: what offline transcription needs and what works without it. */
export function RecorderNeeds() {
  const needs = useModeNeeds();
  return (
    <div className="explain recorder-needs" style={{ marginTop: 12 }}>
      <p style={{ margin: 0 }}>
        Запись встреч работает без сети всегда. Расшифровка без сети — это whisper-cli с моделью: Korvane их не привозит,
        их кладут в папку среды{needs ? <>: {whisper_place(needs)}</> : ''}.
      </p>
      <p style={{ margin: '6px 0 0' }}>
        {needs?.whisper.found
          ? 'whisper-cli и модель на месте — расшифровка пойдёт без сети.'
          : 'Без них встречи расшифрует облако OpenAI по ключу «OpenAI» — его можно задать на следующем шаге.'}
      </p>
    </div>
  );
}
