// The Launcher page's rules that need no screen: arguments as one line of
// text, the name a chosen program suggests, categories and group summaries.

export const CATEGORIES = ["Streaming", "Chat", "Audio", "Music", "Browser", "Games", "Quorvane", "Tools", "Other"];

export const ICON_LIMIT_BYTES = 256 * 1024;

export interface LauncherApp {
  id: string;
  name: string;
  path: string;
  args: string[];
  cwd: string | null;
  icon: string | null;
  category: string;
  auto_start: boolean;
  sort: number;
  /** The desktop launcher it was found by; it names the app where its program is a shared runtime (flatpak). */
  desktop_id?: string | null;
}

export interface LaunchGroup {
  id: string;
  name: string;
  app_ids: string[];
  delay_ms: number;
  sort: number;
}

export const newApp = (count: number): LauncherApp => ({
  id: "",
  name: "",
  path: "",
  args: [],
  cwd: null,
  icon: null,
  category: "Streaming",
  auto_start: false,
  sort: count,
  desktop_id: null,
});

/** What tells a suggestion apart: its launcher's id, else its program. */
export const suggestionKey = (app: LauncherApp) => (app.desktop_id ? `desktop:${app.desktop_id}` : `path:${app.path}`);

export const newGroup = (count: number): LaunchGroup => ({ id: "", name: "", app_ids: [], delay_ms: 1500, sort: count });

const SPACE = /\s/;
const NEEDS_QUOTES = /[\s"\\]/;

/**
 * The arguments as the editor shows them, joined by spaces. An argument that
 * is empty or holds white space, a quotation mark or a backslash is written
 * in double quotation marks, with `"` and `\` inside written as `\"` and
 * `\\`, so that splitArgs gives back exactly the same list.
 */
export function joinArgs(args: string[]): string {
  return args.map((a) => (a === "" || NEEDS_QUOTES.test(a) ? `"${a.replace(/[\\"]/g, (c) => "\\" + c)}"` : a)).join(" ");
}

/**
 * The editor's text split back into arguments: white space outside quotes
 * ends an argument; a double quotation mark toggles quoting and is dropped;
 * `\"` and `\\` stand for a quotation mark and a backslash, and any other
 * backslash is kept as typed. An argument is produced only when something
 * was seen since the last split, so `""` gives an empty argument.
 */
export function splitArgs(text: string): string[] {
  const out: string[] = [];
  let current = "";
  let quoted = false;
  let seen = false;
  const chars = [...text];
  for (let i = 0; i < chars.length; i++) {
    const ch = chars[i];
    if (ch === "\\" && (chars[i + 1] === '"' || chars[i + 1] === "\\")) {
      current += chars[++i];
      seen = true;
    } else if (ch === '"') {
      quoted = !quoted;
      seen = true;
    } else if (!quoted && SPACE.test(ch)) {
      if (seen) out.push(current);
      current = "";
      seen = false;
    } else {
      current += ch;
      seen = true;
    }
  }
  if (seen) out.push(current);
  return out;
}

export const MAX_APP_NAME_CHARS = 60;

/** The text cut to at most `limit` characters, counted as code points as the back end counts them. */
export function limitChars(text: string, limit: number): string {
  const chars = [...text];
  return chars.length > limit ? chars.slice(0, limit).join("") : text;
}

/** The name a chosen file suggests: its file name without the folder and a final launcher, script, web shortcut or AppImage extension. */
export function nameFromPath(path: string): string {
  const file = path.split("/").pop() ?? "";
  return file.replace(/\.(desktop|sh|url|appimage)$/i, "");
}

export const categoryOf = (app: { category?: string }) => (app.category && app.category.trim() ? app.category : "Other");

/** Categories that apps use, in the offered order, then any others in the order found. */
export function categoriesInUse(apps: { category?: string }[]): string[] {
  const used = new Set(apps.map(categoryOf));
  return [...CATEGORIES.filter((c) => used.has(c)), ...[...used].filter((c) => !CATEGORIES.includes(c))];
}

/** A group's apps by name in launch order; "removed app" for ids no longer in the list. */
export function groupSummary(group: LaunchGroup, apps: LauncherApp[]): string {
  return group.app_ids.map((id) => apps.find((a) => a.id === id)?.name ?? "removed app").join(" → ");
}

export function moveItem<T>(list: T[], index: number, by: number): T[] {
  const to = index + by;
  if (to < 0 || to >= list.length) return list;
  const next = [...list];
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}
