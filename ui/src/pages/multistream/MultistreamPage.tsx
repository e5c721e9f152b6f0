// The relay's destinations. Edits stay on the page until saved; every answer
// of the back end replaces the page's copy, and a refusal keeps every edit.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { useActionErrors } from "../../shell/errors";
import { useCoreEvents, useOnce } from "../../shell/hooks";
import { PageHeader } from "../../shell/ui";
import { store } from "../../store";
import { DestinationCard } from "./DestinationCard";
import { addDestination, addStarterSet, liveCount, platform, refusalTarget, type Destination, type MultistreamState, type RelayStatus } from "./logic";
import { PlatformsHead, RelayCard, UploadCard } from "./RelayCards";
import { splitRows, UnreadableCard, type Shape } from "../../shell/unreadable";

/** The fields a destination card relies on. */
const DESTINATION_SHAPE: Shape = { id: "text", platform: "text", name: "text", server: "text", enabled: "flag", vertical: "flag", crop: "text", bitrate: "number" };

interface Refusal {
  text: string;
  /** Which control sent the save: the sentence goes there unless a destination is named. */
  origin: "save" | "switch";
  target: { id: string; field: "server" | "key" } | null;
}

function signInText(label: string, filled: MultistreamState["filled"]): string {
  if (filled?.via === "Fennorack") return `${label} connected with your Fennorack login`;
  return `${label} connected${filled?.login ? ` as ${filled.login}` : ""}`;
}

const signInFailure = (err: unknown) => {
  const text = typeof err === "string" ? err : (err as { message?: unknown })?.message;
  throw typeof text === "string" && text ? text : "Sign-in failed";
};

