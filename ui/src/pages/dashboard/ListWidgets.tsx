// Widgets with lists of their own: launcher apps, profiles and the newest
// notifications.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { fmtAge, isImageDataUrl, nameHue } from "../../format";
import { useCoreEvents } from "../../shell/hooks";
import { run } from "../../shell/run";
import { Card, Empty, LinkButton } from "../../shell/ui";
import { splitRows } from "../../shell/unreadable";
import { store } from "../../store";

const APPS_EVERY_MS = 8000;

export function AppIcon({ name, icon }: { name: string; icon?: unknown }) {
  if (isImageDataUrl(icon)) return <img class="app-icon" src={icon} alt="" />;
  const h = nameHue(name);
  const style = { background: `linear-gradient(135deg, hsl(${h}, 70%, 55%), hsl(${(h + 50) % 360}, 70%, 40%))` };
  return (
    <span class="app-icon letter" style={style}>
      {(name.charAt(0) || "?").toUpperCase()}
    </span>
  );
}

/** The back end's answer for an area that is still to come. */
export function notBuiltYet(err: unknown): boolean {
  return errorText(err).includes("isn't built yet");
}

export function AppsWidget({ go }: { go: (r: string) => void }) {
  const [state, setState] = useState<any>(null);
  const [built, setBuilt] = useState(true);
  const load = () =>
    invoke("apps_list").then(setState, (err) => {
      if (!notBuiltYet(err)) return;
      setState({ apps: [] });
      setBuilt(false);
    });
  useEffect(() => {
    load();
  }, []);
  // Running states change on their own; with no launcher, or a list with no
  // apps in it, there is nothing to reload (apps are added on the Launcher
  // page, and coming back here asks again). A failed load is tried again.
  const reloads = built && (state === null || (Array.isArray(state?.apps) && state.apps.length > 0));
  useEffect(() => {
    if (!reloads) return;
    const timer = setInterval(load, APPS_EVERY_MS);
    return () => clearInterval(timer);
  }, [reloads]);
  const apps: any[] = Array.isArray(state?.apps) ? state.apps.slice(0, 8) : [];
  const launch = async (app: any) => {
    // The reply holds the new process's id; the running dots come from the list.
    await run(invoke("app_launch", { id: app.id }), `Opening ${app.name}`);
    load();
  };
  return (
    <Card title="Quick launch" actions={<LinkButton onClick={() => go("apps")}>Manage →</LinkButton>}>
      {state && apps.length === 0 ? (
        <Empty title="No apps yet">
          Add OBS, Discord, Spotify and the rest in the <LinkButton onClick={() => go("apps")}>Launcher</LinkButton>.
        </Empty>
      ) : (
        <div class="app-grid">
          {apps.map((app) => {
            const running = state?.running?.[app.id]?.running === true;
            return (
              <button key={app.id} class="app-button" title={running ? `${app.name} is running` : `Open ${app.name}`} onClick={() => launch(app)}>
                <span class="app-icon-wrap">
                  <AppIcon name={String(app.name ?? "")} icon={app.icon} />
                  {running && <span class="running-dot" />}
                </span>
                <span class="app-name">{app.name}</span>
              </button>
            );
          })}
        </div>
      )}
    </Card>
  );
}

export function ProfilesWidget({ go }: { go: (r: string) => void }) {
  const active = store().pick("active_profile").value ?? null;
  const [profiles, setProfiles] = useState<any[] | null>(null);
  useEffect(() => {
    invoke("profiles_list").then(
      // Rows the Profiles page shows as unreadable are left out here.
      (r) => setProfiles(splitRows<any>(r?.profiles, [], { id: "text", name: "text", icon: "text" }).rows),
      (err) => {
        if (notBuiltYet(err)) setProfiles([]);
      },
    );
  }, [active]);
  return (
    <Card title="Profiles" actions={<LinkButton onClick={() => go("profiles")}>Manage →</LinkButton>}>
      {profiles && profiles.length === 0 ? (
        <Empty title="No profiles yet">
          Save your setup for Twitch, TikTok, podcasts and more in <LinkButton onClick={() => go("profiles")}>Profiles</LinkButton>.
        </Empty>
      ) : (
        <ul class="list">
          {(profiles ?? []).slice(0, 6).map((p) => (
            <li key={p.id}>
              <button class="list-row" onClick={() => go("profiles")}>
                <span class="profile-icon">{p.icon || "🎬"}</span>
                <span class="grow">{p.name}</span>
                {p.id === active && <span class="chip chip-ok">active</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

const PRIORITY_DOT: Record<string, string> = { high: "bad", normal: "accent", low: "idle" };

export function EventsWidget({ go }: { go: (r: string) => void }) {
  const [items, setItems] = useState<any[] | null>(null);
  const load = () => invoke("notifications_list").then((r) => setItems(Array.isArray(r?.items) ? r.items : []), () => {});
  useEffect(() => {
    load();
  }, []);
  useCoreEvents((e) => {
    if (e.kind === "notification") load();
  });
  return (
    <Card title="Recent events" actions={<LinkButton onClick={() => go("notify")}>All →</LinkButton>}>
      {items && items.length === 0 ? (
        <p class="muted small">Nothing yet. Stream starts, device changes and clips show up here.</p>
      ) : (
        <ul class="list events">
          {(items ?? []).slice(0, 7).map((n) => (
            <li key={n.id} class="event-row">
              <span class={`status-dot dot-${PRIORITY_DOT[n.priority] ?? "accent"}`} />
              <div class="grow">
                <div class={`event-title ${n.read ? "read" : ""}`}>{n.title}</div>
                {n.body && <div class="event-body">{n.body}</div>}
              </div>
              <span class="age">{fmtAge(n.at)}</span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
