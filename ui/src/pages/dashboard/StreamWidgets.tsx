// The two widgets about OBS itself: what the stream is doing and the buttons
// that change it.
import { invoke, obsRequest } from "../../bridge";
import { fmtDuration, fmtKbps, MISSING, num, obsLabel, obsTone, streamHealth } from "../../format";
import { confirm } from "../../shell/confirm";
import { run } from "../../shell/run";
import { Card, Chip, Figure, LiveText } from "../../shell/ui";
import { store } from "../../store";

const linkConnected = (links: unknown, app: string) =>
  Array.isArray(links) && links.some((l: any) => l?.app === app && l?.state === "connected");

function Platforms({ links }: { links: unknown }) {
  const apps = (Array.isArray(links) ? links : []).filter((l: any) => l?.state === "connected");
  if (apps.length === 0) return <p class="muted small">Connect Fennorack to see Twitch, YouTube and Kick status.</p>;
  const chips: { key: string; ok: boolean }[] = [];
  for (const app of apps) {
    const connections = app?.status?.chat?.connections;
    if (connections && typeof connections === "object") {
      for (const [platform, entry] of Object.entries<any>(connections)) chips.push({ key: platform, ok: entry?.state === "connected" });
    }
  }
  return (
    <div class="chip-row">
      {chips.map((c) => (
        <Chip key={c.key} tone={c.ok ? "ok" : "warn"} dot>
          {c.key}
        </Chip>
      ))}
    </div>
  );
}

export function StreamWidget({ go }: { go: (r: string) => void }) {
  const { pick, rate } = store();
  const obs = pick("obs").value ?? {};
  const stats = obs.stream_stats ?? {};
  const perf = obs.stats ?? {};
  const connected = obs.status === "connected";
  const kbps = rate.value.kbps;
  return (
    <Card title="Stream" actions={<Chip tone={obsTone(obs.status)} dot>OBS {obsLabel(obs.status).toLowerCase()}</Chip>}>
      {!connected ? (
        <div class="stack">
          <p class="muted">{obs.detail}</p>
          <div class="row">
            <button class="button primary" onClick={() => go("obs")}>
              Set up OBS
            </button>
            <button class="button" onClick={() => run(invoke("obs_reconnect"))}>
              Retry
            </button>
          </div>
        </div>
      ) : (
        <div class="stream-state">
          <div>
            <div class={`stream-big ${obs.streaming ? "is-live" : ""}`}>{obs.streaming ? "Live" : "Offline"}</div>
            {obs.recording && <div class="rec-line">● Recording</div>}
            <div class="muted">Scene: {obs.current_scene || "–"}</div>
          </div>
          {obs.streaming && (
            <div class="uptime">
              <span class="figure-value">
                <LiveText text={fmtDuration(stats.outputDuration)} />
              </span>
              <span class="figure-caption">uptime</span>
            </div>
          )}
        </div>
      )}
      <div class="figures">
        <Figure label="Bitrate" value={obs.streaming ? fmtKbps(kbps) : MISSING} />
        <Figure
          label="Health"
          value={obs.streaming ? streamHealth(stats) : "–"}
          caption={obs.streaming ? `${num(stats.outputSkippedFrames) ?? 0} dropped frames` : undefined}
        />
        <Figure
          label="OBS"
          value={num(perf.activeFps) === null ? "–" : `${perf.activeFps.toFixed(0)} fps`}
          caption={`${num(perf.cpuUsage) === null ? "–" : perf.cpuUsage.toFixed(1)}% CPU · ${num(perf.renderSkippedFrames) ?? "–"} lagged`}
        />
      </div>
      <div class="subhead">Platforms</div>
      <Platforms links={pick("links").value} />
    </Card>
  );
}

function inputByName(obs: any, name: unknown) {
  if (typeof name !== "string" || !name) return null;
  return (Array.isArray(obs.inputs) ? obs.inputs : []).find((i: any) => i?.name === name) ?? null;
}

