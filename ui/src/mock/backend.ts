// A stand-in back end for the development server and the page tests. It
// answers in the shapes the program answers, keeps what the page changes
// and records every call so tests can check what the page sent.
import type { CoreEvent, ShellBridge } from "../bridge-types";
import type { CallError } from "../bridge-types";
import { asRefusal, refuseCall } from "./args";
import { createRelayMock, type MultistreamFixture } from "./multistream";
import { createAudioMock, type AudioFixture } from "./audio";
import { createObsMock, type ObsFixture } from "./obs";
import { createProfilesMock, type ProfilesFixture } from "./profiles";
import { createAutomationsMock, type AutomationsFixture } from "./automations";
import { createLauncherMock, type LauncherFixture } from "./launcher";
import { sampleChat, sampleClips, sampleNotifications, sampleStage, CATEGORIES, DEFAULT_PREFS } from "./data";

export interface MockFixture
  extends ObsFixture, MultistreamFixture, ProfilesFixture, AudioFixture, AutomationsFixture, LauncherFixture {
  /** OBS streaming (and recording) from the start. */
  live?: boolean;
  unread?: number;
  /** Stored notification rows, newest first, in place of the samples. */
  notifications?: any[];
  /** Stored settings by key, as `settings_get` answers them. */
  settings?: Record<string, unknown>;
  /** Commands that fail with the given sentence (or sentence, code and field). */
  failures?: Record<string, string | CallError>;
  /** No timers: events only when a test emits them. */
  quiet?: boolean;
  /** Commands that answer after this many milliseconds instead of 30. */
  slow?: Record<string, number>;
  /** Whether the desktop shows tray icons (the diagnostics' `tray_icons`); shown unless false. */
  trayIcons?: boolean;
  /** Fields of every system sample replaced by these (null for a reading the PC lacks). */
  system?: Record<string, unknown>;
  /** The snapshot's sensor support in place of "everything offered". */
  support?: Record<string, boolean>;
  /** The stored per-minute rows `sys_history` answers, and its `max_hours`. */
  minutes?: Record<string, unknown>[];
  maxHours?: number;
}

export interface MockCall {
  command: string;
  args: Record<string, unknown>;
}

export interface MockBackend extends ShellBridge {
  calls: MockCall[];
  emit(kind: string, data: unknown): void;
  fixture: MockFixture;
}

const REPLY_DELAY_MS = 30;

/** What a stored column holds, in the program's words. */
function columnType(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "number") return Number.isInteger(v) ? "integer" : "real";
  if (typeof v === "string") return "text";
  return "blob";
}

/** The log's rows as the program lists them: rows with a column of the wrong type apart, by id. */
function splitNotifications(rows: any[]) {
  const items: any[] = [];
  const unreadable: { id: number; problem: string }[] = [];
  for (const n of rows) {
    if (!Number.isSafeInteger(n?.id)) continue;
    const badText = ["category", "priority", "title", "body"].find((key) => typeof n[key] !== "string");
    const read = typeof n.read === "boolean" || Number.isInteger(n.read);
    if (badText) unreadable.push({ id: n.id, problem: `invalid type: ${columnType(n[badText])}, expected UTF-8 text for \`${badText}\`` });
    else if (!read) unreadable.push({ id: n.id, problem: `invalid type: ${columnType(n.read)}, expected an integer for \`read\`` });
    else items.push({ ...n, at: typeof n.at === "number" ? n.at : null, read: n.read === true || (typeof n.read === "number" && n.read !== 0) });
  }
  return { items, unreadable };
}

