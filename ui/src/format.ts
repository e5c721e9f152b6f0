// Formatting shared by every page. Each helper shows "–" for a value the
// back end did not report, so a missing reading never looks like a zero.

export const MISSING = "–";

/** A number the page can show: not NaN, not infinite. */
export const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The value when it is such a number, else null. */
export const num = (v: unknown): number | null => (isNum(v) ? v : null);

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function fmtBytes(value: number | null | undefined, decimals = 1): string {
  if (!isNum(value)) return MISSING;
  let v = value;
  let unit = 0;
  while (Math.abs(v) >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const places = unit === 0 ? 0 : decimals;
  return `${v.toFixed(places)} ${BYTE_UNITS[unit]}`;
}

/** Bit rate from bytes per second. */
export function fmtBitrate(bytesPerSecond: number | null | undefined): string {
  if (!isNum(bytesPerSecond)) return MISSING;
  const bits = bytesPerSecond * 8;
  if (bits >= 1_000_000) return `${(bits / 1_000_000).toFixed(1)} Mb/s`;
  return `${Math.round(bits / 1000)} kb/s`;
}

/** Bit rate from kilobits per second, in Mb/s with one decimal. */
export function fmtKbps(kbps: number | null | undefined): string {
  if (!isNum(kbps)) return MISSING;
  return `${(kbps / 1000).toFixed(1)} Mb/s`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function fmtDuration(ms: number | null | undefined): string {
  if (!isNum(ms)) return MISSING;
  const total = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** Age of a Unix time (seconds) relative to `now` (seconds). */
export function fmtAge(ts: number | null | undefined, now = Date.now() / 1000): string {
  if (!isNum(ts)) return MISSING;
  const age = now - ts;
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  return new Date(ts * 1000).toLocaleDateString();
}

export type Tone = "ok" | "bad" | "warn" | "idle" | "info";

export function obsTone(status: string | null | undefined): Tone {
  switch (status) {
    case "connected":
      return "ok";
    case "auth_failed":
      return "bad";
    case "connecting":
    case "reconnecting":
      return "warn";
    default:
      return "idle";
  }
}

export function obsLabel(status: string | null | undefined): string {
  switch (status) {
    case "connected":
      return "Connected";
    case "connecting":
      return "Connecting…";
    case "reconnecting":
      return "Reconnecting…";
    case "auth_failed":
      return "Wrong password";
    case "stopped":
      return "OBS closed";
    default:
      return "Not connected";
  }
}

/** State of the measured stream bit rate, carried from one snapshot to the next. */
export interface RateState {
  bytes: number | null;
  time: number | null;
  kbps: number | null;
  /** OBS's `outputDuration` of the statistics the bytes came with. */
  mark?: number | null;
}

export const RATE_START: RateState = { bytes: null, time: null, kbps: null, mark: null };

/**
 * Next measured rate from a new (outputBytes, time) pair; the time is the
 * snapshot's `system.ts`, or when it has none, the time the snapshot arrived.
 * When OBS's statistics carry their `outputDuration` (`mark`, in ms), the span
 * between two answers is taken from it: OBS is polled every few seconds and
 * the PC samples come every 1 or 5 s, so the snapshot's time can stand still
 * while the bytes move on, or move on by more than the bytes cover.
 * A pair that does not move time forward or whose byte count fell (a new
 * stream) keeps the last rate but becomes the new base. The same bytes at the
 * same `outputDuration` (a snapshot sent for another event) are no new pair.
 */
export function nextRate(prev: RateState, bytes: unknown, time: unknown, mark?: unknown): RateState {
  if (!isNum(bytes) || !isNum(time)) return prev;
  const at = isNum(mark) ? mark : null;
  if (at !== null && at === prev.mark && bytes === prev.bytes) return prev;
  const span =
    at !== null && isNum(prev.mark) ? (at - prev.mark) / 1000 : prev.time !== null ? time - prev.time : 0;
  let kbps = prev.kbps;
  if (prev.bytes !== null && span > 0 && bytes >= prev.bytes) {
    kbps = ((bytes - prev.bytes) * 8) / 1000 / span;
  }
  return { bytes, time, kbps, mark: at };
}

/**
 * Share of a level meter's bar (0..1). A linear level is put on a 60 dB
 * log scale; a level already on the display scale is used as it is.
 */
export function meterFraction(level: number | null | undefined, displayScale = false): number {
  if (!isNum(level) || level <= 0) return 0;
  const share = displayScale ? level : Math.max(0, 1 + Math.log10(level) / 3);
  return Math.min(1, share);
}

/** Green up to 65 %, amber towards 85 %, red at the top. */
export function meterColor(fraction: number): string {
  if (fraction <= 0.65) return "var(--ok)";
  if (fraction < 1) return fraction <= 0.85 ? "var(--warn)" : "var(--warn-hot)";
  return "var(--bad)";
}

export function unreadBadge(count: number | null | undefined): string | null {
  if (!isNum(count) || count <= 0) return null;
  return count > 99 ? "99+" : String(Math.floor(count));
}

/** Percent with no decimals, "n/a" for a reading the PC does not give. */
export function fmtPercent(value: number | null | undefined): string {
  return isNum(value) ? `${Math.round(value)}%` : "n/a";
}

export type Health = "Good" | "Fair" | "Poor";

export function streamHealth(stats: { outputCongestion?: unknown; outputSkippedFrames?: unknown } | null | undefined): Health {
  const congestion = isNum(stats?.outputCongestion) ? stats!.outputCongestion : 0;
  const skipped = isNum(stats?.outputSkippedFrames) ? stats!.outputSkippedFrames : 0;
  if (congestion > 0.3 || skipped > 50) return "Poor";
  if (congestion > 0.1) return "Fair";
  return "Good";
}

/** Hue of an app's letter tile, stable for a name. */
export function nameHue(name: string): number {
  let h = 7;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) % 360;
  return h;
}

const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;

/** Colours that come with outside text are used only when they are plain #rrggbb. */
export function safeColour(colour: unknown, fallback: string): string {
  return typeof colour === "string" && HEX_COLOUR.test(colour) ? colour : fallback;
}

/** Only image data URLs are shown as app icons; anything else gets a letter tile. */
export function isImageDataUrl(icon: unknown): icon is string {
  return typeof icon === "string" && /^data:image\/[a-z0-9.+-]+[;,]/i.test(icon);
}
