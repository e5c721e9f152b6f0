// The mock's profiles: the six profile commands over a list kept in memory,
// planned against the mock OBS the way the program plans them.
import { sampleProfiles } from "./data";
import { blankName } from "../names";
import { putStored, splitStored, storedRows } from "./records";

export interface ProfilesFixture {
  /** Stored profiles to start from; the samples when absent. */
  profiles?: any[];
}

const full = (p: any) => ({
  id: "", icon: "", scene: null, transition: null, sources: [], inputs: [], devices: [], launch_group: null, apps: [], sort: 0, ...p,
});

export function createProfilesMock(fixture: ProfilesFixture, obs: Record<string, any>, setActive: (id: string) => void, getActive: () => string | null) {
  let stored = storedRows(fixture.profiles ?? sampleProfiles());
  const read = () => splitStored("profile", stored, full);
  let next = 1;
  const find = (id: string) => {
    const row = stored.find((x) => x.key === id);
    if (!row) throw "That profile doesn't exist.";
    const p = read().records.find((x) => x.id === id);
    if (!p) throw read().unreadable.find((x) => x.id === id)!.problem;
    return p;
  };
  const connected = () => obs.status === "connected";

  function plan(p: any) {
    const changes: any[] = [];
    if (connected() && p.scene && p.scene !== obs.current_scene) changes.push({ area: "obs", what: "Scene", from: obs.current_scene, to: p.scene, on_air: true });
    if (connected() && p.transition && p.transition !== obs.transition)
      changes.push({ area: "obs", what: "Transition", from: obs.transition, to: p.transition, on_air: false });
    for (const s of p.sources) changes.push({ area: "obs", what: `${s.source} in ${s.scene}`, from: "-", to: s.visible ? "shown" : "hidden", on_air: true });
    for (const i of p.inputs) {
      const input = (obs.inputs ?? []).find((x: any) => x.name === i.name);
      if (!input) continue;
      if (i.muted !== null && i.muted !== undefined && (input.muted === true) !== i.muted)
        changes.push({ area: "obs", what: `${i.name} (OBS)`, from: input.muted ? "muted" : "on", to: i.muted ? "muted" : "on", on_air: true });
      if (typeof i.volume_db === "number" && Math.abs((input.volume_db ?? 0) - i.volume_db) > 0.5)
        changes.push({ area: "obs", what: `${i.name} volume (OBS)`, from: `${(input.volume_db ?? 0).toFixed(1)} dB`, to: `${i.volume_db.toFixed(1)} dB`, on_air: true });
    }
    if (p.launch_group) changes.push({ area: "apps", what: "Launch group", from: "-", to: p.launch_group, on_air: false });
    return changes;
  }

  const handlers: Record<string, (args: any) => unknown> = {
    profiles_list: () => {
      const { records, unreadable } = read();
      return { profiles: records, unreadable, active: getActive() };
    },
    profile_save: ({ profile }) => {
      if (!profile || typeof profile !== "object" || typeof profile.name !== "string") throw "Invalid profile: missing field `name` in a Profile";
      if (blankName(profile.name)) throw "Name the profile.";
      const saved = full({ ...profile });
      if (!/^[A-Za-z0-9_]{1,39}$/.test(saved.id)) saved.id = `prof_${(next++).toString(16).padStart(12, "0")}`;
      stored = putStored(stored, saved.id, saved);
      return saved;
    },
    profile_delete: ({ id }) => {
      stored = stored.filter((x) => x.key !== id);
      return { ok: true };
    },
    profile_plan: ({ id }) => ({ changes: plan(find(id)), live: obs.streaming === true || obs.recording === true }),
    profile_apply: ({ id, allowLive }) => {
      const p = find(id);
      const onAir = plan(p).filter((c) => c.on_air).length;
      if (!allowLive && (obs.streaming || obs.recording) && onAir > 0)
        throw `You're live. Applying "${p.name}" would change ${onAir} thing(s) viewers can see or hear. Confirm to go ahead.`;
      const lines: string[] = [];
      if (!connected() && (p.scene || p.transition || p.sources.length || p.inputs.length)) lines.push("⚠ OBS isn't connected, so OBS settings were skipped");
      if (connected()) {
        if (p.transition) {
          obs.transition = p.transition;
          lines.push(`Transition → ${p.transition}`);
        }
        if (p.scene && p.scene !== obs.current_scene) {
          obs.current_scene = p.scene;
          lines.push(`Scene → ${p.scene}`);
        }
      }
      setActive(id);
      return { log: `${p.name}: ${lines.join(" · ")}` };
    },
    profile_capture: ({ name }) => ({
      name,
      scene: connected() ? obs.current_scene : null,
      transition: connected() ? obs.transition : null,
      inputs: (obs.inputs ?? []).map((i: any) => ({ name: i.name ?? null, muted: i.muted ?? null, volume_db: i.volume_db ?? null })),
      devices: [],
      sources: [],
      apps: [],
      launch_group: null,
    }),
  };
  return { handlers };
}
