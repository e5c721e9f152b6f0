// The mock's multistream relay: destinations with their checks, stream keys
// that never come back out, and a relay status that follows OBS going live.
import { storedName, type Destination } from "../pages/multistream/logic";
import { refuseRecord } from "./records";

export type { Destination };

export interface MultistreamFixture {
  multistream?: {
    enabled: boolean;
    /** As stored: a destination that doesn't read is listed apart, as the program does. */
    destinations: unknown[];
    /** Stream keys already stored, by destination id. */
    keys?: Record<string, string>;
    encoder?: string;
  };
}

type Emit = (kind: string, data: unknown) => void;

export const OBS_SERVER = "rtmp://127.0.0.1:19350/live";
export const OBS_KEY = "vantorex";
const DEFAULTS = { twitch: "rtmp://live.twitch.example/app", youtube: "rtmp://a.rtmp.youtube.example/live2" };
const DISPLAY: Record<string, string> = { twitch: "Twitch", youtube: "YouTube", kick: "Kick", tiktok: "TikTok LIVE" };
const PLATFORMS = ["twitch", "youtube", "kick", "tiktok", "custom"];
const MAX = 8;

const WHITE_OR_CONTROL = /[\s\u0000-\u001f\u007f-\u009f\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

export function validStreamKey(text: string): boolean {
  const bytes = new TextEncoder().encode(text).length;
  return bytes >= 1 && bytes <= 399 && !WHITE_OR_CONTROL.test(text);
}

/** The relay's check of a destination list: normalised list or its sentence. */
export function validateDestinations(list: Destination[]): Destination[] {
  if (list.length > MAX) throw `Up to ${MAX} platforms at once.`;
  const seen = new Set<string>();
  return list.map((d) => {
    const server = d.server.trim().replace(/\/+$/, "");
    const name = storedName(d);
    if (!PLATFORMS.includes(d.platform)) throw `Unknown platform: ${d.platform}`;
    if (!/^[A-Za-z0-9_]{1,40}$/.test(d.id)) throw "Bad platform id";
    if (seen.has(d.id)) throw "Two platforms have the same id";
    seen.add(d.id);
    if (server && (!/^rtmps?:\/\//.test(server.toLowerCase()) || !validStreamKey(server))) {
      throw `${name}: the server address should start with rtmp:// or rtmps://`;
    }
    const crop = ["left", "center", "right"].includes(d.crop) ? d.crop : "center";
    return { ...d, server, name, crop, bitrate: Math.min(8000, Math.max(1500, d.bitrate)) };
  });
}

function readConfig(value: any): { enabled: boolean; destinations: Destination[] } {
  const where = "invalid args `config` for command `multistream_save`: ";
  if (!value || typeof value !== "object" || typeof value.enabled !== "boolean" || !Array.isArray(value.destinations)) {
    throw where + (value?.enabled === undefined ? "missing field `enabled`" : "missing field `destinations`");
  }
  const destinations = value.destinations.map((d: any) => {
    for (const key of ["id", "platform", "name", "server"]) if (typeof d?.[key] !== "string") throw `${where}missing field \`${key}\``;
    if (typeof d.enabled !== "boolean") throw `${where}missing field \`enabled\``;
    return { id: d.id, platform: d.platform, name: d.name, server: d.server, enabled: d.enabled, vertical: d.vertical === true, crop: d.crop ?? "center", bitrate: d.bitrate ?? 4500 };
  });
  return { enabled: value.enabled, destinations };
}

const DEST_FIELDS = ["id", "platform", "name", "server", "enabled", "vertical", "crop", "bitrate"];

const entry = (state: string, detail: string, extra: Record<string, unknown> = {}) => ({ behind: false, detail, kbps: 0, restarts: 0, since: 0, speed: 0, state, ...extra });

export function createRelayMock(fixture: MultistreamFixture, emit: Emit, obsStreaming: () => boolean) {
  const start = fixture.multistream ?? {
    enabled: true,
    destinations: [
      { id: "d8k2m4q7x", platform: "twitch", name: "Twitch · pixel_fox", server: DEFAULTS.twitch, enabled: true, vertical: false, crop: "center", bitrate: 4500 },
      { id: "d3n9p1r5z", platform: "youtube", name: "YouTube", server: DEFAULTS.youtube, enabled: true, vertical: false, crop: "center", bitrate: 4500 },
    ],
    keys: { d8k2m4q7x: "live_1234", d3n9p1r5z: "abcd-efgh" },
  };
  // The stored list as it is, destinations that don't read included.
  let enabled = start.enabled;
  let items: unknown[] = structuredClone(start.destinations);
  const normalise = (d: any): Destination => ({ vertical: false, crop: "center", bitrate: 4500, ...d });
  /** The stored list read one destination at a time, as the program reads it. */
  function split() {
    const destinations: Destination[] = [];
    const unreadable: { id: string; problem: string; place: number }[] = [];
    items.forEach((d, place) => {
      const problem = refuseRecord("destination", d);
      if (problem === null) destinations.push(normalise(Array.isArray(d) ? Object.fromEntries(d.map((v, i) => [DEST_FIELDS[i], v])) : d));
      else {
        const id = d && typeof d === "object" && !Array.isArray(d) ? (d as any).id : undefined;
        unreadable.push({ id: typeof id === "string" && id ? id : `#${place}`, problem, place });
      }
    });
    return { destinations, unreadable };
  }
  const config = {
    get enabled() {
      return enabled;
    },
    get destinations() {
      return split().destinations;
    },
  };
  const keys: Record<string, string> = { ...(start.keys ?? {}) };
  let status: Record<string, any> = { destinations: {}, detail: "", encoder: start.encoder ?? "", ingest: "off" };
  const timers: ReturnType<typeof setTimeout>[] = [];

  const publish = () => emit("multistream.status", structuredClone(status));

  function state() {
    const keys_saved = Object.fromEntries(config.destinations.map((d) => [d.id, keys[d.id] !== undefined]));
    const { destinations, unreadable } = split();
    return {
      config: { enabled, destinations: structuredClone(destinations) },
      unreadable: unreadable.map(({ id, problem }) => ({ id, problem })),
      defaults: { ...DEFAULTS }, keys_saved, obs_key: OBS_KEY, obs_server: OBS_SERVER,
      status: structuredClone(status),
    };
  }

  function goLive(id: string, name: string, delay: number) {
    status.destinations[id] = entry("connecting", `Connecting to ${name}`);
    const timer = setTimeout(() => {
      if (status.ingest !== "receiving") return;
      status.destinations[id] = entry("live", `Live on ${name}`, { kbps: 6000 + Math.round(Math.random() * 300), speed: 1, since: Date.now() / 1000 });
      publish();
    }, delay);
    timers.push(timer);
  }

  /** Stops and starts the relay with the stored list, as a save does. */
  function restart(instant = false) {
    timers.splice(0).forEach(clearTimeout);
    status = { destinations: {}, detail: "", encoder: status.encoder, ingest: "off" };
    if (config.enabled) {
      const receiving = obsStreaming();
      status.ingest = receiving ? "receiving" : "waiting";
      status.detail = receiving ? "Receiving your stream from OBS" : "Waiting for OBS to start streaming";
      config.destinations.forEach((d, i) => {
        if (!d.enabled) return;
        if (!d.server) {
          const login = ["twitch", "youtube", "kick"].includes(d.platform);
          status.destinations[d.id] = entry("error", login ? "Click Log in to connect this platform" : "Add this platform's server URL and stream key");
        } else if (keys[d.id] === undefined) {
          status.destinations[d.id] = entry("error", "Add this platform's stream key");
        } else if (receiving && instant) {
          status.destinations[d.id] = entry("live", `Live on ${d.name}`, { kbps: 6000 + i * 137, speed: 1, since: Date.now() / 1000 - 5400 });
        } else if (receiving) {
          goLive(d.id, d.name, 700 + i * 250);
        } else {
          status.destinations[d.id] = entry("waiting", "Waiting for OBS to go live");
        }
      });
    }
    publish();
  }

  const refuseWhileLive = (sentence: string) => {
    if (status.ingest === "receiving") throw sentence;
  };

  const handlers: Record<string, (args: any) => unknown> = {
    multistream_get: () => state(),
    multistream_save: ({ config: value, keys: typed }) => {
      const next = readConfig(value);
      if (!typed || typeof typed !== "object" || Array.isArray(typed)) throw "invalid args `keys` for command `multistream_save`: invalid type: expected a map";
      refuseWhileLive("You're live through VANTORE right now. Stop streaming in OBS, then save your changes.");
      const list = validateDestinations(next.destinations);
      const ids = new Set(list.map((d) => d.id));
      // Every key is checked before any is stored, so a refusal leaves nothing half-saved.
      const accepted = Object.entries<string>(typed)
        .map(([id, text]) => [id, String(text).trim()] as const)
        .filter(([id, text]) => text !== "" && ids.has(id));
      if (accepted.some(([, text]) => !validStreamKey(text))) throw "A stream key can't contain spaces.";
      for (const [id, text] of accepted) keys[id] = text;
      for (const old of config.destinations) if (!ids.has(old.id)) delete keys[old.id];
      // Destinations that don't read stay stored after the others.
      const kept = split().unreadable.map((u) => items[u.place]);
      enabled = next.enabled;
      items = [...list, ...kept];
      restart();
      return state();
    },
    multistream_forget: ({ id }) => {
      const found = split().unreadable.find((u) => u.id === id);
      if (found) {
        items = items.filter((_, i) => i !== found.place);
        if (!id.startsWith("#") && !config.destinations.some((d) => d.id === id)) delete keys[id];
      }
      return state();
    },
    multistream_login: ({ id }) => {
      refuseWhileLive("You're live through VANTORE. Stop streaming in OBS first.");
      const dest = items.find((d: any) => d?.id === id && refuseRecord("destination", d) === null) as Destination | undefined;
      if (!dest) throw "Save this platform first.";
      if (dest.platform === "custom") throw "This platform doesn't offer a sign-in. Paste its server URL and stream key.";
      const login = "pixel_fox";
      const via = dest.platform === "twitch" ? "Fennorack" : "sign-in";
      keys[dest.id] = `live_${Math.random().toString(36).slice(2, 12)}`;
      dest.server = DEFAULTS[dest.platform as keyof typeof DEFAULTS] ?? `rtmps://ingest.${dest.platform}.example/app`;
      const display = DISPLAY[dest.platform] ?? "Other";
      if (!dest.name || dest.name.toLowerCase() === dest.platform || dest.name === display) dest.name = `${display} · ${login}`;
      restart();
      return { ...state(), filled: { id: dest.id, login, via } };
    },
  };

  restart(true);

  return {
    handlers,
    /** OBS started or stopped streaming: the ingest sees the stream come and go. */
    obsStreamChanged() {
      if (config.enabled) restart();
    },
  };
}
