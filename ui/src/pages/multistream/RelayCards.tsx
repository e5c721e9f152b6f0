// The cards around the destination list: adding platforms, the relay switch
// with the way to point OBS at it, and what the upload has to carry.
import { FieldError } from "../../shell/errors";
import { Icon } from "../../shell/icons";
import { run } from "../../shell/run";
import { Card, Switch } from "../../shell/ui";
import { canAddPlatform, encoderPhrase, MAX_DESTINATIONS, PLATFORMS, TIKTOK_SOON_HINT, uploadMbps, type Destination, type MultistreamState, type RelayStatus } from "./logic";

export function PlatformsHead({ list, locked, onAdd, onStarter }: { list: Destination[]; locked: boolean; onAdd: (id: string) => void; onStarter: () => void }) {
  const full = list.length >= MAX_DESTINATIONS;
  return (
    <>
      <div class="card-head">
        <h2>Platforms</h2>
      </div>
      {list.length === 0 && (
        <div class="starter">
          <button class="button primary" disabled={locked || full} onClick={onStarter}>
            Twitch, YouTube + Kick
          </button>
          <p class="muted">Add the platforms you want to go live on. Each one connects with a login.</p>
        </div>
      )}
      <div class="add-row" data-testid="add-buttons">
        {PLATFORMS.map((p) =>
          canAddPlatform(p.id) ? (
            <button key={p.id} class="button small add" disabled={locked || full} onClick={() => onAdd(p.id)}>
              <Icon name="plus" size={14} />
              {p.label}
            </button>
          ) : (
            <span key={p.id} class="add-soon" title={TIKTOK_SOON_HINT}>
              {p.label}
              <span class="chip chip-info">Coming soon</span>
            </span>
          ),
        )}
      </div>
      <p class="muted small note-soon">
        <strong>TikTok is coming soon.</strong> Until then, go live on TikTok with TikTok LIVE Studio while VANTORE handles the rest. Fennorack still reads your TikTok chat and
        Tessaride still speaks it.
      </p>
    </>
  );
}

function CopyField({ label, value }: { label: string; value: string }) {
  const copy = () =>
    run(
      (async () => {
        if (!navigator.clipboard) throw new Error("The clipboard isn't available here.");
        await navigator.clipboard.writeText(value);
      })(),
      "Copied",
    );
  return (
    <label class="form-field">
      <span class="field-label">{label}</span>
      <span class="copy-field">
        <input class="input mono grow" readOnly value={value} />
        <button class="icon-button" aria-label={`Copy ${label}`} title="Copy" onClick={copy}>
          <Icon name="copy" />
        </button>
      </span>
    </label>
  );
}

interface RelayCardProps {
  state: MultistreamState;
  enabled: boolean;
  list: Destination[];
  status: RelayStatus | null;
  live: boolean;
  obsConnected: boolean;
  obsStreaming: boolean;
  switchError: string | null;
  setupError?: string;
  onSwitch: (on: boolean) => void;
  /** A save is out: the switch waits for its answer. */
  saving: boolean;
  onSetup: () => void;
}

export function RelayCard(props: RelayCardProps) {
  const { enabled, status } = props;
  const on = props.list.filter((d) => d.enabled).length;
  return (
    <Card title="Multistreaming" testid="relay-card" actions={<Switch checked={enabled} label="Multistreaming" disabled={props.live || props.saving} onChange={props.onSwitch} />}>
      <p>{enabled ? `VANTORE is listening for OBS. ${on} platform${on === 1 ? "" : "s"} on.` : "Turn this on, then point OBS at VANTORE (one click below)."}</p>
      <FieldError text={props.switchError} testid="error-switch" />
      {status?.ingest === "error" && (
        <p class="field-error" data-testid="ingest-error">
          {status.detail}
        </p>
      )}
      <div class="row setup-row">
        <button class="button" disabled={!props.obsConnected || props.obsStreaming || props.live} onClick={props.onSetup}>
          Set up OBS for me
        </button>
      </div>
      <FieldError text={props.setupError} testid="error-setup" />
      {!props.obsConnected && <p class="muted small">Connect VANTORE to OBS first (OBS page), or enter these in OBS → Settings → Stream → Service: Custom:</p>}
      <CopyField label="OBS server" value={props.state.obs_server ?? ""} />
      <CopyField label="OBS stream key" value={props.state.obs_key ?? ""} />
    </Card>
  );
}

export function UploadCard({ status, live }: { status: RelayStatus | null; live: boolean }) {
  return (
    <Card title="Your upload" testid="upload-card">
      {live && (
        <p class="upload-now">
          <span class="figure-value">{uploadMbps(status)} Mbps</span> going out right now
        </p>
      )}
      <div class="advice">
        <p>
          Your stream is uploaded once per platform. At 6 Mbps in OBS, 3 platforms need about <strong>20–25 Mbps upload</strong>. If a platform shows{" "}
          <strong>Falling behind</strong>, lower OBS's bitrate or turn one platform off.
        </p>
        <p>
          Video is copied, not re-encoded, so extra platforms cost no CPU or GPU. Only a vertical 9:16 picture, if you turn one on, is re-encoded
          {encoderPhrase(status?.encoder)}.
        </p>
        <p>
          <strong>Twitch 1440p:</strong> Twitch only accepts 1440p through its Enhanced Broadcasting, sent straight from OBS to Twitch. Through VANTORE, Twitch gets up
          to 1080p60, Twitch's normal limit.
        </p>
      </div>
    </Card>
  );
}