function MuteButton({ obs, special, label, enabled }: { obs: any; special: string; label: string; enabled: boolean }) {
  const input = inputByName(obs, obs.special?.[special]);
  return (
    <button
      class={`button ${input?.muted ? "muted-input" : ""}`}
      disabled={!enabled || !input}
      title={input ? undefined : `No ${label.toLowerCase()} set in OBS`}
      onClick={() => run(obsRequest("ToggleInputMute", { inputName: input.name }))}
    >
      {input?.muted ? `${label} muted` : label}
    </button>
  );
}

async function toggleStream(obs: any) {
  if (obs.streaming) {
    if (await confirm("Stop streaming?", "Your stream ends for everyone watching.", "Stop stream", true)) {
      await run(obsRequest("StopStream"), "Stopping stream…");
    }
  } else if (await confirm("Go live?", `OBS starts streaming the "${obs.current_scene ?? ""}" scene.`, "Start streaming")) {
    await run(obsRequest("StartStream"), "Starting stream…");
  }
}

async function toggleRecord(obs: any) {
  if (!obs.recording) {
    await run(obsRequest("StartRecord"), "Recording started");
  } else if (await confirm("Stop recording?", "OBS finishes and saves the recording file.", "Stop recording", true)) {
    await run(obsRequest("StopRecord"), "Recording saved");
  }
}

export function clipIt() {
  return run(invoke<{ message?: string }>("link_clip", {}), (reply) => reply?.message ?? "Clip saved");
}

export function ControlsWidget() {
  const { pick } = store();
  const obs = pick("obs").value ?? {};
  const on = obs.status === "connected";
  const scenes: string[] = Array.isArray(obs.scenes) ? obs.scenes : [];
  const fennorack = linkConnected(pick("links").value, "fennorack");
  return (
    <Card title="Quick controls" class="span-2" actions={!on && <span class="muted small">Connect OBS to use these</span>}>
      <div class="control-row">
        <button class={`button ${obs.streaming ? "danger" : "primary"}`} disabled={!on} onClick={() => toggleStream(obs)}>
          {obs.streaming ? "Stop stream" : "Start stream"}
        </button>
        <button class={`button ${obs.recording ? "danger" : ""}`} disabled={!on} onClick={() => toggleRecord(obs)}>
          {obs.recording ? "Stop recording" : "Record"}
        </button>
        {obs.recording && (
          <button
            class="button"
            disabled={!on}
            onClick={() => run(obsRequest("ToggleRecordPause"), obs.record_paused ? "Recording resumed" : "Recording paused")}
          >
            {obs.record_paused ? "Resume rec" : "Pause rec"}
          </button>
        )}
        <button class="button" disabled={!on || !fennorack} title={fennorack ? undefined : "Needs Fennorack running"} onClick={clipIt}>
          Clip it
        </button>
        <MuteButton obs={obs} special="mic1" label="Mic" enabled={on} />
        <MuteButton obs={obs} special="desktop1" label="Desktop audio" enabled={on} />
      </div>
      <div class="subhead">{obs.studio_mode ? "Scenes (studio mode: picks the preview)" : "Scenes"}</div>
      {scenes.length === 0 ? (
        <p class="muted small">{on ? "No scenes in OBS." : "Scenes appear here once OBS is connected."}</p>
      ) : (
        <div class="scene-grid">
          {scenes.map((name) => (
            <button
              key={name}
              class={`scene ${name === obs.current_scene ? "program" : ""} ${obs.studio_mode && name === obs.preview_scene ? "preview" : ""}`}
              disabled={!on}
              onClick={() => run(obsRequest(obs.studio_mode ? "SetCurrentPreviewScene" : "SetCurrentProgramScene", { sceneName: name }))}
            >
              {name}
            </button>
          ))}
        </div>
      )}
      {obs.studio_mode && (
        <button class="button" disabled={!on} onClick={() => run(obsRequest("TriggerStudioModeTransition"))}>
          Transition →
        </button>
      )}
    </Card>
  );
}
