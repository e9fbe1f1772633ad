// The one question asked before something the user keeps is removed or replaced: a yes that acts, and «Оставить».
import type { ReactNode } from 'react';

export interface ConfirmRowProps {
  question: ReactNode;
  yes: string;
  onYes: () => void;
  onNo: () => void;
  busy?: boolean;
  wide?: boolean;
}

export function ConfirmRow(p: ConfirmRowProps) {
  return (
    <div className="row explain" style={{ alignItems: 'center', ...(p.wide ? { width: '100%' } : {}) }}>
      <span>{p.question}</span>
      <span className="spacer" />
      <button className="small danger" disabled={p.busy} onClick={p.onYes}>
        {p.yes}
      </button>
      <button className="small" onClick={p.onNo}>
        Оставить
      </button>
    </div>
  );
}
