// The mock's automations: the four automation commands over a list kept in
// memory, with the program's catalogue, its save checks in the same order
// and the same sentences, and test runs that report like the program's.
import { blankName } from "../names";
import { putStored, refuseRecord, splitStored, storedRows } from "./records";

export interface AutomationsFixture {
  /** Stored automations to start from; none when absent. */
  automations?: any[];
  /** Run-log rows, newest first. */
  runs?: any[];
  /** Triggers added at the end of the catalogue. */
  extraTriggers?: any[];
}

const TRIGGERS = [
  { kind: "obs.stream.started", label: "OBS starts streaming" },
  { kind: "obs.stream.stopped", label: "OBS stops streaming" },
  { kind: "obs.record.started", label: "OBS starts recording" },
  { kind: "obs.record.stopped", label: "OBS stops recording" },
  { kind: "obs.scene.changed", label: "Scene changes", params: { scene: "text?" } },
  { kind: "obs.disconnected", label: "OBS disconnects" },
  { kind: "obs.connected", label: "OBS connects" },
  { kind: "audio.device.disconnected", label: "An audio device disconnects", params: { name_contains: "text?" } },
  { kind: "audio.device.connected", label: "An audio device connects", params: { name_contains: "text?" } },
  { kind: "system.threshold", label: "CPU / RAM / GPU stays above a level", params: { above: "number", for_s: "number", metric: ["cpu", "ram", "gpu", "vram"] }, defaults: { metric: "cpu" } },
  { kind: "clip.created", label: "Fennorack saves a clip" },
  { kind: "chat.spike", label: "Chat suddenly gets busy (Quorvane VESK)" },
  { kind: "vantore.started", label: "VANTORE starts" },
];

const CONDITIONS = [
  { kind: "is_live", label: "I'm streaming", params: { value: "bool" }, defaults: { value: true } },
  { kind: "is_recording", label: "I'm recording", params: { value: "bool" }, defaults: { value: true } },
  { kind: "scene_is", label: "Current scene is", params: { scene: "text" } },
  { kind: "profile_is", label: "Active profile is", params: { profile_id: "profile" } },
  { kind: "time_between", label: "Time is between", params: { from: "HH:MM", to: "HH:MM" } },
  { kind: "app_running", label: "An app is running", params: { app_id: "app", value: "bool" }, defaults: { value: true } },
];

const ACTIONS = [
  { kind: "obs.switch_scene", label: "Switch scene", params: { scene: "scene" } },
  { kind: "obs.set_source_visible", label: "Show / hide a source", params: { scene: "scene", source: "text", visible: "bool" }, defaults: { visible: true } },
  { kind: "obs.mute_input", label: "Mute / unmute an OBS input", params: { input: "input", muted: "bool" }, defaults: { muted: true } },
  { kind: "obs.start_record", label: "Start recording" },
  { kind: "obs.stop_record", label: "Stop recording" },
  { kind: "obs.reconnect", label: "Reconnect to OBS" },
  { kind: "launch_app", label: "Open an app", params: { app_id: "app" } },
  { kind: "launch_group", label: "Open a launch group", params: { group_id: "group" } },
  { kind: "apply_profile", label: "Apply a profile", params: { allow_live: "bool", profile_id: "profile" }, defaults: { allow_live: false } },
  { kind: "open_record_folder", label: "Open the recording folder" },
  { kind: "notify", label: "Show a notification", params: { body: "text?", priority: ["low", "normal", "high"], title: "text" }, defaults: { priority: "normal" } },
  { kind: "fennorack.clip", label: "Save a clip in Fennorack", params: { reason: "text?" } },
  { kind: "open_url", label: "Open a web page", params: { url: "https" } },
];

/** The program's catalogue, as `vantore_command_table --catalog` prints it. */
export const CATALOG = { triggers: TRIGGERS, conditions: CONDITIONS, actions: ACTIONS };

const isObj = (v: unknown): v is Record<string, any> => !!v && typeof v === "object" && !Array.isArray(v);
const isWhole = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 0;

/** The reader's verdict on a record: its message, or null when it reads. */
function unreadable(a: any): string | null {
  const fault = refuseRecord("automation", a);
  if (fault !== null) return fault;
  if (Array.isArray(a)) return null;
  for (const c of a.conditions ?? []) if (!isObj(c) || typeof c.kind !== "string") return "missing field `kind`";
  for (const x of a.actions) {
    if (!isObj(x) || typeof x.kind !== "string") return "missing field `kind`";
    if (x.delay_ms !== undefined && !isWhole(x.delay_ms)) return "invalid type, expected a whole number from 0 up for `delay_ms`";
  }
  if (a.cooldown_s !== undefined && !isWhole(a.cooldown_s)) return "invalid type, expected a whole number from 0 up for `cooldown_s`";
  if (a.sort !== undefined && !Number.isInteger(a.sort)) return "invalid type, expected a whole number for `sort`";
  return null;
}

function written(a: any) {
  return {
    id: a.id,
    name: a.name,
    enabled: a.enabled ?? true,
    trigger: { kind: a.trigger.kind, params: a.trigger.params ?? null },
    conditions: (a.conditions ?? []).map((c: any) => ({ kind: c.kind, params: c.params ?? null })),
    actions: a.actions.map((x: any) => ({ kind: x.kind, params: x.params ?? null, delay_ms: x.delay_ms ?? 0 })),
    cooldown_s: a.cooldown_s ?? 10,
    sort: a.sort ?? 0,
  };
}