export default function MultistreamPage() {
  const snap = store().snap.value;
  const [state, setState] = useState<MultistreamState | null>(null);
  const [list, setList] = useState<Destination[]>([]);
  const [enabled, setEnabled] = useState(false);
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [changed, setChanged] = useState(false);
  const [status, setStatus] = useState<RelayStatus | null>(null);
  const [signingIn, setSigningIn] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const errors = useActionErrors();

  const accept = (reply: MultistreamState) => {
    const { rows, unreadable } = splitRows<Destination>(reply?.config?.destinations, reply?.unreadable, DESTINATION_SHAPE);
    const next = { ...reply, config: { ...reply?.config, destinations: rows }, unreadable };
    setState(next);
    setList(rows);
    setEnabled(next.config?.enabled === true);
    setStatus(next.status ?? null);
    setKeys({});
    setChanged(false);
  };
  useEffect(() => {
    invoke<MultistreamState>("multistream_get").then(accept, () => {});
  }, []);
  useCoreEvents((e) => {
    if (e.kind === "multistream.status" && e.data && typeof e.data === "object") setStatus(e.data);
  });

  const edit = (next: Destination[]) => {
    setList(next);
    setChanged(true);
  };

  const { busy: saving, once } = useOnce();
  /** Saves the switch, the list and the typed keys; true when the back end took them, false when
   * it refused or another save is still out. */
  const save = async (on: boolean, origin: Refusal["origin"], success?: string): Promise<boolean> => {
    const took = await once(async () => {
      const outcome = await errors.act(origin, invoke<MultistreamState>("multistream_save", { config: { enabled: on, destinations: list }, keys }), success);
      if (!outcome.ok) {
        setRefusal({ text: outcome.error, origin, target: refusalTarget(outcome.error, list, keys) });
        return false;
      }
      setRefusal(null);
      accept(outcome.value);
      return true;
    });
    return took === true;
  };
  const saveText = (on: boolean) => (on ? "Saved. Go live in OBS and VANTORE sends it everywhere." : "Multistreaming is off");

  const signIn = async (dest: Destination) => {
    setSigningIn(dest.id);
    try {
      if (changed && !(await save(enabled, "save"))) return;
      const label = platform(dest.platform).label;
      const outcome = await errors.act(`login:${dest.id}`, invoke<MultistreamState>("multistream_login", { id: dest.id }).catch(signInFailure), (r) =>
        signInText(label, r?.filled),
      );
      if (outcome.ok) accept(outcome.value);
    } finally {
      setSigningIn(null);
    }
  };

  if (!state) return <div class="page-status">Loading…</div>;
  const live = status?.ingest === "receiving";
  const keysSaved = state.keys_saved ?? {};
  const savedById = new Map(state.config.destinations.map((d) => [d.id, d]));
  const unreadable = splitRows(null, state.unreadable, {}).unreadable;
  const headerChip = live ? (
    <span class="chip chip-live" data-testid="multi-chip">
      <span class="chip-dot pulse" />
      Live on {liveCount(status)} platforms
    </span>
  ) : (
    <span class={`chip ${enabled ? "chip-ok" : "chip-idle"}`} data-testid="multi-chip">
      {enabled ? "Ready" : "Off"}
    </span>
  );

  return (
    <div class="page multistream-page">
      <PageHeader title="Multistream" subtitle="Stream once from OBS. VANTORE sends it to every platform you turn on, from your own PC, free.">
        {headerChip}
      </PageHeader>
      {live && (
        <div class="banner live-banner" data-testid="live-banner">
          You're live. Stop streaming in OBS to change platforms.
        </div>
      )}
      <div class="two-col">
        <section class="card" data-testid="platforms">
          <PlatformsHead
            list={list}
            locked={live}
            onAdd={(id) => edit(addDestination(list, id, state.defaults ?? {}))}
            onStarter={() => edit(addStarterSet(list, state.defaults ?? {}))}
          />
          <ul class="dests">
            {list.map((dest, i) => (
              <DestinationCard
                key={dest.id}
                dest={dest}
                entry={status?.destinations?.[dest.id]}
                fallbackState={savedById.has(dest.id) && (!dest.enabled || !state.config.enabled) ? "off" : ""}
                keySaved={keysSaved[dest.id] === true}
                typedKey={keys[dest.id] ?? ""}
                wasVertical={savedById.get(dest.id)?.vertical === true}
                locked={live}
                signingIn={signingIn}
                refusal={refusal?.target?.id === dest.id ? { field: refusal.target.field, text: refusal.text } : null}
                loginError={errors.errors[`login:${dest.id}`]}
                onChange={(next) => edit(list.map((d, j) => (j === i ? next : d)))}
                onKey={(text) => {
                  setKeys({ ...keys, [dest.id]: text });
                  setChanged(true);
                }}
                onRemove={() => edit(list.filter((_, j) => j !== i))}
                onSignIn={() => signIn(dest)}
              />
            ))}
          </ul>
          {unreadable.map((row, i) => (
            <UnreadableCard
              key={`u${i}:${row.id}`}
              kind="destination"
              row={row}
              remove="multistream_forget"
              onDeleted={(reply: any) => setState({ ...state, unreadable: splitRows(null, reply?.unreadable, {}).unreadable })}
            />
          ))}
          <div class="save-row">
            <button class="button primary" disabled={!changed || live || saving} onClick={() => save(enabled, "save", saveText(enabled))}>
              Save
            </button>
            {changed && <span class="muted small">Unsaved changes</span>}
          </div>
          {refusal?.origin === "save" && refusal.target === null && (
            <p class="field-error" role="alert" data-testid="error-save">
              {refusal.text}
            </p>
          )}
        </section>
        <div class="stack">
          <RelayCard
            state={state}
            enabled={enabled}
            list={list}
            status={status}
            live={live}
            saving={saving}
            obsConnected={snap?.obs?.status === "connected"}
            obsStreaming={snap?.obs?.streaming === true}
            switchError={refusal?.origin === "switch" && refusal.target === null ? refusal.text : null}
            setupError={errors.errors.setup}
            onSwitch={(on) => save(on, "switch", saveText(on))}
            onSetup={() => errors.act("setup", invoke("multistream_setup_obs"), "OBS now streams to VANTORE. Press Start Streaming in OBS to go live everywhere.")}
          />
          <UploadCard status={status} live={live} />
        </div>
      </div>
    </div>
  );
}
