// Automations: rules that do a streamer's routine clicks at the right moment,
// edited in a form built from the catalogue the back end sends, with the
// history of every run.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { fmtAge } from "../../format";
import { confirm } from "../../shell/confirm";
import { useOnce } from "../../shell/hooks";
import { run } from "../../shell/run";
import { toast } from "../../shell/toasts";
import { Card, Empty, PageHeader, Switch } from "../../shell/ui";
import { store } from "../../store";
import { splitRows, UnreadableCard, type Shape, type UnreadableRow } from "../../shell/unreadable";
import {
  EMPTY_CATALOG,
  EXAMPLES,
  editable,
  fromExample,
  newAutomation,
  newestRuns,
  secondsToMs,
  shownParam,
  summary,
  withShownDefaults,
  type Catalog,
  type CatalogEntry,
  type Run,
} from "./logic";

interface Listing {
  automations: any[];
  unreadable: UnreadableRow[];
  catalog: Catalog;
  runs: Run[];
}

/** The fields the cards, their switch and the editor rely on. */
const AUTOMATION_SHAPE: Shape = { id: "text", name: "text", enabled: "flag", trigger: "object", conditions: "list", actions: "list" };

interface Choices {
  apps: { id: string; name: string }[];
  groups: { id: string; name: string }[];
  profiles: { id: string; name: string }[];
}

const named = (v: unknown): { id: string; name: string }[] =>
  (Array.isArray(v) ? v : []).filter((x) => x && typeof x.id === "string").map((x) => ({ id: x.id, name: typeof x.name === "string" ? x.name : x.id }));

