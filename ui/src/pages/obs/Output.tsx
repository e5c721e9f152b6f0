// Going live, recording and the transition: the on-air actions ask first.
import { useEffect, useMemo, useState } from "preact/hooks";
import { fmtBytes, fmtDuration, fmtKbps, num } from "../../format";
import { confirm } from "../../shell/confirm";
import type { ActionErrors } from "../../shell/errors";
import { FieldError } from "../../shell/errors";
import { Card, Switch, Figure } from "../../shell/ui";
import { latestOnly } from "./logic";
import { obsRequest } from "../../bridge";


async function startStream(obs: any, errors: ActionErrors) {
  if (await confirm("Go live?", `OBS starts streaming "${obs.current_scene ?? ""}".`, "Start streaming")) {
    await errors.act("stream", obsRequest("StartStream"));
  }
}

async function stopStream(errors: ActionErrors) {
  if (await confirm("Stop streaming?", "Your stream ends for everyone watching.", "Stop stream", true)) {
    await errors.act("stream", obsRequest("StopStream"));
  }
}

async function stopRecord(errors: ActionErrors) {
  if (await confirm("Stop recording?", "OBS finishes and saves the file.", "Stop recording", true)) {
    await errors.act("record", obsRequest("StopRecord"), "Recording saved");
  }
}

export function OutputCard({ obs, kbps, errors }: { obs: any; kbps: number | null; errors: ActionErrors }) {
  const stats = obs.stream_stats ?? {};
  const perf = obs.stats ?? {};
  const recordState = obs.recording ? (obs.record_paused ? "Recording paused" : "Recording") : "Not recording";
  return (
    <Card title="Stream & recording" testid="obs-output">
      <div class="output-line">
        <div>
          <div class={`output-state ${obs.streaming ? "is-live" : ""}`}>{obs.streaming ? "Streaming" : "Not streaming"}</div>
          <div class="muted small">{obs.streaming ? fmtDuration(stats.outputDuration) : "Press Start to go live"}</div>
        </div>
        {obs.streaming ? (
          <button class="button danger" onClick={() => stopStream(errors)}>
            Stop
          </button>
        ) : (
          <button class="button primary" onClick={() => startStream(obs, errors)}>
            Start
          </button>
        )}
      </div>
      <FieldError text={errors.errors.stream} testid="error-stream" />
      {obs.streaming && (
        <div class="figures">
          <Figure label="Bitrate" value={fmtKbps(kbps)} />
          <Figure label="Dropped" value={String(num(stats.outputSkippedFrames) ?? "–")} caption={`of ${num(stats.outputTotalFrames) ?? "–"}`} />
          <Figure label="Sent" value={fmtBytes(num(stats.outputBytes))} />
        </div>
      )}
      <div class="output-line record">
        <div class="grow">
          <div class={`output-state ${obs.recording && !obs.record_paused ? "is-rec" : ""}`}>{recordState}</div>
          {obs.record_path && (
            <div class="muted small ellipsis mono" title={obs.record_path}>
              {obs.record_path}
            </div>
          )}
        </div>
        {obs.recording ? (
          <div class="row">
            <button class="button" onClick={() => errors.act("record", obsRequest("ToggleRecordPause"))}>
              {obs.record_paused ? "Resume" : "Pause"}
            </button>
            <button class="button danger" onClick={() => stopRecord(errors)}>
              Stop
            </button>
          </div>
        ) : (
          <button class="button" onClick={() => errors.act("record", obsRequest("StartRecord"), "Recording started")}>
            Record
          </button>
        )}
      </div>
      <FieldError text={errors.errors.record} testid="error-record" />
      <div class="figures">
        <Figure label="OBS FPS" value={num(perf.activeFps) === null ? "–" : perf.activeFps.toFixed(0)} />
        <Figure label="OBS CPU" value={num(perf.cpuUsage) === null ? "–" : `${perf.cpuUsage.toFixed(1)}%`} />
        <Figure label="Lagged" value={String(num(perf.renderSkippedFrames) ?? "–")} caption="render frames" />
      </div>
    </Card>
  );
}

export function TransitionCard({ obs, errors }: { obs: any; errors: ActionErrors }) {
  const transitions: string[] = Array.isArray(obs.transitions) ? obs.transitions : [];
  const [dragging, setDragging] = useState<number | null>(null);
  useEffect(() => setDragging(null), [obs.transition_ms]);
  const sendDuration = useMemo(
    () =>
      latestOnly(async (ms: number) => {
        const outcome = await errors.act("duration", obsRequest("SetCurrentSceneTransitionDuration", { transitionDuration: ms }));
        if (!outcome.ok) setDragging(null);
      }),
    [],
  );
  const ms = dragging ?? num(obs.transition_ms) ?? 0;
  return (
    <Card title="Transition" testid="obs-transition">
      <div class="stack">
        <select
          class="input"
          aria-label="Transition"
          value={obs.transition}
          onChange={(e) => errors.act("transition", obsRequest("SetCurrentSceneTransition", { transitionName: e.currentTarget.value }))}
        >
          {transitions.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
        <FieldError text={errors.errors.transition} />
        <label class="slider">
          <span>Duration: {ms} ms</span>
          <input
            type="range"
            min={0}
            max={3000}
            step={50}
            value={ms}
            aria-label="Transition duration"
            onInput={(e) => {
              const next = Number(e.currentTarget.value);
              setDragging(next);
              sendDuration(next);
            }}
          />
        </label>
        <FieldError text={errors.errors.duration} />
        <div class="setting">
          <span>Studio mode (pick a scene, then transition)</span>
          <Switch
            checked={obs.studio_mode === true}
            label="Studio mode"
            onChange={(on) => errors.act("studio", obsRequest("SetStudioModeEnabled", { studioModeEnabled: on }))}
          />
        </div>
        <FieldError text={errors.errors.studio} />
      </div>
    </Card>
  );
}
