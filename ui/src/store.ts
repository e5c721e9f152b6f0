// The one store of dashboard state. Pages never poll `snapshot` themselves:
// they read these signals, and every refresh request funnels through one
// debounced call so a burst of events costs one round trip.
import { computed, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { Backend, CoreEvent } from "./bridge";
import { nextRate, num, RATE_START, type RateState } from "./format";

export const REFRESH_DELAY_MS = 250;
export const REFRESH_EVERY_MS = 5000;
export const HISTORY_LIMIT = 300;

export interface Sample {
  ts: number;
  cpu: number | null;
  ram: number | null;
  gpu: number | null;
  vram: number | null;
  up: number | null;
  down: number | null;
}

export type Snapshot = Record<string, any>;

export interface SnapshotStore {
  snap: Signal<Snapshot | null>;
  history: Signal<Sample[]>;
  last: Signal<CoreEvent | null>;
  /** Measured stream bit rate in kb/s from successive snapshots. */
  rate: Signal<RateState>;
  /**
   * One top-level part of the snapshot (`obs`, `system`, …) as a signal of
   * its own. A part that a new snapshot leaves unchanged keeps its identity,
   * so whatever reads only that part is not drawn again.
   */
  pick(key: string): ReadonlySignal<any>;
  refresh(): void;
  subscribe(handler: (event: CoreEvent) => void): () => void;
  start(): Promise<void>;
  close(): void;
}


/** The reduced form of a system sample kept for the sparklines. */
export function reduceSample(s: Record<string, any>): Sample {
  const ramUsed = num(s.ram_used);
  const vramUsed = num(s.vram_used);
  const vramTotal = num(s.vram_total);
  return {
    ts: num(s.ts) ?? 0,
    cpu: num(s.cpu),
    ram: ramUsed === null ? null : (100 * ramUsed) / Math.max(1, num(s.ram_total) ?? 0),
    gpu: num(s.gpu),
    vram: vramUsed === null || !vramTotal ? null : (100 * vramUsed) / vramTotal,
    up: num(s.net_up),
    down: num(s.net_down),
  };
}

/**
 * `next`, with every part that equals the same part of `old` replaced by
 * old's own object: unchanged parts keep their identity, and when nothing
 * changed at all `old` itself comes back.
 */
export function keepUnchanged<T>(old: unknown, next: T): T {
  if (old === next || typeof old !== "object" || typeof next !== "object" || old === null || next === null) return next;
  if (Array.isArray(old) !== Array.isArray(next)) return next;
  if (Array.isArray(next)) {
    const before = old as unknown[];
    let same = before.length === next.length;
    const out = next.map((value, i) => {
      const kept = keepUnchanged(before[i], value);
      if (kept !== before[i]) same = false;
      return kept;
    });
    return (same ? old : out) as T;
  }
  const before = old as Record<string, unknown>;
  const keys = Object.keys(next);
  let same = keys.length === Object.keys(before).length;
  const out: Record<string, unknown> = {};
  for (const key of keys) {
    const kept = keepUnchanged(before[key], (next as Record<string, unknown>)[key]);
    if (kept !== before[key] || !Object.prototype.hasOwnProperty.call(before, key)) same = false;
    out[key] = kept;
  }
  return (same ? old : out) as T;
}

export interface StoreOptions {
  backend: Backend;
  /** Plays the notification sound; `high` for high-priority notifications. */
  playSound?: (high: boolean) => void;
}

export function createStore({ backend, playSound = () => {} }: StoreOptions): SnapshotStore {
  const snap = signal<Snapshot | null>(null);
  const history = signal<Sample[]>([]);
  const last = signal<CoreEvent | null>(null);
  const rate = signal<RateState>(RATE_START);
  const picks = new Map<string, ReadonlySignal<any>>();
  const handlers = new Set<(event: CoreEvent) => void>();
  let scheduled: ReturnType<typeof setTimeout> | null = null;
  let ticker: ReturnType<typeof setTimeout> | null = null;
  let unlisten: (() => void) | null = null;
  let closed = false;

  function takeSnapshot(next: Snapshot) {
    snap.value = keepUnchanged(snap.value, next);
    const system = next?.system;
    const ts = num(system?.ts);
    const list = history.value;
    if (ts !== null && (list.length === 0 || list[list.length - 1].ts !== ts)) {
      history.value = [...list, reduceSample(system)].slice(-HISTORY_LIMIT);
    }
    // Until the PC monitor stamps its samples, the snapshot's arrival is the clock.
    const stats = next?.obs?.stream_stats;
    rate.value = nextRate(rate.value, stats?.outputBytes, ts ?? Date.now() / 1000, stats?.outputDuration);
  }

  async function fetchSnapshot() {
    scheduled = null;
    try {
      const next = await backend.invoke<Snapshot>("snapshot", {});
      if (!closed) takeSnapshot(next);
    } catch {
      // The old snapshot stays; the next tick or event tries again.
    }
  }

  // While the window is hidden nothing is drawn, so nothing is asked; the
  // page catches up once it shows again.
  const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

  // Requests in between merge into the scheduled call; the delay is not restarted.
  // Each request also puts the 5 s tick back, so events that come anyway
  // (the PC's samples) leave the tick nothing to do.
  function refresh() {
    if (closed || scheduled !== null || hidden()) return;
    scheduled = setTimeout(fetchSnapshot, REFRESH_DELAY_MS);
    if (ticker !== null) clearTimeout(ticker);
    ticker = setTimeout(refresh, REFRESH_EVERY_MS);
  }

  function onVisibility() {
    if (hidden()) {
      if (ticker !== null) clearTimeout(ticker);
      ticker = null;
    } else {
      refresh();
    }
  }

  function onEvent(event: CoreEvent) {
    last.value = event;
    for (const handler of [...handlers]) {
      try {
        handler(event);
      } catch (err) {
        console.error(err);
      }
    }
    if (event.kind === "notification" && event.data?.sound === true) {
      try {
        playSound(event.data?.priority === "high");
      } catch {
        // Sound is a nicety; a broken audio system changes nothing else.
      }
    }
    if (event.kind !== "obs.meters") refresh();
  }

  async function loadHistory() {
    try {
      const reply = await backend.invoke<{ live?: unknown }>("sys_history", { hours: 1 });
      const live = Array.isArray(reply?.live) ? reply.live : [];
      if (closed) return;
      // Samples from the snapshot may already be in; keep the newest 300 in time order.
      const seen = new Set(history.value.map((s) => s.ts));
      const older = live.slice(-HISTORY_LIMIT).map(reduceSample).filter((s) => !seen.has(s.ts));
      history.value = [...older, ...history.value].sort((a, b) => a.ts - b.ts).slice(-HISTORY_LIMIT);
    } catch {
      // History is a nicety; the sparklines fill from snapshots instead.
    }
  }

  return {
    snap,
    history,
    last,
    rate,
    pick(key) {
      let part = picks.get(key);
      if (!part) {
        part = computed(() => snap.value?.[key]);
        picks.set(key, part);
      }
      return part;
    },
    refresh,
    subscribe(handler) {
      handlers.add(handler);
      return () => {
        handlers.delete(handler);
      };
    },
    async start() {
      const historyLoaded = loadHistory();
      refresh();
      unlisten = backend.listen(onEvent);
      backend.ready();
      if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisibility);
      await historyLoaded;
    },
    close() {
      closed = true;
      unlisten?.();
      unlisten = null;
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisibility);
      if (ticker !== null) clearTimeout(ticker);
      if (scheduled !== null) clearTimeout(scheduled);
      ticker = scheduled = null;
    },
  };
}

let shared: SnapshotStore | null = null;

/** The application's store, set once at start-up. */
export function setStore(store: SnapshotStore): void {
  shared = store;
}

export function store(): SnapshotStore {
  if (!shared) throw new Error("The snapshot store is not started");
  return shared;
}