function ParamField({ name, type, value, onChange, choices }: { name: string; type: string | string[]; value: unknown; onChange: (v: any) => void; choices: Choices }) {
  const label = name.replace(/_/g, " ");
  const obs = store().snap.value?.obs ?? {};
  const pick = (options: { value: string; label: string }[]) => {
    const shown = typeof value === "string" && value && !options.some((o) => o.value === value) ? [...options, { value, label: value }] : options;
    return (
      <select aria-label={label} value={typeof value === "string" ? value : ""} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">Pick…</option>
        {shown.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  };
  let field;
  if (Array.isArray(type)) {
    field = (
      <select aria-label={label} value={String(value)} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {type.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    );
  } else if (type === "bool") {
    field = (
      <select aria-label={label} value={value === true ? "yes" : "no"} onChange={(e) => onChange((e.target as HTMLSelectElement).value === "yes")}>
        <option value="yes">Yes</option>
        <option value="no">No</option>
      </select>
    );
  } else if (type === "number") {
    field = (
      <input
        aria-label={label}
        type="number"
        value={typeof value === "number" ? String(value) : ""}
        onInput={(e) => {
          const raw = (e.target as HTMLInputElement).value;
          onChange(raw === "" || !Number.isFinite(Number(raw)) ? null : Number(raw));
        }}
      />
    );
  } else if (type === "scene") {
    field = pick((Array.isArray(obs.scenes) ? obs.scenes : []).map((s: string) => ({ value: s, label: s })));
  } else if (type === "input") {
    field = pick((Array.isArray(obs.inputs) ? obs.inputs : []).filter((i: any) => typeof i?.name === "string").map((i: any) => ({ value: i.name, label: i.name })));
  } else if (type === "app" || type === "group" || type === "profile") {
    const source = type === "app" ? choices.apps : type === "group" ? choices.groups : choices.profiles;
    field = pick(source.map((x) => ({ value: x.id, label: x.name })));
  } else {
    const placeholder = type === "HH:MM" ? "22:00" : type === "https" ? "https://" : type.endsWith("?") ? "optional" : "";
    field = <input aria-label={label} value={typeof value === "string" ? value : ""} placeholder={placeholder} onInput={(e) => onChange((e.target as HTMLInputElement).value)} />;
  }
  return (
    <label class="param">
      <span class="muted small">{label}</span>
      {field}
    </label>
  );
}

function Params({ entry, params, onChange, choices }: { entry: CatalogEntry | undefined; params: Record<string, any>; onChange: (p: Record<string, any>) => void; choices: Choices }) {
  const fields = Object.entries(entry?.params ?? {});
  if (fields.length === 0) return null;
  return (
    <div class="param-row">
      {fields.map(([name, type]) => (
        <ParamField key={name} name={name} type={type} value={shownParam(entry, name, params[name])} choices={choices} onChange={(v) => onChange({ ...params, [name]: v })} />
      ))}
    </div>
  );
}

function KindSelect({ entries, value, label, onChange }: { entries: CatalogEntry[]; value: string; label: string; onChange: (kind: string) => void }) {
  const known = entries.some((e) => e.kind === value);
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
      {!known && <option value={value}>{value}</option>}
      {entries.map((e) => (
        <option key={e.kind} value={e.kind}>
          {e.label}
        </option>
      ))}
    </select>
  );
}

function Editor({ initial, catalog, onClose, onSaved }: { initial: any; catalog: Catalog; onClose: () => void; onSaved: () => void }) {
  const [a, setA] = useState<any>(() => editable(initial));
  const [error, setError] = useState<string | null>(null);
  const [choices, setChoices] = useState<Choices>({ apps: [], groups: [], profiles: [] });
  useEffect(() => {
    invoke<any>("apps_list").then((r) => setChoices((c) => ({ ...c, apps: named(r?.apps), groups: named(r?.groups) })), () => {});
    invoke<any>("profiles_list").then((r) => setChoices((c) => ({ ...c, profiles: named(r?.profiles) })), () => {});
  }, []);
  const set = (patch: any) => setA({ ...a, ...patch });
  const entry = (entries: CatalogEntry[], kind: string) => entries.find((e) => e.kind === kind);
  const setCondition = (i: number, c: any) => set({ conditions: a.conditions.map((x: any, j: number) => (j === i ? c : x)) });
  const setAction = (i: number, x: any) => set({ actions: a.actions.map((y: any, j: number) => (j === i ? x : y)) });
  const move = (i: number, by: number) => {
    const to = i + by;
    if (to < 0 || to >= a.actions.length) return;
    const next = [...a.actions];
    [next[i], next[to]] = [next[to], next[i]];
    set({ actions: next });
  };

  const { busy: saving, once } = useOnce();
  const save = () => once(() => send());
  const send = async () => {
    const record = {
      ...a,
      trigger: { ...a.trigger, params: withShownDefaults(entry(catalog.triggers, a.trigger.kind), a.trigger.params) },
      conditions: a.conditions.map((c: any) => ({ ...c, params: withShownDefaults(entry(catalog.conditions, c.kind), c.params) })),
      actions: a.actions.map((x: any) => ({ ...x, params: withShownDefaults(entry(catalog.actions, x.kind), x.params) })),
    };
    try {
      setError(null);
      await invoke("automation_save", { automation: record });
      toast("Automation saved", "ok");
      onSaved();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const remove = async () => {
    if (!(await confirm(`Delete "${a.name}"?`, "", "Delete", true))) return;
    const done = await run(invoke("automation_delete", { id: a.id }));
    if (done) onSaved();
  };

  return (
    <div class="backdrop">
      <div class="dialog wide" role="dialog" aria-modal="true" data-testid="automation-editor">
        <div class="dialog-head">
          <h2>{a.id ? `Edit "${a.name}"` : "New automation"}</h2>
        </div>
        <label>
          Name <input value={a.name} placeholder="Open VESK when I go live" onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
        </label>
        <h3>WHEN</h3>
        <div class="step" data-testid="trigger">
          <KindSelect entries={catalog.triggers} value={a.trigger.kind} label="Trigger" onChange={(kind) => set({ trigger: { kind, params: {} } })} />
          <Params entry={entry(catalog.triggers, a.trigger.kind)} params={a.trigger.params} choices={choices} onChange={(params) => set({ trigger: { ...a.trigger, params } })} />
        </div>
        <h3>
          ONLY IF (all must be true){" "}
          <button class="button" onClick={() => set({ conditions: [...a.conditions, { kind: catalog.conditions[0]?.kind ?? "", params: {} }] })}>
            Condition
          </button>
        </h3>
        {a.conditions.length === 0 && <p class="muted small">No conditions: it runs every time.</p>}
        {a.conditions.map((c: any, i: number) => (
          <div class="step" key={i} data-testid="condition">
            <div class="list-row">
              <KindSelect entries={catalog.conditions} value={c.kind} label={`Condition ${i + 1}`} onChange={(kind) => setCondition(i, { kind, params: {} })} />
              <button class="button" aria-label={`Remove condition ${i + 1}`} onClick={() => set({ conditions: a.conditions.filter((_: any, j: number) => j !== i) })}>
                ✕
              </button>
            </div>
            <Params entry={entry(catalog.conditions, c.kind)} params={c.params} choices={choices} onChange={(params) => setCondition(i, { ...c, params })} />
          </div>
        ))}
        <h3>
          DO (in order){" "}
          <button class="button" onClick={() => set({ actions: [...a.actions, { kind: catalog.actions[0]?.kind ?? "", params: {}, delay_ms: 0 }] })}>
            Action
          </button>
        </h3>
        {a.actions.length === 0 && <p class="muted small">Add at least one action.</p>}
        {a.actions.map((x: any, i: number) => (
          <div class="step" key={i} data-testid="action">
            <div class="list-row">
              <span class="step-number">{i + 1}</span>
              <KindSelect entries={catalog.actions} value={x.kind} label={`Action ${i + 1}`} onChange={(kind) => setAction(i, { kind, params: {}, delay_ms: x.delay_ms })} />
              <label class="delay">
                after
                <input
                  aria-label={`Action ${i + 1} delay`}
                  type="number"
                  min="0"
                  step="0.1"
                  value={String(x.delay_ms / 1000)}
                  onInput={(e) => setAction(i, { ...x, delay_ms: secondsToMs((e.target as HTMLInputElement).value) })}
                />
                s
              </label>
              <button class="button" aria-label={`Move action ${i + 1} up`} disabled={i === 0} onClick={() => move(i, -1)}>
                ↑
              </button>
              <button class="button" aria-label={`Move action ${i + 1} down`} disabled={i === a.actions.length - 1} onClick={() => move(i, 1)}>
                ↓
              </button>
              <button class="button" aria-label={`Remove action ${i + 1}`} onClick={() => set({ actions: a.actions.filter((_: any, j: number) => j !== i) })}>
                ✕
              </button>
            </div>
            {x.kind === "obs.stop_record" && (
              <p class="warn-text small" data-testid="stop-record-warning">
                This stops your recording automatically. Make sure that's what you want.
              </p>
            )}
            <Params entry={entry(catalog.actions, x.kind)} params={x.params} choices={choices} onChange={(params) => setAction(i, { ...x, params })} />
          </div>
        ))}
        <div class="list-row">
          <Switch checked={a.enabled} label="On" onChange={(enabled) => set({ enabled })} />
          <span>On</span>
          <label class="delay">
            Don't run again for
            <input
              aria-label="Cooldown"
              type="number"
              min="2"
              value={String(a.cooldown_s)}
              onInput={(e) => {
                const v = Number((e.target as HTMLInputElement).value);
                set({ cooldown_s: Number.isFinite(v) ? Math.max(0, Math.round(v)) : 0 });
              }}
            />
            seconds
          </label>
        </div>
        {error && (
          <p class="error-text" data-testid="editor-error">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          {a.id && (
            <button class="button danger" onClick={remove}>
              Delete
            </button>
          )}
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button class="button primary" disabled={saving} onClick={save}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}

export default function AutomationsPage() {
  const last = store().last.value;
  const [data, setData] = useState<Listing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<any | null>(null);
  const load = () =>
    invoke<Listing>("automations_list").then(
      (r) => {
        setError(null);
        const { rows, unreadable } = splitRows<any>(r?.automations, r?.unreadable, AUTOMATION_SHAPE);
        setData({ automations: rows, unreadable, catalog: r?.catalog ?? EMPTY_CATALOG, runs: Array.isArray(r?.runs) ? r.runs : [] });
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    load();
  }, []);
  useEffect(() => {
    if (last?.kind === "automation.ran") load();
  }, [last]);

  const catalog = data?.catalog ?? EMPTY_CATALOG;
  const newest = newestRuns(data?.runs ?? []);
  const names = new Map<string, string>((data?.automations ?? []).filter((a) => typeof a?.id === "string").map((a) => [a.id, typeof a.name === "string" ? a.name : a.id]));

  const toggle = async (a: any, enabled: boolean) => {
    const saved = await run(invoke("automation_save", { automation: { ...editable(a), enabled } }), enabled ? "Automation on" : "Automation off");
    if (saved) load();
  };
  const test = async (a: any) => {
    if (!(await confirm(`Test "${a.name}"?`, "Its actions run now, for real (conditions still apply).", "Run now"))) return;
    try {
      const r = await invoke<{ ok: boolean; detail: string }>("automation_test", { id: a.id });
      load();
      toast((r.ok ? "Ran: " : "Problem: ") + r.detail, r.ok ? "ok" : "bad");
    } catch (e) {
      toast(errorText(e), "bad");
    }
  };

  return (
    <div class="page automations">
      <PageHeader title="Automations" subtitle="When something happens, VANTORE does the rest. Built-in actions only: no scripts run. ">
        <button class="button primary" onClick={() => setEditing(newAutomation())}>
          New automation
        </button>
      </PageHeader>
      {error && (
        <p class="error-text" data-testid="automations-error">
          {error}
        </p>
      )}
      {data && data.automations.length === 0 && data.unreadable.length === 0 ? (
        <Card>
          <Empty title="Automate the boring parts">Start from an example:</Empty>
          <div class="chip-row">
            {EXAMPLES.map((e) => (
              <button key={e.name} class="filter" onClick={() => setEditing(fromExample(e))}>
                {"+ " + e.name}
              </button>
            ))}
          </div>
        </Card>
      ) : (
        <div class="stack">
          {(data?.automations ?? []).map((raw, i) => {
            const a = editable(raw);
            const s = summary(raw, catalog);
            const latest = a.id ? newest.get(a.id) : undefined;
            return (
              <Card key={a.id ?? i} testid="automation-card">
                <div class="list-row">
                  <Switch checked={a.enabled} label={`${a.name} on`} onChange={(on) => toggle(raw, on)} />
                  <span class="grow">
                    <b>{a.name || a.id || "Unnamed automation"}</b>
                    <span class="muted small" data-testid="automation-summary">
                      {" When "}
                      <b>{s.trigger}</b>
                      {s.rest}
                    </span>
                  </span>
                  {latest && (
                    <span class={`chip ${latest.ok ? "chip-ok" : "chip-bad"}`} data-testid="last-run">
                      {(latest.ok ? "ran " : "failed ") + fmtAge(latest.at)}
                    </span>
                  )}
                  <button class="button" disabled={!a.id} onClick={() => test(a)}>
                    Test
                  </button>
                  <button class="button" aria-label={`Edit ${a.name}`} onClick={() => setEditing(raw)}>
                    ✎
                  </button>
                </div>
              </Card>
            );
          })}
          {(data?.unreadable ?? []).map((row, i) => (
            <UnreadableCard key={`u${i}:${row.id}`} kind="automation" row={row} remove="automation_delete" onDeleted={load} />
          ))}
        </div>
      )}
      <Card title="History" testid="history">
        {(data?.runs ?? []).length === 0 ? (
          <p class="muted">Every run shows here with what it did, or why it didn't.</p>
        ) : (
          <ul class="list runs">
            {(data?.runs ?? []).map((r, i) => (
              <li key={i} class={`run-row ${r.ok ? "run-ok" : "run-bad"}`} data-testid="run-row">
                <span>
                  <b>{names.get(r.automation_id) ?? "Deleted automation"}</b> <span class="muted small">{fmtAge(r.at)}</span>
                </span>
                <span class="small">{r.detail}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {editing && (
        <Editor
          initial={editing}
          catalog={catalog}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            load();
          }}
        />
      )}
    </div>
  );
}