export function createAutomationsMock(fixture: AutomationsFixture, obs: Record<string, any>, emit: (kind: string, data: unknown) => void) {
  let stored = storedRows(structuredClone(fixture.automations ?? []));
  const read = () => splitStored("automation", stored, written);
  const runs: any[] = structuredClone(fixture.runs ?? []);
  let next = 1;
  const catalog = () => ({ ...CATALOG, triggers: [...TRIGGERS, ...(fixture.extraTriggers ?? [])] });
  const known = (list: any[], kind: string) => list.some((e) => e.kind === kind);

  function save(value: any) {
    const fault = unreadable(value);
    if (fault) throw `Invalid automation: ${fault}`;
    const a = written(value);
    if (!/^[A-Za-z0-9_]{1,39}$/.test(a.id ?? "")) a.id = `auto_${(next++).toString(16).padStart(12, "0")}`;
    if (blankName(a.name)) throw "Give the automation a name.";
    const c = catalog();
    if (!known(c.triggers, a.trigger.kind)) throw `Unknown trigger ${a.trigger.kind}`;
    for (const x of a.conditions) if (!known(c.conditions, x.kind)) throw `Unknown condition ${x.kind}`;
    if (a.actions.length === 0) throw "Add at least one action.";
    if (a.actions.length > 20) throw "Up to 20 actions per automation.";
    for (const x of a.actions) if (!known(c.actions, x.kind)) throw `Unknown action ${x.kind}`;
    for (const x of a.actions) {
      const url = isObj(x.params) ? x.params.url : undefined;
      if (x.kind === "open_url" && !(typeof url === "string" && (url.startsWith("http://") || url.startsWith("https://")))) throw "Web pages must start with http:// or https://";
      if (x.delay_ms > 600000) throw "Delays are capped at 10 minutes.";
    }
    if (a.trigger.kind === "system.threshold") {
      const p = isObj(a.trigger.params) ? a.trigger.params : {};
      if (typeof p.above !== "number" || p.above < 1 || p.above > 100) throw "Pick a level between 1 and 100%.";
      if (!["cpu", "ram", "gpu", "vram"].includes(p.metric)) throw "Pick CPU, RAM, GPU or VRAM.";
    }
    if (a.cooldown_s < 2) throw "Cooldown must be at least 2 seconds.";
    // Listed by sort, then in the order first stored.
    const sortOf = (data: unknown) => (isObj(data) && Number.isInteger(data.sort) ? data.sort : 0);
    stored = putStored(stored, a.id, a)
      .map((row, i) => ({ row, i }))
      .sort((x, y) => sortOf(x.row.data) - sortOf(y.row.data) || x.i - y.i)
      .map((x) => x.row);
    return a;
  }

  function line(x: any): string {
    const p = isObj(x.params) ? x.params : {};
    const t = (v: unknown) => (typeof v === "string" ? v : "");
    switch (x.kind) {
      case "obs.switch_scene":
        obs.current_scene = t(p.scene);
        return `Scene → ${t(p.scene)}`;
      case "obs.mute_input":
        return `${t(p.input)} ${p.muted === false ? "unmuted" : "muted"}`;
      case "obs.set_source_visible":
        return `${t(p.source)} ${p.visible === false ? "hidden" : "shown"}`;
      case "obs.start_record":
        return "Recording started";
      case "obs.stop_record":
        return "Recording stopped";
      case "obs.reconnect":
        return "Reconnecting to OBS";
      case "notify":
        return "Notification shown";
      case "open_url":
        return `Opened ${t(p.url)}`;
      default:
        throw `${ACTIONS.find((e) => e.kind === x.kind)?.label ?? x.kind} isn't offered by the mock`;
    }
  }

  function test(id: string) {
    const a = read().records.find((x) => x.id === id);
    if (!a) throw "Automation not found";
    for (const c of a.conditions) {
      const want = isObj(c.params) && typeof c.params.value === "boolean" ? c.params.value : true;
      const met = c.kind === "is_live" ? (obs.streaming === true) === want : c.kind === "is_recording" ? (obs.recording === true) === want : true;
      if (!met) {
        const detail = `Skipped: condition "${c.kind}" not met`;
        runs.unshift({ automation_id: id, at: Date.now() / 1000, ok: true, detail });
        return { ok: true, detail };
      }
    }
    let ok = true;
    const lines = a.actions.map((x: any) => {
      try {
        return line(x);
      } catch (e) {
        ok = false;
        return `⚠ ${x.kind}: ${e}`;
      }
    });
    const detail = lines.join(" · ");
    runs.unshift({ automation_id: id, at: Date.now() / 1000, ok, detail });
    emit("automation.ran", { id, name: a.name, ok, detail });
    return { ok, detail };
  }

  const handlers: Record<string, (args: any) => unknown> = {
    automations_list: () => {
      const { records, unreadable } = read();
      return { automations: records, unreadable, catalog: catalog(), runs: runs.slice(0, 100) };
    },
    automation_save: ({ automation }) => save(automation),
    automation_delete: ({ id }) => {
      stored = stored.filter((x) => x.key !== id);
      return { ok: true };
    },
    automation_test: ({ id }) => test(id),
  };
  return { handlers };
}
