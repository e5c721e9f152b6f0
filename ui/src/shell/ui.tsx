// Small building blocks the pages share.
import type { ComponentChildren } from "preact";
import { meterColor, meterFraction, type Tone } from "../format";

export function PageHeader({ title, subtitle, children }: { title: string; subtitle?: string; children?: ComponentChildren }) {
  return (
    <header class="page-header">
      <div>
        <h1>{title}</h1>
        {subtitle && <p class="subtitle">{subtitle}</p>}
      </div>
      {children && <div class="page-actions">{children}</div>}
    </header>
  );
}

export function Card(props: { title?: string; class?: string; actions?: ComponentChildren; children?: ComponentChildren; testid?: string }) {
  return (
    <section class={`card ${props.class ?? ""}`} data-testid={props.testid}>
      {(props.title || props.actions) && (
        <div class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.actions && <div class="card-actions">{props.actions}</div>}
        </div>
      )}
      {props.children}
    </section>
  );
}

export function Chip({ tone = "idle", dot = false, children, title }: { tone?: Tone; dot?: boolean; children: ComponentChildren; title?: string }) {
  return (
    <span class={`chip chip-${tone}`} title={title}>
      {dot && <span class="chip-dot" />}
      {children}
    </span>
  );
}

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      class={`switch ${checked ? "on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function Empty({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <strong>{title}</strong>
      {children && <p>{children}</p>}
    </div>
  );
}

export function LinkButton({ onClick, children }: { onClick: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="link" onClick={onClick}>
      {children}
    </button>
  );
}

/**
 * An SVG path over evenly spaced 0..max values in a w×h box; a null lifts
 * the pen, leaving a gap.
 */
export function linePath(values: (number | null)[], max: number, w: number, h: number): string {
  const n = values.length;
  let d = "";
  let pen = false;
  values.forEach((v, i) => {
    if (v === null || !Number.isFinite(v)) {
      pen = false;
      return;
    }
    const x = n <= 1 ? w : (i / (n - 1)) * w;
    const y = h - (Math.min(Math.max(v, 0), max) / max) * (h - 2) - 1;
    d += `${pen ? "L" : "M"}${x.toFixed(2)} ${y.toFixed(2)}`;
    pen = true;
  });
  return d;
}

/** A small line chart of 0..max values; gaps (null) break the line. */
export function Sparkline({ values, max = 100, class: cls = "" }: { values: (number | null)[]; max?: number; class?: string }) {
  const w = 100;
  const h = 32;
  const d = linePath(values, max, w, h);
  return (
    <svg class={`sparkline ${cls}`} viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" aria-hidden="true">
      <path d={d} vector-effect="non-scaling-stroke" />
    </svg>
  );
}

/** A level bar; `level` is linear (0..1) unless `displayScale` says it is already a share of the bar. */
export function Meter({ level, displayScale = false, label }: { level: number | null | undefined; displayScale?: boolean; label?: string }) {
  const share = meterFraction(level, displayScale);
  return (
    <div class="meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
      <div class="meter-fill" style={{ width: `${(share * 100).toFixed(1)}%`, background: meterColor(share) }} />
    </div>
  );
}

/** One labelled figure of a card, with an optional caption under it. */
export function Figure({ label, value, caption }: { label: string; value: string; caption?: string }) {
  return (
    <div class="figure">
      <span class="figure-label">{label}</span>
      <span class="figure-value">{value}</span>
      {caption && <span class="figure-caption">{caption}</span>}
    </div>
  );
}
