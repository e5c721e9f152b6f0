// Launcher: the user's apps with their running state, suggestions found on
// this PC, launching and politely closing apps, and launch groups.
import { useEffect, useState } from "preact/hooks";
import { errorField, errorText, invoke, shellFilePicker } from "../../bridge";
import { blankName } from "../../names";
import { confirm } from "../../shell/confirm";
import { useOnce } from "../../shell/hooks";
import { Icon } from "../../shell/icons";
import { run } from "../../shell/run";
import { toast } from "../../shell/toasts";
import { splitRows, UnreadableCard, type Shape, type UnreadableRow } from "../../shell/unreadable";
import { Card, Empty, PageHeader, Switch } from "../../shell/ui";
import { AppIcon } from "../dashboard/ListWidgets";
import {
  CATEGORIES,
  ICON_LIMIT_BYTES,
  categoriesInUse,
  categoryOf,
  groupSummary,
  joinArgs,
  limitChars,
  MAX_APP_NAME_CHARS,
  moveItem,
  nameFromPath,
  newApp,
  newGroup,
  splitArgs,
  suggestionKey,
  type LaunchGroup,
  type LauncherApp,
} from "./logic";

const LIST_EVERY_MS = 5000;
const PATH_PROMPT = "Path to the program, launcher (.desktop) or script (.sh)";

interface LauncherState {
  apps: LauncherApp[];
  running: Record<string, { running: boolean; pids: number[] }>;
  groups: LaunchGroup[];
  unreadableApps: UnreadableRow[];
  unreadableGroups: UnreadableRow[];
}

/** The fields the cards and the editors rely on. */
const APP_SHAPE: Shape = { id: "text", name: "text", path: "text", args: "list", cwd: "opt_text", icon: "opt_text", category: "text", auto_start: "flag" };
const GROUP_SHAPE: Shape = { id: "text", name: "text", app_ids: "list", delay_ms: "number" };

function readState(reply: any): LauncherState {
  const apps = splitRows<LauncherApp>(reply?.apps, reply?.unreadable_apps, APP_SHAPE);
  const groups = splitRows<LaunchGroup>(reply?.groups, reply?.unreadable_groups, GROUP_SHAPE);
  const running = reply?.running && typeof reply.running === "object" ? reply.running : {};
  return { apps: apps.rows, running, groups: groups.rows, unreadableApps: apps.unreadable, unreadableGroups: groups.unreadable };
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((ok, bad) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result));
    reader.onerror = () => bad(reader.error?.message ?? "The image couldn't be read.");
    reader.readAsDataURL(file);
  });
}

