// Small charts of the statistics screen, the data panels and the dashboard constructor.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';

export function chart_points(values: number[], h: number): { x: number; y: number; top: number }[] {
  const n = values.length;
  const bottom = Math.min(0, ...values);
  const topValue = Math.max(1, ...values);
  const range = topValue - bottom || 1;
  return values.map((v, i) => ({
    x: n === 1 ? 50 : (i / (n - 1)) * 100,
    y: h - ((v - bottom) / range) * h,
    top: 100 - ((v - bottom) / range) * 100,
  }));
}

export function bar_heights(values: number[]): { height: number; zero: boolean }[] {
  const ref = Math.max(1, ...values);
  return values.map((v) => (v === 0 ? { height: 4, zero: true } : { height: Math.max(6, (v / ref) * 100), zero: false }));
}

interface ChartProps {
  values: number[];
  labels: string[];
  format: (v: number) => string;
}

export function LineChart({ values, labels, format, height = 36 }: ChartProps & { height?: number }) {
  const [hover, setHover] = useState<number | null>(null);
  const pts = chart_points(values, height);
  const line = pts.map((p) => `${p.x},${p.y}`).join(' ');
  // Two points make a line and the area under it; one is a value, drawn as a stem from the axis to its point, never
  // an area spread to the card's corners.
  const area = pts.length > 1 ? `0,${height} ${line} 100,${height}` : '';
  return (
    <div className="spark">
      <svg viewBox={`0 0 100 ${height}`} preserveAspectRatio="none">
        {pts.length > 1 && <polygon points={area} fill="rgba(76,175,110,0.18)" />}
        {pts.length > 1 && (
          <polyline points={line} fill="none" stroke="var(--accent)" strokeWidth={1.6} vectorEffect="non-scaling-stroke" />
        )}
        {pts.length === 1 && (
          <line
            className="stem"
            x1={pts[0].x}
            y1={height}
            x2={pts[0].x}
            y2={pts[0].y}
            stroke="var(--accent)"
            strokeWidth={6}
            strokeOpacity={0.35}
            vectorEffect="non-scaling-stroke"
          />
        )}
      </svg>
      {pts.map((p, i) => (
        <div
          key={i}
          className="hit"
          style={{ left: `${p.x}%`, top: `${p.top}%` }}
          onMouseEnter={() => setHover(i)}
          onMouseLeave={() => setHover(null)}
        >
          <div className={hover === i ? 'point on' : 'point'} />
          {hover === i && <div className="tip">{`${labels[i] ?? ''} · ${format(values[i])}`}</div>}
        </div>
      ))}
    </div>
  );
}

export function BarChart({ values, labels, format }: ChartProps) {
  const [hover, setHover] = useState<number | null>(null);
  const bars = bar_heights(values);
  return (
    <>
      <div className="bars">
        {bars.map((b, i) => (
          <div
            key={i}
            className={b.zero ? 'bar zero' : 'bar'}
            style={{ height: `${b.height}%` }}
            onMouseEnter={() => setHover(i)}
            onMouseLeave={() => setHover(null)}
          >
            {hover === i && <div className="tip">{`${labels[i] ?? ''} · ${format(values[i])}`}</div>}
          </div>
        ))}
      </div>
      <div className="day-labels">
        {labels.map((l, i) => (
          <span key={i}>{i % 2 === 0 ? l : ''}</span>
        ))}
      </div>
    </>
  );
}

export function DonutChart({ slices, size = 132 }: { slices: { label: string; value: number; color: string }[]; size?: number }) {
  const r = size / 2 - 12;
  const c = 2 * Math.PI * r;
  const total = slices.reduce((s, x) => s + x.value, 0) || 1;
  let offset = 0;
  return (
    <div className="donut-row">
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`}>
        <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="#22262d" strokeWidth={16} />
        {slices.map((s, i) => {
          const len = (s.value / total) * c;
          const el = (
            <circle
              key={i}
              cx={size / 2}
              cy={size / 2}
              r={r}
              fill="none"
              stroke={s.color}
              strokeWidth={16}
              strokeDasharray={`${len} ${c - len}`}
              strokeDashoffset={-offset}
              transform={`rotate(-90 ${size / 2} ${size / 2})`}
            />
          );
          offset += len;
          return el;
        })}
      </svg>
      <ul className="plain legend">
        {slices.map((s, i) => (
          <li key={i}>
            <span className="dot" style={{ background: s.color }} />
            <span className="muted">{s.label}</span>
            <span className="share">{Math.round((s.value / total) * 100)}%</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ChartCard({ title, children, large }: { title: string; children: ReactNode; large?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(false);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  const card = useRef<HTMLElement | null>(null);
  const id = useId();

  useEffect(() => {
    if (!open) return;
    const f = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(f);
  }, [open]);

  useEffect(() => () => {
    if (closing.current) clearTimeout(closing.current);
  }, []);

  const close = () => {
    setShown(false);
    closing.current = setTimeout(() => setOpen(false), 200);
    // the keyboard goes back to the card it came from
    card.current?.focus();
  };

  // The card opens by the keyboard as by a click: Enter or Space on the card itself, not on a button inside it.
  return (
    <>
      <section
        ref={card}
        className="card chart-card"
        tabIndex={0}
        aria-label={`${title} — открыть крупнее`}
        onClick={() => setOpen(true)}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
          e.preventDefault();
          setOpen(true);
        }}
      >
        {children}
      </section>
      {open && (
        <div className="backdrop" onClick={close}>
          <div
            className={shown ? 'modal shown' : 'modal'}
            role="dialog"
            aria-modal="true"
            aria-labelledby={id}
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                close();
                return;
              }
              // Tab goes round the dialog's own controls: the page behind it is out of reach while it is open.
              if (e.key !== 'Tab') return;
              const controls = [...e.currentTarget.querySelectorAll<HTMLElement>('button:not(:disabled), [tabindex="0"]')];
              if (controls.length === 0) return;
              const at = controls.indexOf(document.activeElement as HTMLElement);
              const next = e.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : at === controls.length - 1 ? 0 : at + 1;
              e.preventDefault();
              controls[next].focus();
            }}
          >
            <div className="card-head">
              <h3 id={id}>{title}</h3>
              <span className="spacer" />
              <button className="small" aria-label="Закрыть" autoFocus onClick={close}>
                ×
              </button>
            </div>
            {large ?? children}
          </div>
        </div>
      )}
    </>
  );
}
