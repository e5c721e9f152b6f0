// Profiles: saved setups, switched to in one click after showing what will
// change and what of it viewers will notice.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { blankName } from "../../names";
import { confirm } from "../../shell/confirm";
import { useOnce } from "../../shell/hooks";
import { run } from "../../shell/run";
import { Card, Empty, PageHeader } from "../../shell/ui";
import { store } from "../../store";
import { splitRows, UnreadableCard, type Shape, type UnreadableRow } from "../../shell/unreadable";

const ICONS = ["🎮", "💬", "🎙️", "📱", "🟣", "🔴", "🎬", "🎵", "🌙", "⚡"];
const TEMPLATES = ["Twitch LIVE", "TikTok LIVE", "TikTok + Twitch Multistream", "Recording only", "Gaming", "Just Chatting", "Podcast", "Offline content"];

interface Change {
  area: string;
  what: string;
  from: string;
  to: string;
  on_air: boolean;
}

/** The fields the cards and the editor rely on. */
const PROFILE_SHAPE: Shape = {
  id: "text",
  name: "text",
  icon: "text",
  scene: "opt_text",
  transition: "opt_text",
  sources: "list",
  inputs: "list",
  devices: "list",
  launch_group: "opt_text",
  apps: "list",
};

const newProfile = () => ({ name: "", icon: "🎮", scene: null, transition: null, inputs: [], sources: [], devices: [], launch_group: null, apps: [] });

function summary(p: any): string {
  const parts: string[] = [];
  if (p.scene) parts.push("Scene: " + p.scene);
  if (p.inputs?.length) parts.push(`${p.inputs.length} OBS inputs`);
  if (p.devices?.length) parts.push(`${p.devices.length} devices`);
  if (p.apps?.length) parts.push(`${p.apps.length} apps`);
  if (p.launch_group) parts.push("launch group");
  return parts.length ? parts.join(" · ") : "Empty profile";
}

function SwitchDialog({ profile, plan, onClose, onDone }: { profile: any; plan: { changes: Change[]; live: boolean }; onClose: () => void; onDone: () => void }) {
  const live = plan.live && plan.changes.some((c) => c.on_air);
  const apply = async () => {
    onClose();
    const r = await run(invoke<{ log: string }>("profile_apply", { id: profile.id, allowLive: true }), (x) => x.log);
    if (r) onDone();
  };
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" data-testid="switch-dialog">
        <div class="dialog-head">
          <h2>Switch to "{profile.name}"?</h2>
        </div>
        {live && (
          <p class="dialog-body" data-testid="live-warning">
            <b>You're live.</b> Changes marked <b>on air</b> will be seen or heard by viewers.
          </p>
        )}
        {plan.changes.length === 0 ? (
          <p class="dialog-body">Everything already matches this profile. Switching just marks it active.</p>
        ) : (
          <ul class="list plan">
            {plan.changes.map((c, i) => (
              <li key={i} class="list-row" data-testid="plan-row">
                <span class="muted small">{c.area.toUpperCase()}</span>
                <span class="grow">{c.what}</span>
                <span>{c.from}</span>
                <span>→</span>
                <span>{c.to}</span>
                {c.on_air && <span class="chip chip-bad">on air</span>}
              </li>
            ))}
          </ul>
        )}
        <div class="dialog-actions">
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button class={`button ${live ? "danger" : "primary"}`} onClick={apply}>
            {live ? "Switch while live" : "Switch"}
          </button>
        </div>
      </div>
    </div>
  );
}

