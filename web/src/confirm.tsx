// The one question asked before something the user keeps is removed or replaced: a yes that acts, and «Оставить».
import { useId, type ReactNode } from 'react';

export interface ConfirmRowProps {
  question: ReactNode;
  yes: string;
  onYes: () => void;
  onNo: () => void;
  busy?: boolean;
  wide?: boolean;
}

// The question takes the keyboard as it appears, on the answer that keeps; Esc answers the same.
export function ConfirmRow(p: ConfirmRowProps) {
  const id = useId();
  return (
    <div
      className="row explain"
      role="alertdialog"
      aria-labelledby={id}
      style={{ alignItems: 'center', ...(p.wide ? { width: '100%' } : {}) }}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        p.onNo();
      }}
    >
      <span id={id}>{p.question}</span>
      <span className="spacer" />
      <button className="small danger" disabled={p.busy} onClick={p.onYes}>
        {p.yes}
      </button>
      <button className="small" autoFocus onClick={p.onNo}>
        Оставить
      </button>
    </div>
  );
}
