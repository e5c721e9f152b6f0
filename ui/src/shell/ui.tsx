// Small building blocks the pages share.
import { Fragment, type ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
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

/** Points of a line over evenly spaced 0..max values in a w×h box, split where a value is missing. */
function linePieces(values: (number | null)[], max: number, w: number, h: number): [number, number][][] {
  const n = values.length;
  const pieces: [number, number][][] = [];
  let piece: [number, number][] = [];
  values.forEach((v, i) => {
    if (v === null || !Number.isFinite(v)) {
      if (piece.length) pieces.push(piece);
      piece = [];
      return;
    }
    const x = n <= 1 ? w : (i / (n - 1)) * w;
    piece.push([x, h - (Math.min(Math.max(v, 0), max) / max) * (h - 2) - 1]);
  });
  if (piece.length) pieces.push(piece);
  return pieces;
}

/** Path data through the points, from the first. */
const pathThrough = (points: [number, number][]) => points.map(([x, y], i) => `${i ? "L" : "M"}${x.toFixed(2)} ${y.toFixed(2)}`).join("");

/**
 * An SVG path over evenly spaced 0..max values in a w×h box; a null lifts
 * the pen, leaving a gap.
 */
export function linePath(values: (number | null)[], max: number, w: number, h: number): string {
  return linePieces(values, max, w, h).map(pathThrough).join("");
}

const MITER_LIMIT = 4;

/**
 * The outline of a `width` wide stroke along the same line as `linePath`, in
 * pixels, as a closed path for each unbroken piece: butt ends, mitred joins
 * that turn into bevels past the usual miter limit. A single point draws
 * nothing, as a stroke wouldn't.
 */
export function strokeOutline(values: (number | null)[], max: number, w: number, h: number, width: number): string {
  const r = width / 2;
  let d = "";
  for (const pts of linePieces(values, max, w, h)) {
    if (pts.length < 2) continue;
    // The unit normal of each segment, pointing up the screen.
    const normals = pts.slice(1).map(([x, y], i) => {
      const dx = x - pts[i][0];
      const dy = y - pts[i][1];
      const len = Math.hypot(dx, dy) || 1;
      return [dy / len, -dx / len];
    });
    const side = (sign: number): [number, number][] => {
      const out: [number, number][] = [];
      pts.forEach(([x, y], i) => {
        const a = normals[Math.max(i - 1, 0)];
        const b = normals[Math.min(i, normals.length - 1)];
        const mx = a[0] + b[0];
        const my = a[1] + b[1];
        const cos = (mx * b[0] + my * b[1]) / (Math.hypot(mx, my) || 1);
        if (cos > 1 / MITER_LIMIT) {
          const k = (sign * r) / (cos * Math.hypot(mx, my));
          out.push([x + mx * k, y + my * k]);
        } else {
          out.push([x + sign * r * a[0], y + sign * r * a[1]], [x + sign * r * b[0], y + sign * r * b[1]]);
        }
      });
      return out;
    };
    d += pathThrough([...side(1), ...side(-1).reverse()]) + "Z";
  }
  return d;
}

/**
 * A small line chart of 0..max values; gaps (null) break the line.
 *
 * Drawn as a box of the line's colour clipped to the outline of the line, not
 * as inline SVG: WebKitGTK keeps its refresh timer running for a while after
 * every change to an SVG path (and to a canvas or an image), so a chart that
 * moves with every 5 s sample kept the idle window waking several times a
 * second. A new clip costs one paint of the box.
 */
export function Sparkline({ values, max = 100, colour = "--accent", class: cls = "" }: { values: (number | null)[]; max?: number; colour?: string; class?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      const h = el.clientHeight;
      setSize((old) => (old && old.w === w && old.h === h ? old : { w, h }));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const outline = size && size.w > 0 && size.h > 0 ? strokeOutline(values, max, size.w, size.h, SPARK_WIDTH) : "";
  return (
    <div
      ref={box}
      class={`sparkline ${cls}`}
      data-line={colour}
      style={{ background: `var(${colour})`, clipPath: outline ? `path("${outline}")` : "inset(50%)" }}
      aria-hidden="true"
    />
  );
}

const SPARK_WIDTH = 1.6;

/** A level bar; `level` is linear (0..1) unless `displayScale` says it is already a share of the bar. */
export function Meter({ level, displayScale = false, label }: { level: number | null | undefined; displayScale?: boolean; label?: string }) {
  const share = meterFraction(level, displayScale);
  return (
    <div class="meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
      <div class="meter-fill" style={{ width: `${(share * 100).toFixed(1)}%`, background: meterColor(share) }} />
    </div>
  );
}

/**
 * Text that follows a figure as it changes (a PC sample, a rate), put in as a
 * new text node whenever it changes. WebKitGTK keeps its refresh timer
 * running for a while after a text node's data changes in place, which the
 * idle window paid for with every 5 s sample; a node put in anew costs one
 * paint.
 */
export function LiveText({ text }: { text: string }) {
  return <Fragment key={text}>{text}</Fragment>;
}

/** One labelled figure of a card, with an optional caption under it. */
export function Figure({ label, value, caption }: { label: string; value: string; caption?: string }) {
  return (
    <div class="figure">
      <span class="figure-label">{label}</span>
      <span class="figure-value">
        <LiveText text={value} />
      </span>
      {caption && (
        <span class="figure-caption">
          <LiveText text={caption} />
        </span>
      )}
    </div>
  );
}
