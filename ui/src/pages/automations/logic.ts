// What the Automations page works out without the DOM: summaries, the
// examples, defaults of parameters and delays in seconds.

export interface CatalogEntry {
  kind: string;
  label: string;
  params?: Record<string, string | string[]>;
  /** What a run reads for each yes/no and choice parameter that is missing. */
  defaults?: Record<string, unknown>;
}

export interface Catalog {
  triggers: CatalogEntry[];
  conditions: CatalogEntry[];
  actions: CatalogEntry[];
}

export interface Run {
  automation_id: string;
  at: number | null;
  ok: boolean;
  detail: string;
}

export const EMPTY_CATALOG: Catalog = { triggers: [], conditions: [], actions: [] };

const obj = (v: unknown): Record<string, any> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, any>) : {});
const list = (v: unknown): any[] => (Array.isArray(v) ? v : []);
const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);

/** A record as the editor holds it, whatever shape it was stored in. */
export function editable(a: unknown): any {
  const r = obj(a);
  const trigger = obj(r.trigger);
  return {
    ...(typeof r.id === "string" && r.id ? { id: r.id } : {}),
    name: text(r.name),
    enabled: r.enabled !== false,
    trigger: { kind: text(trigger.kind, "obs.stream.started"), params: obj(trigger.params) },
    conditions: list(r.conditions).map((c) => ({ kind: text(obj(c).kind), params: obj(obj(c).params) })),
    actions: list(r.actions).map((x) => ({
      kind: text(obj(x).kind),
      params: obj(obj(x).params),
      delay_ms: typeof obj(x).delay_ms === "number" ? obj(x).delay_ms : 0,
    })),
    cooldown_s: typeof r.cooldown_s === "number" ? r.cooldown_s : 10,
    ...(typeof r.sort === "number" ? { sort: r.sort } : {}),
  };
}

export const newAutomation = () => editable({ name: "", enabled: true, trigger: { kind: "obs.stream.started" }, conditions: [], actions: [], cooldown_s: 10 });

export function labelOf(entries: CatalogEntry[], kind: string): string {
  return entries.find((e) => e.kind === kind)?.label ?? kind;
}

/** "When <trigger>", the conditions' count and "→ <actions>". */
export function summary(a: unknown, catalog: Catalog): { trigger: string; rest: string } {
  const r = editable(a);
  const conditions = r.conditions.length;
  const ifPart = conditions > 0 ? ` · if ${conditions} condition${conditions > 1 ? "s" : ""}` : "";
  const actions = r.actions.map((x: any) => labelOf(catalog.actions, x.kind).toLowerCase()).join(", then ");
  return { trigger: labelOf(catalog.triggers, r.trigger.kind).toLowerCase(), rest: `${ifPart} → ${actions}` };
}

/** Seconds as typed to whole milliseconds. */
export function secondsToMs(value: string): number {
  const s = Number(value);
  return Number.isFinite(s) && s > 0 ? Math.round(s * 1000) : 0;
}

/** The value a yes/no or choice field shows for a parameter that is missing
 * or of another type: the catalogue's default, which is what a run reads
 * (No, or the first choice, when the catalogue gives none). Undefined for
 * fields of other types, which show empty. */
export function paramDefault(entry: CatalogEntry | undefined, name: string): boolean | string | undefined {
  const type = entry?.params?.[name];
  const given = entry?.defaults?.[name];
  if (type === "bool") return typeof given === "boolean" ? given : false;
  if (Array.isArray(type)) return typeof given === "string" && type.includes(given) ? given : type[0];
  return undefined;
}

/** What a field shows: the parameter when it has the field's type, else its default. */
export function shownParam(entry: CatalogEntry | undefined, name: string, value: unknown): unknown {
  const type = entry?.params?.[name];
  if (type === "bool") return typeof value === "boolean" ? value : paramDefault(entry, name);
  if (Array.isArray(type)) return typeof value === "string" ? value : paramDefault(entry, name);
  return value;
}

/** The parameters as the fields show them, so what is saved is what was shown. */
export function withShownDefaults(entry: CatalogEntry | undefined, params: Record<string, any>): Record<string, any> {
  const out = { ...params };
  for (const name of Object.keys(entry?.params ?? {})) {
    const shown = shownParam(entry, name, out[name]);
    if (shown !== undefined) out[name] = shown;
  }
  return out;
}

export const EXAMPLES = [
  {
    name: "Open VESK when I go live",
    trigger: { kind: "obs.stream.started", params: {} },
    conditions: [],
    actions: [{ kind: "launch_app", params: { app_id: "" }, delay_ms: 0 }],
  },
  {
    name: "Open recordings when the stream ends",
    trigger: { kind: "obs.stream.stopped", params: {} },
    conditions: [],
    actions: [{ kind: "open_record_folder", params: {}, delay_ms: 3000 }],
  },
  {
    name: "Warn me when RAM is high",
    trigger: { kind: "system.threshold", params: { metric: "ram", above: 90, for_s: 20 } },
    conditions: [],
    actions: [{ kind: "notify", params: { title: "RAM is above 90%", body: "Close apps you don't need.", priority: "high" }, delay_ms: 0 }],
  },
  {
    name: "Mic unplugged alert",
    trigger: { kind: "audio.device.disconnected", params: { name_contains: "" } },
    conditions: [{ kind: "is_live", params: { value: true } }],
    actions: [
      { kind: "notify", params: { title: "Your mic disconnected", priority: "high" }, delay_ms: 0 },
      { kind: "obs.switch_scene", params: { scene: "" }, delay_ms: 0 },
    ],
  },
  {
    name: "Reconnect OBS",
    trigger: { kind: "obs.disconnected", params: {} },
    conditions: [],
    actions: [{ kind: "obs.reconnect", params: {}, delay_ms: 5000 }],
  },
];

export const fromExample = (e: (typeof EXAMPLES)[number]) => editable({ ...structuredClone(e), enabled: true, cooldown_s: 10 });

/** The newest run of each automation (runs come newest first). */
export function newestRuns(runs: Run[]): Map<string, Run> {
  const out = new Map<string, Run>();
  for (const r of runs) if (!out.has(r.automation_id)) out.set(r.automation_id, r);
  return out;
}
