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
});

export const newGroup = (count: number): LaunchGroup => ({ id: "", name: "", app_ids: [], delay_ms: 1500, sort: count });

const SPACE = /\s/;

/** The arguments as the editor shows them: joined by spaces, quoted when they hold white space or are empty. */
export function joinArgs(args: string[]): string {
  return args.map((a) => (a === "" || SPACE.test(a) ? `"${a}"` : a)).join(" ");
}

/**
 * The editor's text split back into arguments: a double quotation mark
 * toggles quoting and is dropped; white space outside quotes ends an
 * argument; an argument is produced only when something was seen since the
 * last split, so `""` gives an empty argument.
 */
export function splitArgs(text: string): string[] {
  const out: string[] = [];
  let current = "";
  let quoted = false;
  let seen = false;
  for (const ch of text) {
    if (ch === '"') {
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
