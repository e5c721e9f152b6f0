// The Multistream page's platform table, state texts and list edits, apart
// from the markup.
import { isNum, type Tone } from "../../format";
import { blankName } from "../../names";

export interface Destination {
  id: string;
  platform: string;
  name: string;
  server: string;
  enabled: boolean;
  vertical: boolean;
  crop: string;
  bitrate: number;
}

export interface DestinationStatus {
  state?: string;
  detail?: string;
  kbps?: number;
  speed?: number;
  behind?: boolean;
  since?: number;
  restarts?: number;
}

export interface RelayStatus {
  ingest?: string;
  detail?: string;
  encoder?: string;
  destinations?: Record<string, DestinationStatus>;
}

export const MAX_DESTINATIONS = 8;

/** Direct TikTok streaming is switched off in this release. */
export const TIKTOK_DIRECT = false;

export interface Platform {
  id: string;
  label: string;
  hint: string;
  signIn: boolean;
  /** Whether the user types the server address. */
  server: boolean;
}

export const PLATFORMS: Platform[] = [
  { id: "twitch", label: "Twitch", hint: "Twitch → Creator Dashboard → Settings → Stream → Primary Stream key", signIn: true, server: false },
  { id: "youtube", label: "YouTube", hint: "YouTube Studio → Create → Go live → Stream → Stream key", signIn: true, server: false },
  { id: "kick", label: "Kick", hint: "Kick → Creator Dashboard → Settings → Stream URL & Key (copy both)", signIn: true, server: true },
  {
    id: "tiktok",
    label: "TikTok LIVE",
    hint: "TikTok LIVE Studio or LIVE Center → Server URL and Stream key (copy both). Not every account gets a stream key.",
    signIn: TIKTOK_DIRECT,
    server: true,
  },
  { id: "custom", label: "Other (RTMP)", hint: "Your platform's RTMP server address and stream key", signIn: false, server: true },
];

export const TIKTOK_SOON_HINT = "We're working with TikTok on direct streaming. Until then, go live on TikTok with TikTok LIVE Studio alongside VANTORE.";

export function platform(id: string): Platform {
  return PLATFORMS.find((p) => p.id === id) ?? { id, label: id, hint: "", signIn: false, server: true };
}

export const canAddPlatform = (id: string) => id !== "tiktok" || TIKTOK_DIRECT;

const STATES: Record<string, [string, Tone | "live"]> = {
  live: ["Live", "live"],
  connecting: ["Connecting", "info"],
  reconnecting: ["Reconnecting", "warn"],
  waiting: ["Ready", "idle"],
  error: ["Needs attention", "bad"],
  off: ["Off", "idle"],
};

/** The chip of a destination; none when there is nothing to say. */
export function stateChip(entry: DestinationStatus | undefined, fallback: string): { label: string; tone: Tone | "live" } | null {
  if (entry?.behind === true) return { label: "Falling behind", tone: "warn" };
  const state = entry?.state || fallback;
  if (!state) return null;
  const known = STATES[state];
  return known ? { label: known[0], tone: known[1] } : { label: state, tone: "idle" };
}

const RANDOM_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";

export function newId(random: () => number = Math.random): string {
  let id = "d";
  for (let i = 0; i < 8; i++) id += RANDOM_CHARS[Math.floor(random() * 36) % 36];
  return id;
}

export function newDestination(platformId: string, defaults: Record<string, string>, random: () => number = Math.random): Destination {
  return {
    id: newId(random),
    platform: platformId,
    name: platform(platformId).label,
    server: defaults[platformId] ?? "",
    enabled: true,
    vertical: platformId === "tiktok",
    crop: "center",
    bitrate: 4500,
  };
}

/** Adds a platform; a full list stays as it is. */
export function addDestination(list: Destination[], platformId: string, defaults: Record<string, string>, random?: () => number): Destination[] {
  if (list.length >= MAX_DESTINATIONS) return list;
  return [...list, newDestination(platformId, defaults, random)];
}

/** The starter set: Twitch, YouTube and Kick, each only once. */
export function addStarterSet(list: Destination[], defaults: Record<string, string>, random?: () => number): Destination[] {
  let next = list;
  for (const id of ["twitch", "youtube", "kick"]) if (!next.some((d) => d.platform === id)) next = addDestination(next, id, defaults, random);
  return next;
}


export function liveCount(status: RelayStatus | null): number {
  return Object.values(status?.destinations ?? {}).filter((e) => e?.state === "live").length;
}

/** What goes out right now, in Mbps with one decimal. */
export function uploadMbps(status: RelayStatus | null): string {
  const kbps = Object.values(status?.destinations ?? {})
    .filter((e) => e?.state === "live" && isNum(e.kbps))
    .reduce((sum, e) => sum + (e.kbps as number), 0);
  return (kbps / 1000).toFixed(1);
}

/** Where a vertical picture is re-encoded, as the advice text names it. */
export function encoderPhrase(encoder: string | undefined): string {
  if (!encoder) return ", on your graphics card when it has an encoder";
  const name = encoder.replace("h264_", "").toUpperCase();
  return `, on ${name === "LIBX264" ? "the CPU" : name}`;
}

export const BITRATES = [2500, 3500, 4500, 6000];

export const mbpsLabel = (kbps: number) => `${(kbps / 1000).toFixed(1)} Mbps`;

const WHITE_OR_CONTROL = /[\s\u0000-\u001f\u007f-\u009f\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

/** Whether a typed key would be refused; only used to place the refusal beside its field. */
function badKey(text: string): boolean {
  const trimmed = text.trim();
  if (!trimmed) return false;
  return WHITE_OR_CONTROL.test(trimmed) || new TextEncoder().encode(trimmed).length > 399;
}

/**
 * The destination a save refusal is about, when the sentence tells: the
 * server sentence starts with the destination's name, the key sentence is
 * about a typed key. Null puts the sentence beside the Save button.
 */
/** The name the relay stores: trimmed, cut to 40 characters, the platform's id when it shows nothing. */
export function storedName(d: { name: string; platform: string }): string {
  const cut = [...d.name.trim()].slice(0, 40).join("");
  return blankName(cut) ? d.platform : cut;
}

export function refusalTarget(text: string, list: Destination[], typedKeys: Record<string, string>): { id: string; field: "server" | "key" } | null {
  if (text === "A stream key can't contain spaces.") {
    const dest = list.find((d) => badKey(typedKeys[d.id] ?? ""));
    return dest ? { id: dest.id, field: "key" } : null;
  }
  const server = text.match(/^(.*): the server address should start with rtmp:\/\/ or rtmps:\/\/$/);
  if (server) {
    const dest = list.find((d) => storedName(d) === server[1]);
    return dest ? { id: dest.id, field: "server" } : null;
  }
  return null;
}

/** What multistream_get and multistream_save answer. */
export interface MultistreamState {
  config: { enabled: boolean; destinations: Destination[] };
  /** Stored destinations that don't read, as {id, problem}. */
  unreadable?: unknown;
  status: RelayStatus;
  keys_saved: Record<string, boolean>;
  obs_server: string;
  obs_key: string;
  defaults: Record<string, string>;
  filled?: { id: string; via: string; login: string };
}