function AppEditor({ initial, onClose, onSaved }: { initial: LauncherApp; onClose: () => void; onSaved: () => void }) {
  const [app, setApp] = useState<LauncherApp>(structuredClone(initial));
  const [argsText, setArgsText] = useState(joinArgs(initial.args ?? []));
  const [error, setError] = useState<string | null>(null);
  const [errorAt, setErrorAt] = useState("");
  const set = (patch: Partial<LauncherApp>) => setApp((a) => ({ ...a, ...patch }));
  const existing = initial.id !== "";

  // Another program is no longer the app its launcher found.
  const choosePath = (path: string) => setApp((a) => ({ ...a, path, desktop_id: null, name: a.name === "" ? nameFromPath(path) : a.name }));
  const browse = async () => {
    const picker = shellFilePicker();
    if (picker) {
      const path = await run(picker());
      if (typeof path === "string" && path) choosePath(path);
      return;
    }
    const typed = window.prompt(PATH_PROMPT, app.path);
    if (typed) choosePath(typed);
  };
  const chooseIcon = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    if (file.size > ICON_LIMIT_BYTES) {
      toast("Pick an image under 256 KB.", "bad");
      return;
    }
    const url = await run(readDataUrl(file));
    if (url) set({ icon: url });
  };
  const { busy: saving, once } = useOnce();
  const save = () =>
    once(async () => {
      setError(null);
      setErrorAt("");
      try {
        await invoke("app_save", { app: { ...app, args: splitArgs(argsText) } });
        toast(`${app.name} saved`, "ok");
        onSaved();
      } catch (err) {
        setError(errorText(err));
        setErrorAt(errorField(err));
      }
    });
  const remove = async () => {
    if (!(await confirm(`Remove ${app.name}?`, "It's removed from VANTORE only. The app itself stays installed.", "Remove", true))) return;
    const done = await run(invoke("app_delete", { id: app.id }));
    if (done) onSaved();
  };

  return (
    <div class="backdrop">
      <div class="dialog" role="dialog" aria-modal="true" data-testid="app-editor">
        <div class="dialog-head">
          <h2>{existing ? "Edit " + initial.name : "Add an app"}</h2>
        </div>
        <div class="list-row">
          <AppIcon name={app.name} icon={app.icon} />
          <label class="button">
            Choose icon
            <input
              type="file"
              accept="image/png,image/jpeg,image/webp"
              hidden
              data-testid="icon-file"
              onChange={(e) => chooseIcon(e.target as HTMLInputElement)}
            />
          </label>
          <button class="button" onClick={() => set({ icon: null })}>
            Use the default icon
          </button>
        </div>
        <label>
          Program
          <span class="list-row">
            <input
              class={`grow ${errorAt === "path" ? "invalid" : ""}`}
              aria-invalid={errorAt === "path"}
              value={app.path}
              data-testid="app-path"
              onInput={(e) => set({ path: (e.target as HTMLInputElement).value, desktop_id: null })}
            />
            <button class="button" onClick={browse}>
              Browse…
            </button>
          </span>
        </label>
        <label>
          Name{" "}
          <input
            value={app.name}
            data-testid="app-name"
            onInput={(e) => {
              // At most 60 characters as the program counts them (code points, not UTF-16 units).
              const input = e.target as HTMLInputElement;
              const name = limitChars(input.value, MAX_APP_NAME_CHARS);
              if (name !== input.value) input.value = name;
              set({ name });
            }}
          />
        </label>
        <label>
          Category
          <select value={categoryOf(app)} onChange={(e) => set({ category: (e.target as HTMLSelectElement).value })}>
            {[...CATEGORIES, ...(CATEGORIES.includes(categoryOf(app)) ? [] : [categoryOf(app)])].map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
        <label>
          Launch arguments (optional)
          <input value={argsText} data-testid="app-args" onInput={(e) => setArgsText((e.target as HTMLInputElement).value)} />
          <span class="muted small">
            Passed straight to the program, never through a command prompt. Use "quotes" for values with spaces.
          </span>
        </label>
        <label>
          Start in folder (optional)
          <input value={app.cwd ?? ""} data-testid="app-cwd" onInput={(e) => set({ cwd: (e.target as HTMLInputElement).value || null })} />
          <span class="muted small">Leave empty to use the program's own folder (what OBS needs).</span>
        </label>
        <div class="list-row">
          <span class="grow">Open this app when VANTORE starts</span>
          <Switch checked={app.auto_start} label="Open this app when VANTORE starts" onChange={(on) => set({ auto_start: on })} />
        </div>
        {error && (
          <p class="field-error" data-testid="app-error">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          {existing && (
            <button class="button danger" onClick={remove}>
              Remove
            </button>
          )}
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button class="button primary" disabled={blankName(app.name) || !app.path || saving} onClick={save}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}

function GroupEditor({ initial, apps, onClose, onSaved }: { initial: LaunchGroup; apps: LauncherApp[]; onClose: () => void; onSaved: () => void }) {
  const [group, setGroup] = useState<LaunchGroup>(structuredClone(initial));
  const set = (patch: Partial<LaunchGroup>) => setGroup((g) => ({ ...g, ...patch }));
  const existing = initial.id !== "";
  const { busy: saving, once } = useOnce();
  const save = () =>
    once(async () => {
      const saved = await run(invoke("group_save", { group }), "Launch group saved");
      if (saved) onSaved();
    });
  const remove = async () => {
    const done = await run(invoke("group_delete", { id: group.id }));
    if (done) onSaved();
  };
  return (
    <div class="backdrop">
      <div class="dialog" role="dialog" aria-modal="true" data-testid="group-editor">
        <div class="dialog-head">
          <h2>{existing ? "Edit " + initial.name : "New launch group"}</h2>
        </div>
        <label>
          Name <input value={group.name} placeholder="Stream night" onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
        </label>
        <label>
          Pause between apps: {(group.delay_ms / 1000).toFixed(1)} s
          <input
            type="range"
            min={0}
            max={10000}
            step={250}
            value={group.delay_ms}
            onInput={(e) => set({ delay_ms: Number((e.target as HTMLInputElement).value) })}
          />
        </label>
        <h3>Opens in this order</h3>
        <ol class="list">
          {group.app_ids.map((id, i) => (
            <li key={i} class="list-row" data-testid="group-entry">
              <span class="grow">
                {i + 1}. {apps.find((a) => a.id === id)?.name ?? "Removed app"}
              </span>
              <button class="icon-button" title="Move up" aria-label="Move up" disabled={i === 0} onClick={() => set({ app_ids: moveItem(group.app_ids, i, -1) })}>
                <Icon name="up" size={14} />
              </button>
              <button
                class="icon-button"
                title="Move down"
                aria-label="Move down"
                disabled={i === group.app_ids.length - 1}
                onClick={() => set({ app_ids: moveItem(group.app_ids, i, 1) })}
              >
                <Icon name="down" size={14} />
              </button>
              <button class="icon-button" title="Remove" aria-label="Remove" onClick={() => set({ app_ids: group.app_ids.filter((_, j) => j !== i) })}>
                <Icon name="close" size={14} />
              </button>
            </li>
          ))}
        </ol>
        <div class="chip-row">
          {apps
            .filter((a) => !group.app_ids.includes(a.id))
            .map((a) => (
              <button key={a.id} class="filter" onClick={() => set({ app_ids: [...group.app_ids, a.id] })}>
                + {a.name}
              </button>
            ))}
        </div>
        <div class="dialog-actions">
          {existing && (
            <button class="button danger" onClick={remove}>
              Delete
            </button>
          )}
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button class="button primary" disabled={blankName(group.name) || group.app_ids.length === 0 || saving} onClick={save}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}

export default function LauncherPage() {
  const [state, setState] = useState<LauncherState | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [found, setFound] = useState<LauncherApp[]>([]);
  const [filter, setFilter] = useState("All");
  const [editing, setEditing] = useState<LauncherApp | null>(null);
  const [editingGroup, setEditingGroup] = useState<LaunchGroup | null>(null);

  const reload = () =>
    invoke<unknown>("apps_list").then(
      (s) => {
        setState(readState(s));
        setFailure(null);
      },
      (err) => setFailure(errorText(err)),
    );
  useEffect(() => {
    reload();
    invoke<LauncherApp[]>("apps_detect").then((list) => setFound(Array.isArray(list) ? list : []), () => {});
    const timer = setInterval(reload, LIST_EVERY_MS);
    return () => clearInterval(timer);
  }, []);

  if (!state) return <div class={`page-status ${failure ? "error" : ""}`}>{failure ?? "Loading…"}</div>;

  const apps = state.apps ?? [];
  const groups = state.groups ?? [];
  const used = categoriesInUse(apps);
  const shown = filter === "All" ? apps : apps.filter((a) => categoryOf(a) === filter);
  const isRunning = (app: LauncherApp) => state.running?.[app.id]?.running === true;

  const addFound = async (app: LauncherApp) => {
    const saved = await run(invoke("app_save", { app: { ...app, sort: apps.length } }), `${app.name} added`);
    if (saved) {
      setFound((list) => list.filter((a) => suggestionKey(a) !== suggestionKey(app)));
      reload();
    }
  };
  const launch = async (app: LauncherApp) => {
    await run(invoke("app_launch", { id: app.id }), `Opening ${app.name}`);
    reload();
  };
  const askToClose = async (app: LauncherApp) => {
    const yes = await confirm(
      `Close ${app.name}?`,
      `VANTORE asks ${app.name} to close, just like clicking its X. Unsaved work in it may ask what to do.`,
      "Close app",
      true,
    );
    if (!yes) return;
    await run(invoke("app_close", { id: app.id, confirmed: true }), `Asked ${app.name} to close`);
    reload();
  };
  const launchGroup = async (group: LaunchGroup) => {
    await run(invoke<string[]>("group_launch", { id: group.id }), (lines) => (Array.isArray(lines) ? lines.join(" · ") : ""));
    reload();
  };
  const saved = () => {
    setEditing(null);
    setEditingGroup(null);
    reload();
  };

  return (
    <div class="page">
      <PageHeader
        title="Launcher"
        subtitle={`${apps.length} app${apps.length === 1 ? "" : "s"}. VANTORE opens apps for you but never closes one without asking.`}
      >
        <button class="button primary" onClick={() => setEditing(newApp(apps.length))}>
          Add app
        </button>
      </PageHeader>
      {failure && <p class="field-error">{failure}</p>}
      {found.length > 0 && (
        <Card title="Found on this PC" testid="found">
          <div class="chip-row">
            {found.map((app) => (
              <button key={suggestionKey(app)} class="filter" onClick={() => addFound(app)}>
                + {app.name}
              </button>
            ))}
          </div>
        </Card>
      )}
      {used.length > 1 && (
        <div class="chip-row launcher-chips" data-testid="category-chips">
          {["All", ...used].map((c) => (
            <button key={c} class={`filter ${filter === c ? "active" : ""}`} onClick={() => setFilter(c)}>
              {c}
            </button>
          ))}
        </div>
      )}
      {apps.length === 0 && state.unreadableApps.length === 0 ? (
        <Card>
          <Empty title="Add the apps you stream with">
            OBS Studio, Discord, Spotify, your browser and anything else. Then open them all with one click, or automatically when VANTORE starts.
          </Empty>
        </Card>
      ) : (
        <div class="app-cards">
          {shown.map((app) => {
            const running = isRunning(app);
            return (
              <Card key={app.id} testid="app-card">
                <div class="list-row">
                  <span class="app-icon-wrap">
                    <AppIcon name={app.name} icon={app.icon} />
                    {running && <span class="running-dot" data-testid="running-dot" />}
                  </span>
                  <span class="grow">
                    <b>{app.name}</b>
                    <br />
                    <span class="muted small">
                      {categoryOf(app)}
                      {app.auto_start && " · starts with VANTORE"}
                    </span>
                  </span>
                  <button class="icon-button" title="Edit" aria-label={`Edit ${app.name}`} onClick={() => setEditing(app)}>
                    <Icon name="edit" size={16} />
                  </button>
                </div>
                <div class="list-row">
                  <button class="button primary" onClick={() => launch(app)}>
                    {running ? "Open" : "Launch"}
                  </button>
                  {running && (
                    <button class="button" onClick={() => askToClose(app)}>
                      Ask it to close
                    </button>
                  )}
                </div>
              </Card>
            );
          })}
          {state.unreadableApps.map((row, i) => (
            <UnreadableCard key={`u${i}:${row.id}`} kind="app" row={row} remove="app_delete" onDeleted={reload} />
          ))}
        </div>
      )}
      <Card
        title="Launch groups"
        testid="groups"
        actions={
          <button class="button" disabled={apps.length === 0} onClick={() => setEditingGroup(newGroup(groups.length))}>
            New group
          </button>
        }
      >
        {groups.length === 0 && state.unreadableGroups.length === 0 ? (
          <p class="muted">
            Group apps you always open together (e.g. "Stream night": OBS, Discord, Spotify) and open them in order with one click, from a profile, or from
            an automation.
          </p>
        ) : (
          groups.map((group) => (
            <div key={group.id} class="list-row" data-testid="group-row">
              <span class="grow">
                <b>{group.name}</b>
                <br />
                <span class="muted small">{groupSummary(group, apps)}</span>
              </span>
              <button class="button primary" onClick={() => launchGroup(group)}>
                Launch
              </button>
              <button class="icon-button" title="Edit" aria-label={`Edit ${group.name}`} onClick={() => setEditingGroup(group)}>
                <Icon name="edit" size={16} />
              </button>
            </div>
          ))
        )}
        {state.unreadableGroups.map((row, i) => (
          <UnreadableCard key={`u${i}:${row.id}`} kind="launch group" row={row} remove="group_delete" onDeleted={reload} />
        ))}
      </Card>
      {editing && <AppEditor initial={editing} onClose={() => setEditing(null)} onSaved={saved} />}
      {editingGroup && <GroupEditor initial={editingGroup} apps={apps} onClose={() => setEditingGroup(null)} onSaved={saved} />}
    </div>
  );
}
