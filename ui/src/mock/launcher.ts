// The mock's launcher: apps and launch groups kept in memory, checked with
// the program's rules and sentences; launching a program marks it running.
import { refusal } from "./args";
import { sampleApps, sampleGroups } from "./data";
import { blankName } from "../names";
import { putStored, splitStored, storedRows } from "./records";

export interface LauncherFixture {
  /** Stored launcher apps and groups to start from; the samples when absent. */
  launcherApps?: any[];
  launcherGroups?: any[];
  /** The keys the apps are stored under, by position, where they differ from the records' own ids. */
  launcherAppKeys?: string[];
  /** Ids of apps running from the start, with their pids. */
  launcherRunning?: Record<string, number[]>;
  /** What `apps_detect` finds on this PC. */
  detected?: any[];
}

const full = (a: any) => ({ args: [], cwd: null, icon: null, category: "", auto_start: false, sort: 0, desktop_id: null, ...a });

function extension(path: string): string {
  const file = path.split("/").pop() ?? "";
  const dot = file.lastIndexOf(".");
  return dot > 0 ? file.slice(dot + 1).toLowerCase() : "";
}

const chars = (text: string) => [...text].length;
const PATH_MISSING = "Pick what the app starts: a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).";
const ICON_PREFIXES = ["data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,", "color:"];

function validate(app: any): string | null {
  if (blankName(app.name) || chars(app.name) > 60) return "Give the app a name (up to 60 characters).";
  if (app.path.trim() === "") return PATH_MISSING;
  const ext = extension(app.path);
  if (["lnk", "bat", "cmd"].includes(ext)) return "Pick a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).";
  if (["desktop", "sh", "url"].includes(ext)) {
    if (app.args.length > 0) return "Launchers, web shortcuts and scripts can't take extra arguments here. Put them inside the launcher or script.";
  } else if (app.args.length > 32 || app.args.some((a: string) => new TextEncoder().encode(a).length > 512 || a.includes("\0"))) {
    return "Too many or too long launch arguments.";
  }
  if (app.icon !== null && (app.icon.length > 350000 || !ICON_PREFIXES.some((p) => app.icon.startsWith(p))))
    return "Icons must be a PNG, JPEG or WebP image under 256 KB.";
  return null;
}

const usableId = (id: string) => /^[A-Za-z0-9_]{1,39}$/.test(id);

export function createLauncherMock(fixture: LauncherFixture) {
  let appRows = storedRows(fixture.launcherApps ?? sampleApps()).map((row, i) => ({ ...row, key: fixture.launcherAppKeys?.[i] ?? row.key }));
  let groupRows = storedRows(fixture.launcherGroups ?? sampleGroups());
  const fullGroup = (g: any) => ({ delay_ms: 1500, sort: 0, ...g });
  const readApps = () => splitStored("app", appRows, full);
  const readGroups = () => splitStored("group", groupRows, fullGroup);
  const appsNow = () => readApps().records;
  const groupsNow = () => readGroups().records;
  const running: Record<string, number[]> = { ...(fixture.launcherRunning ?? (fixture.launcherApps ? {} : { app_obs000000001: [4120] })) };
  let nextPid = 5000;
  let nextId = 1;
  const freshId = (prefix: string) => `${prefix}_${String(nextId++).padStart(12, "0")}`;
  const sorted = (list: any[]) => [...list].sort((a, b) => a.sort - b.sort);
  const state = () => {
    const apps = readApps();
    const groups = readGroups();
    return {
      apps: sorted(apps.records),
      running: Object.fromEntries(apps.records.map((a) => [a.id, { running: (running[a.id] ?? []).length > 0, pids: running[a.id] ?? [] }])),
      groups: sorted(groups.records),
      unreadable_apps: apps.unreadable,
      unreadable_groups: groups.unreadable,
    };
  };
  const start = (app: any): number => {
    const problem = validate(app);
    if (problem) throw problem;
    const ext = extension(app.path);
    if (ext === "url") return 0;
    const pid = nextPid++;
    if (!["desktop", "sh"].includes(ext)) running[app.id] = [...(running[app.id] ?? []), pid];
    return pid;
  };

  const handlers: Record<string, (args: any) => unknown> = {
    apps_list: state,
    apps_detect: () => {
      // Known by the launcher's id; apps saved without one by their whole command.
      const saved = appsNow();
      const ids = new Set(saved.filter((a) => a.desktop_id).map((a) => a.desktop_id));
      const commands = new Set(saved.filter((a) => !a.desktop_id).map((a) => JSON.stringify([a.path.toLowerCase(), a.args])));
      return (fixture.detected ?? [])
        .map((a) => full(a))
        .filter((a) => !(a.desktop_id && ids.has(a.desktop_id)) && !commands.has(JSON.stringify([a.path.toLowerCase(), a.args])))
        .map((a) => ({ ...a, id: freshId("app") }));
    },
    app_save: ({ app }) => {
      const next = full({ ...app, id: usableId(app.id) ? app.id : freshId("app") });
      const problem = validate(next);
      if (problem) throw problem === PATH_MISSING ? refusal(problem, "", "path") : problem;
      appRows = putStored(appRows, next.id, next);
      return next;
    },
    app_delete: ({ id }) => {
      appRows = appRows.filter((a) => a.key !== id);
      return { ok: true };
    },
    app_launch: ({ id }) => {
      const app = appsNow().find((a) => a.id === id);
      if (!app) throw "App not found";
      return { pid: start(app) };
    },
    app_close: ({ id, confirmed }) => {
      if (!confirmed) throw "Closing an app needs your confirmation.";
      const asked = (running[id] ?? []).length;
      delete running[id];
      return { asked };
    },
    group_save: ({ group }) => {
      if (blankName(group.name)) throw "Name the launch group.";
      const next = { delay_ms: 1500, sort: 0, ...group, id: usableId(group.id) ? group.id : freshId("grp") };
      groupRows = putStored(groupRows, next.id, next);
      return next;
    },
    group_delete: ({ id }) => {
      groupRows = groupRows.filter((g) => g.key !== id);
      return { ok: true };
    },
    group_launch: ({ id }) => {
      const group = groupsNow().find((g) => g.id === id);
      if (!group) throw "That launch group doesn't exist.";
      const before = state().running;
      const lines: string[] = [];
      for (const appId of group.app_ids) {
        const app = appsNow().find((a) => a.id === appId);
        if (!app) continue;
        if (before[app.id]?.running) {
          lines.push(`${app.name} was already running`);
          continue;
        }
        try {
          start(app);
          lines.push(`Started ${app.name}`);
        } catch (err) {
          lines.push(String(err));
        }
      }
      return lines;
    },
  };
  return { handlers, count: () => appsNow().length };
}
