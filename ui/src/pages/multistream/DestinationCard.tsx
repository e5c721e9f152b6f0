// One platform in the list: its switch, name, live state, sign-in and key.
// A saved key never comes back to the page; the field only says it is saved.
import { FieldError } from "../../shell/errors";
import { Switch } from "../../shell/ui";
import { BITRATES, mbpsLabel, platform, stateChip, TIKTOK_DIRECT, TIKTOK_SOON_HINT, type Destination, type DestinationStatus } from "./logic";

export interface DestinationProps {
  dest: Destination;
  entry: DestinationStatus | undefined;
  /** The chip's state when the relay has said nothing about this one. */
  fallbackState: string;
  keySaved: boolean;
  typedKey: string;
  /** Vertical when the list was loaded: its switch stays even after turning it off. */
  wasVertical: boolean;
  locked: boolean;
  signingIn: string | null;
  refusal: { field: "server" | "key"; text: string } | null;
  loginError?: string;
  onChange(next: Destination): void;
  onKey(text: string): void;
  onRemove(): void;
  onSignIn(): void;
}

function StateLine({ entry, live }: { entry: DestinationStatus | undefined; live: boolean }) {
  const parts: string[] = [];
  if (entry?.detail) parts.push(entry.detail);
  if (live && entry?.state === "live" && typeof entry.kbps === "number") parts.push(`${Math.round(entry.kbps)} kbps`);
  const restarts = entry?.restarts ?? 0;
  if (restarts > 0) parts.push(`${restarts} ${restarts === 1 ? "reconnect" : "reconnects"}`);
  if (parts.length === 0) return null;
  return (
    <p class="dest-detail muted small" data-testid="dest-detail">
      {parts.join(" · ")}
    </p>
  );
}

function SignIn({ dest, keySaved, signingIn, locked, onSignIn, error }: Pick<DestinationProps, "dest" | "keySaved" | "signingIn" | "locked" | "onSignIn"> & { error?: string }) {
  const p = platform(dest.platform);
  const waiting = signingIn === dest.id;
  const hint = keySaved
    ? "Connected. The stream key is saved securely."
    : dest.platform === "youtube"
      ? "Uses your Fennorack login, or opens Google sign-in in your browser once."
      : "Uses your Fennorack login, or a quick sign-in here once.";
  return (
    <div class="sign-in">
      <button class={`button ${keySaved ? "" : "primary"}`} disabled={locked || signingIn !== null} onClick={onSignIn}>
        {waiting ? "Waiting for you to sign in…" : keySaved ? `Log in to ${p.label} again` : `Log in with ${p.label}`}
      </button>
      <span class={`hint ${keySaved ? "ok" : ""}`}>{hint}</span>
      <FieldError text={error} testid="error-login" />
    </div>
  );
}

function VerticalOptions({ dest, locked, onChange }: Pick<DestinationProps, "dest" | "locked" | "onChange">) {
  return (
    <div class="vertical">
      <div class="setting">
        <span>Vertical 9:16 (for phones)</span>
        <Switch checked={dest.vertical} label={`Vertical 9:16 for ${dest.name}`} disabled={locked} onChange={(on) => onChange({ ...dest, vertical: on })} />
      </div>
      {dest.vertical && (
        <div class="row vertical-options">
          <span class="muted">Keep the</span>
          <div class="segmented" role="radiogroup" aria-label="Part of the picture">
            {(
              [
                ["left", "Left"],
                ["center", "Middle"],
                ["right", "Right"],
              ] as const
            ).map(([value, label]) => (
              <button key={value} role="radio" aria-checked={dest.crop === value} class={dest.crop === value ? "active" : ""} disabled={locked} onClick={() => onChange({ ...dest, crop: value })}>
                {label}
              </button>
            ))}
          </div>
          <span class="muted">of the picture</span>
          <select class="input bitrate" aria-label="Bit rate" disabled={locked} value={dest.bitrate} onChange={(e) => onChange({ ...dest, bitrate: Number(e.currentTarget.value) })}>
            {(BITRATES.includes(dest.bitrate) ? BITRATES : [...BITRATES, dest.bitrate].sort((a, b) => a - b)).map((kbps) => (
              <option key={kbps} value={kbps}>
                {mbpsLabel(kbps)}
              </option>
            ))}
          </select>
        </div>
      )}
    </div>
  );
}

export function DestinationCard(props: DestinationProps) {
  const { dest, entry, keySaved, typedKey, locked, refusal, onChange } = props;
  const p = platform(dest.platform);
  const chip = stateChip(entry, props.fallbackState);
  const soon = dest.platform === "tiktok" && !TIKTOK_DIRECT;
  return (
    <li class={`dest ${dest.enabled ? "" : "disabled"}`} data-dest={dest.id} data-platform={dest.platform}>
      <div class="dest-head">
        <Switch checked={dest.enabled} label={`Send to ${dest.name || p.label}`} disabled={locked} onChange={(on) => onChange({ ...dest, enabled: on })} />
        <span class={`platform-badge pf-${dest.platform}`}>{p.label}</span>
        <input class="input dest-name grow" aria-label="Name" value={dest.name} disabled={locked} onInput={(e) => onChange({ ...dest, name: e.currentTarget.value })} />
        {soon && <span class="chip chip-info">Coming soon</span>}
        {chip && (
          <span class={`chip chip-${chip.tone}`} data-testid="dest-state">
            {chip.tone === "live" && <span class="chip-dot pulse" />}
            {chip.label}
          </span>
        )}
        <button class="button small ghost" disabled={locked} onClick={props.onRemove}>
          Remove
        </button>
      </div>
      <StateLine entry={entry} live={entry?.state === "live"} />
      {soon && <p class="hint">{TIKTOK_SOON_HINT}</p>}
      {p.signIn && <SignIn dest={dest} keySaved={keySaved} signingIn={props.signingIn} locked={locked} onSignIn={props.onSignIn} error={props.loginError} />}
      <details class="paste" open={!p.signIn || refusal !== null}>
        <summary>Or paste a stream key</summary>
        <div class="paste-fields">
          {p.server && (
            <label class="form-field">
              <span class="field-label">Server URL</span>
              <input
                class={`input mono ${refusal?.field === "server" ? "invalid" : ""}`}
                placeholder="rtmps://…"
                spellcheck={false}
                value={dest.server}
                disabled={locked}
                onInput={(e) => onChange({ ...dest, server: e.currentTarget.value })}
              />
            </label>
          )}
          {refusal?.field === "server" && <FieldError text={refusal.text} testid="error-server" />}
          <label class="form-field">
            <span class="field-label">Stream key</span>
            <input
              class={`input mono ${refusal?.field === "key" ? "invalid" : ""}`}
              type="password"
              autocomplete="off"
              placeholder={keySaved ? "Saved securely · type to replace" : "Paste your stream key"}
              value={typedKey}
              disabled={locked}
              onInput={(e) => props.onKey(e.currentTarget.value)}
            />
            <span class="hint">{p.hint}</span>
          </label>
          {refusal?.field === "key" && <FieldError text={refusal.text} testid="error-key" />}
        </div>
      </details>
      {(dest.platform === "tiktok" || dest.platform === "custom" || props.wasVertical || dest.vertical) && <VerticalOptions dest={dest} locked={locked} onChange={onChange} />}
    </li>
  );
}
