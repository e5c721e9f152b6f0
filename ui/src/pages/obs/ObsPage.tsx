import { obsLabel, obsTone } from "../../format";
import { useActionErrors } from "../../shell/errors";
import { Chip, PageHeader } from "../../shell/ui";
import { store } from "../../store";
import { ConnectionCard } from "./Connection";
import { MixerCard } from "./Mixer";
import { OutputCard, TransitionCard } from "./Output";
import { ScenesCard, SourcesCard } from "./Scenes";

function SetupSteps({ obs }: { obs: any }) {
  return (
    <section class="card setup" data-testid="obs-setup">
      <h2 class="setup-title">{obsLabel(obs.status)}</h2>
      <p class="muted">{obs.detail}</p>
      <ol class="steps">
        <li>1. Open OBS Studio (version 28 or newer).</li>
        <li>
          2. In OBS: <strong>Tools → WebSocket Server Settings</strong>, tick <strong>Enable WebSocket server</strong>.
        </li>
        <li>
          3. Click <strong>Show Connect Info</strong> and copy the port and password into Connection settings here.
        </li>
      </ol>
    </section>
  );
}

export default function ObsPage() {
  const { snap: snapSig, rate } = store();
  const snap = snapSig.value;
  const errors = useActionErrors();
  if (!snap) return null;
  const obs = snap.obs ?? {};
  const connected = obs.status === "connected";
  const subtitle = connected ? `Connected to OBS WebSocket ${obs.obs_version ?? ""}` : (obs.detail ?? "");
  return (
    <div class="page obs-page">
      <PageHeader title="OBS Studio" subtitle={subtitle}>
        <span class={obs.status === "reconnecting" ? "pulse" : ""} data-testid="obs-status">
          <Chip tone={obsTone(obs.status)} dot>
            {obsLabel(obs.status)}
          </Chip>
        </span>
      </PageHeader>
      <div class="two-col">
        <div class="stack">
          {connected ? (
            <>
              <ScenesCard obs={obs} errors={errors} />
              <SourcesCard scene={obs.current_scene ?? ""} errors={errors} />
              <MixerCard inputs={Array.isArray(obs.inputs) ? obs.inputs : []} errors={errors} />
            </>
          ) : (
            <SetupSteps obs={obs} />
          )}
        </div>
        <div class="stack">
          <ConnectionCard snap={snap} />
          {connected && (
            <>
              <OutputCard obs={obs} kbps={rate.value.kbps} errors={errors} />
              <TransitionCard obs={obs} errors={errors} />
            </>
          )}
        </div>
      </div>
    </div>
  );
}
