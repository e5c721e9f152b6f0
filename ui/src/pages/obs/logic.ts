// The OBS page's reading of OBS data, kept apart from the markup so it can
// be checked on its own.

import { isNum } from "../../format";

export const VOLUME_FLOOR_DB = -60;

/** Per input name, the loudest channel's peak from one `obs.meters` event. */
export function meterLevels(data: unknown): Record<string, number> {
  const levels: Record<string, number> = {};
  if (!Array.isArray(data)) return levels;
  for (const input of data) {
    const name = input?.inputName;
    if (typeof name !== "string") continue;
    let level = 0;
    const channels = Array.isArray(input.inputLevelsMul) ? input.inputLevelsMul : [];
    for (const channel of channels) {
      const peak = Array.isArray(channel) && isNum(channel[1]) ? channel[1] : 0;
      level = Math.max(level, peak);
    }
    levels[name] = level;
  }
  return levels;
}


/** Where the volume slider sits: an unknown volume counts as 0 dB. */
export function sliderDb(volumeDb: unknown): number {
  return Math.max(VOLUME_FLOOR_DB, isNum(volumeDb) ? volumeDb : 0);
}

/** The volume as text; silence (unknown, or at the slider's floor) is "-∞". */
export function volumeText(volumeDb: unknown): string {
  if (!isNum(volumeDb) || volumeDb <= VOLUME_FLOOR_DB) return "-∞";
  return `${volumeDb.toFixed(1)} dB`;
}

/**
 * The port as the form sends it. Anything that is not a whole number goes
 * as null, so the program's own refusal names the field.
 */
export function portArg(text: string): number | null {
  const trimmed = text.trim();
  return /^-?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

export type ConnectionField = "host" | "port" | "password" | "form";

/** Which field of the connection form a refusal is about, from the field it names. */
export function connectionErrorField(field: string): ConnectionField {
  return field === "host" || field === "port" || field === "password" ? field : "form";
}

/**
 * Sends only the newest value while a send is under way, so a dragged
 * slider never has two requests racing each other to OBS.
 */
export function latestOnly<T>(send: (value: T) => Promise<unknown>): (value: T) => void {
  let busy = false;
  let pending: { value: T } | null = null;
  const pump = async (value: T) => {
    busy = true;
    try {
      await send(value);
    } catch {
      // The sender reports its own failures.
    }
    busy = false;
    if (pending) {
      const next = pending.value;
      pending = null;
      void pump(next);
    }
  };
  return (value: T) => {
    if (busy) pending = { value };
    else void pump(value);
  };
}