export function createMockBackend(fixture: MockFixture = {}): MockBackend {
  const started = Date.now() / 1000;
  const listeners = new Set<(payload: CoreEvent) => void>();
  const calls: MockCall[] = [];
  const settings: Record<string, unknown> = { ...(fixture.settings ?? {}) };
  let notifications: any[] = fixture.notifications ? structuredClone(fixture.notifications) : sampleNotifications(started);
  let nextId = notifications.reduce((m, n) => Math.max(m, Number.isSafeInteger(n?.id) ? n.id : 0), 0) + 1;
  let prefs: Record<string, any> = structuredClone(DEFAULT_PREFS);
  let autostart = false;
  const launcher = createLauncherMock(fixture);
  const obsMock = createObsMock(fixture, emit, started);
  const obs = obsMock.state;
  const relay = createRelayMock(fixture, emit, () => obs.streaming === true);
  let wasStreaming = obs.streaming === true;
  let visible = 0;
  let activeProfile: string | null = fixture.profiles ? null : "prof_0a1b2c3d4e5f";
  const profilesMock = createProfilesMock(fixture, obs, (id) => {
    activeProfile = id;
    emit("profile.applied", { id });
  }, () => activeProfile);

  const audio = createAudioMock(fixture);
  const automationsMock = createAutomationsMock(fixture, obs, emit);

  const unread = () => fixture.unread ?? notifications.filter((n) => !n.read).length;

  function system(now: number) {
    const wave = (p: number, a: number, b: number) => a + b * Math.sin(now / p) + Math.random() * 3;
    return {
      ts: now,
      cpu: wave(17, 28, 9),
      cpu_cores: 16,
      ram_used: 14.2 * 2 ** 30 + Math.random() * 2 ** 28,
      ram_total: 32 * 2 ** 30,
      gpu: wave(11, 46, 12),
      gpu_name: "Radeon RX 7800 XT",
      vram_used: 6.4 * 2 ** 30,
      vram_total: 16 * 2 ** 30,
      cpu_temp: 61,
      gpu_temp: 67,
      net_up: obs.streaming ? 780_000 + Math.random() * 40_000 : 24_000 + Math.random() * 8000,
      net_down: 160_000 + Math.random() * 90_000,
      disk_read: 1_200_000,
      disk_write: 3_400_000,
      procs: visible > 0 ? sampleProcs() : [],
      ...(fixture.system ?? {}),
    };
  }

  function sampleProcs() {
    const busy = (base: number) => base + Math.random() * 2;
    return [
      { name: "obs", pid: 4120, cpu: busy(14), mem: 1.3 * 2 ** 30 },
      { name: "chromium", pid: 5211, cpu: busy(6), mem: 2.1 * 2 ** 30 },
      { name: "Discord", pid: 6110, cpu: busy(2), mem: 620 * 2 ** 20 },
      { name: "gamescope", pid: 7001, cpu: busy(21), mem: 3.4 * 2 ** 30 },
      { name: "pipewire", pid: 812, cpu: busy(0.5), mem: 42 * 2 ** 20 },
    ];
  }

  function sampleMinutes(now: number) {
    const last = Math.floor(now / 60);
    return Array.from({ length: 1440 }, (_, i) => {
      const m = last - 1439 + i;
      const wave = (p: number, a: number, b: number) => a + b * Math.sin(m / p);
      return { minute: m, cpu: wave(40, 30, 12), ram: wave(200, 45, 5), gpu: wave(30, 40, 15), vram: 40, up: wave(90, 400_000, 300_000), down: 150_000 };
    });
  }

  function snapshot() {
    const now = Date.now() / 1000;
    return {
      active_profile: activeProfile,
      chat: sampleChat(now),
      clips: sampleClips(),
      links: [
        {
          app: "fennorack",
          label: "Fennorack",
          state: "connected",
          detail: "",
          version: "2.3.1",
          scopes: ["clips", "chat"],
          status: { chat: { connections: { twitch: { state: "connected" }, youtube: { state: "connected" }, kick: { state: "reconnecting" } } } },
        },
        { app: "vesk", label: "Quorvane VESK", state: "not_running", detail: "", version: "", scopes: [], status: null },
      ],
      ...obsMock.snapshotPart(now),
      support: fixture.support ?? { gpu: true, vram: true, cpu_temp: true, gpu_temp: true, disk: true },
      system: system(now),
      unread: unread(),
      uptime: now - started,
    };
  }

  function emit(kind: string, data: unknown) {
    const payload = { kind, data, ts: Date.now() / 1000 };
    for (const listener of [...listeners]) listener(payload);
  }

  function notify(category: string, priority: string, title: string, body: string) {
    const item = { id: nextId++, at: Date.now() / 1000, category, priority, title, body, read: false };
    notifications = [item, ...notifications].slice(0, 1000);
    const entry = prefs.categories?.[category] ?? {};
    emit("notification", { ...item, toast: entry.toast !== false, sound: entry.sound === true });
  }

  const handlers: Record<string, (args: any) => unknown> = {
    snapshot,
    diagnostics: () => ({
      version: __VANTORE_VERSION__,
      os: "linux",
      arch: "x86_64",
      obs: { status: obs.status, detail: obs.detail, websocket_version: obs.obs_version, config: { host: "127.0.0.1", port: 4455, auto_connect: true }, password_saved: true },
      monitoring: { gpu: true, vram: true, cpu_temp: true, gpu_temp: true, disk: false },
      audio_supported: true,
      audio_devices: 7,
      links: snapshot().links,
      link_dir: "/home/streamer/.local/share/Quorvane/Link",
      counts: { apps: launcher.count(), profiles: 3, automations: 5 },
      data_dir: "/home/streamer/.local/share/Quorvane/VANTORE",
      log_dir: "/home/streamer/.local/share/Quorvane/VANTORE/logs",
      tray_icons: fixture.trayIcons !== false,
    }),
    sys_history: ({ hours }) => {
      const now = Date.now() / 1000;
      const h = Math.min(24, Math.max(1, typeof hours === "number" && hours > 0 ? hours : 1));
      const from = Math.floor(now / 60) - h * 60;
      const minutes = (fixture.minutes ?? sampleMinutes(now)).filter((r) => typeof r.minute === "number" && r.minute > from);
      return { live: Array.from({ length: 300 }, (_, i) => system(now - (300 - i) * 2)), minutes, hours: h, max_hours: fixture.maxHours ?? 24 };
    },
    sys_visible: ({ on }) => {
      visible = on ? visible + 1 : Math.max(0, visible - 1);
      return { ok: true };
    },
    settings_get: ({ key }) => {
      if (!["close_to_tray", "dashboard", "ui"].includes(key)) throw "Unknown setting";
      return settings[key] ?? null;
    },
    settings_set: ({ key, value }) => {
      if (!["close_to_tray", "dashboard", "ui"].includes(key)) throw "Unknown setting";
      settings[key] = value;
      return { ok: true };
    },
    autostart_get: () => autostart,
    autostart_set: ({ on }) => (autostart = on === true),
    update_install: () => "You're on the latest version.",
    notifications_list: () => {
      const { items, unreadable } = splitNotifications(notifications.slice(0, 300));
      return { items, unreadable, prefs, categories: CATEGORIES };
    },
    notification_delete: ({ id }) => {
      notifications = notifications.filter((n) => n?.id !== id);
      return { ok: true };
    },
    notifications_read: ({ id }) => {
      for (const n of notifications) if (id === undefined || id === null || n.id === id) n.read = true;
      return { ok: true };
    },
    notifications_clear: () => {
      notifications = [];
      return { ok: true };
    },
    notifications_prefs: ({ prefs: next }) => {
      prefs = { ...structuredClone(DEFAULT_PREFS), ...next };
      return prefs;
    },
    notifications_test: () => {
      notify("apps", "normal", "Test notification", "This is how VANTORE notifications look.");
      return { ok: true };
    },
    ...launcher.handlers,
    ...profilesMock.handlers,
    ...automationsMock.handlers,
    link_clip: () => ({ message: "Clip saved: last 30 seconds" }),
    ...obsMock.handlers,
    ...relay.handlers,
    ...audio.handlers,
    multistream_setup_obs: () => {
      if (obs.streaming) throw "OBS is live. Stop streaming first, then set it up.";
      if (obs.status !== "connected") throw `OBS isn't connected. ${obs.detail}`;
      return { ok: true };
    },
  };

  // Every refusal reaches the page as the shell hands it over: sentence, code and field.
  async function invoke(command: string, args: Record<string, unknown> = {}) {
    calls.push({ command, args: structuredClone(args) });
    await new Promise((r) => setTimeout(r, fixture.slow?.[command] ?? REPLY_DELAY_MS));
    try {
      return await answer(command, args);
    } catch (err) {
      throw asRefusal(err);
    }
  }

  function answer(command: string, args: Record<string, unknown>) {
    const refusal = refuseCall(command, args);
    if (refusal) throw refusal;
    const failure = fixture.failures?.[command];
    if (failure !== undefined) throw failure;
    if (command.startsWith("stage_")) return sampleStage();
    const handler = handlers[command];
    const reply = handler ? structuredClone(handler(args)) : { ok: true };
    // The relay hears OBS go live the way the real one does: through its ingest.
    if (obs.streaming !== wasStreaming) {
      wasStreaming = obs.streaming === true;
      relay.obsStreamChanged();
    }
    return reply;
  }

  if (!fixture.quiet) {
    setInterval(() => emit("system.sample", system(Date.now() / 1000)), 1000);
    setInterval(() => obsMock.meterTick(), 120);
  }

  return {
    invoke,
    listen(event, callback) {
      if (event !== "core") return () => {};
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    ready() {},
    calls,
    emit,
    fixture,
  };
}