function Editor({ initial, onClose, onSaved }: { initial: any; onClose: () => void; onSaved: () => void }) {
  const [p, setP] = useState<any>(structuredClone(initial));
  const [apps, setApps] = useState<{ apps: any[]; groups: any[] }>({ apps: [], groups: [] });
  const [devices, setDevices] = useState<any[]>([]);
  const [draft, setDraft] = useState({ scene: "", source: "", visible: true });
  const obs = store().snap.value?.obs ?? {};
  const connected = obs.status === "connected";
  useEffect(() => {
    invoke<any>("apps_list").then((r) => setApps({ apps: r?.apps ?? [], groups: r?.groups ?? [] }), () => {});
    invoke<any>("audio_list").then((r) => setDevices(Array.isArray(r?.devices) ? r.devices : []), () => {});
  }, []);
  const set = (patch: any) => setP({ ...p, ...patch });
  const withOwn = (list: string[], own: string | null) => (own && !list.includes(own) ? [...list, own] : list);

  const inputEntry = (name: string) => (p.inputs ?? []).find((i: any) => i.name === name);
  const setInput = (name: string, patch: any) => {
    const current = inputEntry(name) ?? { name, muted: null, volume_db: null };
    const next = { ...current, ...patch };
    const list = p.inputs ?? [];
    const placed = list.some((i: any) => i.name === name) ? list.map((i: any) => (i.name === name ? next : i)) : [...list, next];
    set({ inputs: next.muted === null && next.volume_db === null ? placed.filter((i: any) => i.name !== name) : placed });
  };
  const { busy: saving, once } = useOnce();
  const save = () =>
    once(async () => {
      const saved = await run(invoke("profile_save", { profile: p }), "Profile saved");
      if (saved) onSaved();
    });
  const remove = async () => {
    if (!(await confirm(`Delete "${p.name}"?`, "", "Delete", true))) return;
    const done = await run(invoke("profile_delete", { id: p.id }));
    if (done) onSaved();
  };

  return (
    <div class="backdrop">
      <div class="dialog wide" role="dialog" aria-modal="true" data-testid="profile-editor">
        <div class="dialog-head">
          <h2>{p.id ? "Edit " + p.name : "New profile"}</h2>
        </div>
        <label>
          Icon
          <span class="chip-row">
            {ICONS.map((icon) => (
              <button key={icon} class={`filter ${p.icon === icon ? "active" : ""}`} onClick={() => set({ icon })}>
                {icon}
              </button>
            ))}
          </span>
        </label>
        <label>
          Name <input value={p.name} placeholder="Just Chatting" onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
        </label>
        <h3>OBS</h3>
        {!connected && <p class="muted small">OBS isn't connected, so scene and input lists are empty. Connect OBS to pick them.</p>}
        <label>
          Scene
          <select value={p.scene ?? ""} onChange={(e) => set({ scene: (e.target as HTMLSelectElement).value || null })}>
            <option value="">Don't change</option>
            {withOwn(connected ? obs.scenes ?? [] : [], p.scene).map((s: string) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label>
          Transition
          <select value={p.transition ?? ""} onChange={(e) => set({ transition: (e.target as HTMLSelectElement).value || null })}>
            <option value="">Don't change</option>
            {withOwn(connected ? obs.transitions ?? [] : [], p.transition).map((s: string) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <h3>OBS audio</h3>
        {(connected ? obs.inputs ?? [] : []).map((input: any) => {
          const entry = inputEntry(input.name);
          const mode = entry?.muted === true ? "muted" : entry?.muted === false ? "on" : "leave";
          return (
            <div class="list-row" key={input.name} data-testid="input-row">
              <span class="grow">{input.name}</span>
              <select
                aria-label={`${input.name} mute`}
                value={mode}
                onChange={(e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  setInput(input.name, { muted: v === "leave" ? null : v === "muted" });
                }}
              >
                <option value="leave">Leave as is</option>
                <option value="on">On</option>
                <option value="muted">Muted</option>
              </select>
              <label>
                <input
                  type="checkbox"
                  checked={typeof entry?.volume_db === "number"}
                  onChange={(e) => setInput(input.name, { volume_db: (e.target as HTMLInputElement).checked ? input.volume_db ?? 0 : null })}
                />
                Volume {typeof entry?.volume_db === "number" && `${entry.volume_db.toFixed(1)} dB`}
              </label>
            </div>
          );
        })}
        <h3>Show or hide sources</h3>
        {(p.sources ?? []).map((s: any, i: number) => (
          <div class="list-row" key={i} data-testid="source-row">
            <span class="grow">
              {s.source} <span class="muted">in {s.scene}</span>
            </span>
            <span class="chip">{s.visible ? "show" : "hide"}</span>
            <button class="button" onClick={() => set({ sources: p.sources.filter((_: any, j: number) => j !== i) })}>
              Remove
            </button>
          </div>
        ))}
        <div class="list-row source-add" data-testid="source-add">
          <select value={draft.scene} onChange={(e) => setDraft({ ...draft, scene: (e.target as HTMLSelectElement).value })}>
            <option value="">Scene…</option>
            {(connected ? obs.scenes ?? [] : []).map((s: string) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
          <input placeholder="Source name" value={draft.source} onInput={(e) => setDraft({ ...draft, source: (e.target as HTMLInputElement).value })} />
          <select value={draft.visible ? "show" : "hide"} onChange={(e) => setDraft({ ...draft, visible: (e.target as HTMLSelectElement).value === "show" })}>
            <option value="show">Show</option>
            <option value="hide">Hide</option>
          </select>
          <button
            class="button"
            disabled={!draft.scene || !draft.source}
            onClick={() => {
              set({ sources: [...(p.sources ?? []), { ...draft }] });
              setDraft({ scene: "", source: "", visible: true });
            }}
          >
            Add
          </button>
        </div>
        <h3>System audio devices</h3>
        {devices.filter((d) => d.state === "active").length === 0 ? (
          <p class="muted small">System audio devices show here once VANTORE can read them.</p>
        ) : (
          devices
            .filter((d) => d.state === "active")
            .map((d) => {
              const included = (p.devices ?? []).some((x: any) => x.id === d.id);
              return (
                <div class="list-row" key={d.id} data-testid="device-row">
                  <label class="include">
                    <input
                      type="checkbox"
                      checked={included}
                      onChange={() =>
                        set({
                          devices: included
                            ? p.devices.filter((x: any) => x.id !== d.id)
                            : [...(p.devices ?? []), { id: d.id, name: d.name, volume: d.volume ?? null, muted: d.muted ?? null }],
                        })
                      }
                    />
                    Include
                  </label>
                  <span class="grow">
                    {d.name} <span class="muted">{d.flow}</span>
                  </span>
                  {typeof d.volume === "number" && `${Math.round(d.volume * 100)}%`}
                  {d.muted && " · muted"}
                </div>
              );
            })
        )}
        <p class="muted small">Saves each device's current level and mute. Change them on the Audio page first, then tick Include.</p>
        <h3>Apps</h3>
        <label>
          Launch group
          <select value={p.launch_group ?? ""} onChange={(e) => set({ launch_group: (e.target as HTMLSelectElement).value || null })}>
            <option value="">None</option>
            {apps.groups.map((g: any) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
        </label>
        {apps.apps.length === 0 ? (
          <p class="muted small">Add apps in the Launcher to open them with this profile.</p>
        ) : (
          <div class="chip-row">
            {apps.apps.map((a: any) => {
              const on = (p.apps ?? []).includes(a.id);
              return (
                <button key={a.id} class={`filter ${on ? "active" : ""}`} onClick={() => set({ apps: on ? p.apps.filter((x: string) => x !== a.id) : [...(p.apps ?? []), a.id] })}>
                  {(on ? "✓ " : "+ ") + a.name}
                </button>
              );
            })}
          </div>
        )}
        <div class="dialog-actions">
          {p.id && (
            <button class="button danger" onClick={remove}>
              Delete
            </button>
          )}
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button class="button primary" disabled={blankName(p.name) || saving} onClick={save}>
            Save profile
          </button>
        </div>
      </div>
    </div>
  );
}

export default function ProfilesPage() {
  const active = store().snap.value?.active_profile ?? null;
  const [data, setData] = useState<{ profiles: any[]; unreadable: UnreadableRow[]; active: string | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<any | null>(null);
  const [switching, setSwitching] = useState<{ profile: any; plan: { changes: Change[]; live: boolean } } | null>(null);
  const load = () =>
    invoke<any>("profiles_list").then(
      (reply) => {
        const { rows, unreadable } = splitRows<any>(reply?.profiles, reply?.unreadable, PROFILE_SHAPE);
        setData({ profiles: rows, unreadable, active: typeof reply?.active === "string" ? reply.active : null });
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    load();
  }, [active]);

  const capture = async (name: string, icon = "🎬") => {
    try {
      setError(null);
      const p = await invoke<any>("profile_capture", { name });
      setEditing({ ...p, icon });
    } catch (e) {
      setError(errorText(e));
    }
  };
  const askSwitch = async (profile: any) => {
    try {
      setError(null);
      const plan = await invoke<any>("profile_plan", { id: profile.id });
      setSwitching({ profile, plan });
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div class="page profiles">
      <PageHeader title="Profiles" subtitle="Save a whole setup and switch to it in one click. ">
        <button class="button" onClick={() => capture("My setup")}>
          Capture current setup
        </button>
        <button class="button primary" onClick={() => setEditing(newProfile())}>
          New profile
        </button>
      </PageHeader>
      {error && (
        <p class="error-text" data-testid="profiles-error">
          {error}
        </p>
      )}
      {data && data.profiles.length === 0 && data.unreadable.length === 0 ? (
        <Card>
          <Empty title="Make your first profile">
            A profile remembers your OBS scene and transition, which sources show, OBS and system audio levels, and the apps to open.
          </Empty>
          <div class="chip-row">
            {TEMPLATES.map((t) => (
              <button key={t} class="filter" onClick={() => capture(t)}>
                {"+ " + t}
              </button>
            ))}
          </div>
        </Card>
      ) : (
        <div class="grid">
          {(data?.profiles ?? []).map((p) => (
            <Card key={p.id} testid="profile-card">
              <div class="list-row">
                <span class="profile-icon">{p.icon || "🎬"}</span>
                <span class="grow">
                  <b>{p.name}</b>
                  <span class="muted small"> {summary(p)}</span>
                </span>
                {p.id === data?.active && <span class="chip chip-ok">Active</span>}
              </div>
              <div class="dialog-actions">
                <button class="button" onClick={() => setEditing(p)}>
                  Edit
                </button>
                <button class="button primary" onClick={() => askSwitch(p)}>
                  Switch to this
                </button>
              </div>
            </Card>
          ))}
          {(data?.unreadable ?? []).map((row, i) => (
            <UnreadableCard key={`u${i}:${row.id}`} kind="profile" row={row} remove="profile_delete" onDeleted={load} />
          ))}
        </div>
      )}
      {switching && <SwitchDialog profile={switching.profile} plan={switching.plan} onClose={() => setSwitching(null)} onDone={load} />}
      {editing && (
        <Editor
          initial={editing}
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
