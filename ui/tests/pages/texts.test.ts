// The program runs on Linux: no text of the built pages may name a Windows
// facility. The one use allowed is the quoted name of the platform itself
// (for example an operating system's name in a list), never inside a sentence.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, test } from "vitest";

const DIST = resolve(import.meta.dirname, "../../dist");

function builtFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return builtFiles(path);
    return /\.(html|js|css)$/.test(name) ? [path] : [];
  });
}

/** Each "Windows" of `text` that isn't a whole quoted platform name, with some text around it. */
export function windowsMentions(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/Windows/g)) {
    const at = m.index ?? 0;
    const before = text[at - 1];
    const after = text[at + "Windows".length];
    const quoted = (before === '"' || before === "'" || before === "`") && after === before;
    if (!quoted) found.push(text.slice(Math.max(0, at - 40), at + 47));
  }
  return found;
}

describe("texts of the built pages", () => {
  test("the check finds Windows in a sentence and lets a quoted platform name pass", () => {
    expect(windowsMentions('x("Start when Windows starts")')).toHaveLength(1);
    expect(windowsMentions("a='saved in Windows Credential Manager'")).toHaveLength(1);
    expect(windowsMentions('const os = ["Windows", "macOS", "Linux"]; const w = \'Windows\';')).toEqual([]);
  });

  test("no built page names Windows outside a quoted platform name", () => {
    const files = builtFiles(DIST);
    expect(files.some((f) => f.endsWith(".js"))).toBe(true);
    const mentions = files.flatMap((f) => windowsMentions(readFileSync(f, "utf8")).map((m) => `${f}: …${m}…`));
    expect(mentions).toEqual([]);
  });
});
