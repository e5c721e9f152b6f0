// A stand-in back end for the development server and the page tests. It
// answers in the shapes the program answers, keeps what the page changes
// and records every call so tests can check what the page sent.
import type { CoreEvent, ShellBridge } from "../bridge";
import { sampleApps, sampleChat, sampleClips, sampleNotifications, sampleProfiles, sampleStage, CATEGORIES, DEFAULT_PREFS } from "./data";

export interface MockFixture {
  /** OBS streaming (and recording) from the start. */
  live?: boolean;
  unread?: number;
  /** Stored settings by key, as `settings_get` answers them. */
  settings?: Record<string, unknown>;
  /** Commands that fail with the given sentence. */
  failures?: Record<string, string>;
  /** No timers: events only when a test emits them. */
  quiet?: boolean;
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

export function createMockBackend(fixture: MockFixture = {}): MockBackend {
  const started = Date.now() / 1000;
  const listeners = new Set<(payload: CoreEvent) => void>();
  const calls: MockCall[] = [];
  const settings: Record<string, unknown> = { ...(fixture.settings ?? {}) };
  let notifications = sampleNotifications(started);
  let nextId = notifications.reduce((m, n) => Math.max(m, n.id), 0) + 1;
  let prefs: Record<string, any> = structuredClone(DEFAULT_PREFS);
  let autostart = false;
  let apps = sampleApps();
  const running: Record<string, { running: boolean; pids: number[] }> = { app_obs000000001: { running: true, pids: [4120] } };
  const obs = {
    status: "connected",
    detail: "Connected to OBS 31.0.2",
    obs_version: "5.5.4",
    current_scene: "Gameplay",
    preview_scene: "",
    studio_mode: false,
    scenes: ["Starting Soon", "Gameplay", "Just Chatting", "BRB", "Ending"],
    streaming: fixture.live === true,
    stream_state: fixture.live ? "active" : "inactive",
    recording: fixture.live === true,
    record_paused: false,
    record_path: "",
    transition: "Fade",
    transition_ms: 300,
    transitions: ["Cut", "Fade"],
    inputs: [
      { name: "Mic/Aux", kind: "pulse_input_capture", muted: false, volume_db: -3.2 },
      { name: "Desktop Audio", kind: "pulse_output_capture", muted: false, volume_db: 0 },
    ],
    special: { desktop1: "Desktop Audio", mic1: "Mic/Aux" },
    stream_stats: null as any,
    stats: { activeFps: 60, cpuUsage: 4.6, renderSkippedFrames: 2 },
    connected_since: started - 3600,
  };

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
      procs: [],
    };
  }

  function streamStats(now: number) {
    if (!obs.streaming) return { outputActive: false };
    const seconds = now - started + 5423;
    return {
      outputActive: true,
      outputBytes: Math.round(seconds * 750_000),
      outputDuration: Math.round(seconds * 1000),
      outputCongestion: 0.02,
      outputSkippedFrames: 3,
      outputTotalFrames: Math.round(seconds * 60),
    };
  }

  function snapshot() {
    const now = Date.now() / 1000;
    obs.stream_stats = streamStats(now);
    return {
      active_profile: "prof_0a1b2c3d4e5f",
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
      obs: structuredClone(obs),
      obs_config: { host: "127.0.0.1", port: 4455, auto_connect: true },
      obs_password_set: true,
      support: { gpu: true, vram: true, cpu_temp: true, gpu_temp: true, disk: true },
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
      version: "0.1.0",
      os: "linux",
      arch: "x86_64",
      obs: { status: obs.status, detail: obs.detail, websocket_version: obs.obs_version, config: { host: "127.0.0.1", port: 4455, auto_connect: true }, password_saved: true },
      monitoring: { gpu: true, vram: true, cpu_temp: true, gpu_temp: true, disk: false },
      audio_supported: true,
      audio_devices: 7,
      links: snapshot().links,
      link_dir: "/home/streamer/.local/share/Quorvane/Link",
      counts: { apps: apps.length, profiles: 3, automations: 5 },
      data_dir: "/home/streamer/.local/share/Quorvane/VANTORE",
      log_dir: "/home/streamer/.local/share/Quorvane/VANTORE/logs",
    }),
    sys_history: () => {
      const now = Date.now() / 1000;
      return { live: Array.from({ length: 300 }, (_, i) => system(now - (300 - i) * 2)), minutes: [], hours: 1, max_hours: 24 };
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
    notifications_list: () => ({ items: notifications.slice(0, 300), prefs, categories: CATEGORIES }),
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
    apps_list: () => ({ apps, running, groups: [] }),
    app_launch: ({ id }) => {
      running[id] = { running: true, pids: [5000] };
      return { apps, running, groups: [] };
    },
    profiles_list: () => ({ profiles: sampleProfiles(), active: "prof_0a1b2c3d4e5f" }),
    link_clip: () => ({ message: "Clip saved: last 30 seconds" }),
    obs_request: ({ request, data }) => obsRequest(request, data),
    obs_reconnect: () => ({ ok: true }),
  };

  function obsRequest(request: string, data: any) {
    switch (request) {
      case "StartStream":
        obs.streaming = true;
        break;
      case "StopStream":
        obs.streaming = false;
        break;
      case "StartRecord":
        obs.recording = true;
        break;
      case "StopRecord":
        obs.recording = false;
        obs.record_paused = false;
        break;
      case "ToggleRecordPause":
        obs.record_paused = !obs.record_paused;
        break;
      case "ToggleInputMute": {
        const input = obs.inputs.find((i) => i.name === data?.inputName);
        if (!input) throw "That input doesn't exist";
        input.muted = !input.muted;
        break;
      }
      case "SetCurrentProgramScene":
        if (!obs.scenes.includes(data?.sceneName)) throw "That scene doesn't exist";
        obs.current_scene = data.sceneName;
        break;
    }
    setTimeout(() => emit("obs.state", {}), 0);
    return {};
  }

  async function invoke(command: string, args: Record<string, unknown> = {}) {
    calls.push({ command, args: structuredClone(args) });
    await new Promise((r) => setTimeout(r, REPLY_DELAY_MS));
    const failure = fixture.failures?.[command];
    if (failure !== undefined) throw failure;
    if (command.startsWith("stage_")) return sampleStage();
    const handler = handlers[command];
    return handler ? structuredClone(handler(args)) : { ok: true };
  }

  if (!fixture.quiet) {
    setInterval(() => emit("system.sample", system(Date.now() / 1000)), 1000);
    setInterval(
      () => emit("obs.meters", { inputs: obs.inputs.map((i) => ({ name: i.name, levels: [[Math.random(), Math.random(), Math.random()]] })) }),
      120,
    );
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
