// The mock's OBS: the mirror the snapshot shows, the connection settings and
// the OBS commands, answering and refusing the way the program does.
import { refusal } from "./args";
import { sampleSceneItems, scenePreview } from "./data";

export interface ObsFixture {
  /** Fields of the OBS mirror to start from (status, inputs, studio mode…). */
  obs?: Record<string, unknown>;
  obsConfig?: { host: string; port: number; auto_connect: boolean };
  obsPasswordSet?: boolean;
  /** OBS refuses these request types with the given comment. */
  obsRefusals?: Record<string, string>;
  live?: boolean;
}

type Emit = (kind: string, data: unknown) => void;

// The request types the program passes on to OBS; anything else is refused before OBS sees it.
const ALLOWED = new Set([
  "SetCurrentProgramScene", "SetCurrentPreviewScene", "TriggerStudioModeTransition", "SetStudioModeEnabled",
  "GetSceneItemList", "SetSceneItemEnabled", "GetSceneItemId", "SetInputMute", "ToggleInputMute", "SetInputVolume",
  "StartStream", "StopStream", "StartRecord", "StopRecord", "PauseRecord", "ResumeRecord", "ToggleRecordPause",
  "GetRecordDirectory", "SetCurrentSceneTransition", "SetCurrentSceneTransitionDuration", "GetSourceScreenshot",
  "StartReplayBuffer", "StopReplayBuffer", "SaveReplayBuffer", "GetReplayBufferStatus", "GetStats", "GetStreamStatus",
  "GetRecordStatus", "GetInputList",
]);

const HOST_SENTENCE = "Enter OBS's address, e.g. 127.0.0.1";

export function createObsMock(fixture: ObsFixture, emit: Emit, started: number) {
  const live = fixture.live === true;
  const state: Record<string, any> = {
    status: "connected",
    detail: "Connected to OBS",
    obs_version: "5.5.4",
    current_scene: "Gameplay",
    preview_scene: "",
    studio_mode: false,
    scenes: ["Starting Soon", "Gameplay", "Just Chatting", "BRB", "Ending"],
    streaming: live,
    stream_state: live ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "",
    recording: live,
    record_paused: false,
    record_path: live ? "/home/streamer/Videos/VANTORE/2025-06-14 20-31-07.mkv" : "",
    transition: "Fade",
    transition_ms: 300,
    transitions: ["Cut", "Fade", "Swipe"],
    inputs: [
      { kind: "pulse_input_capture", muted: false, name: "Mic/Aux", volume_db: -3.2 },
      { kind: "pulse_output_capture", muted: false, name: "Desktop Audio", volume_db: 0 },
      { kind: "ffmpeg_source", muted: true, name: "Music", volume_db: -18.5 },
    ],
    special: { desktop1: "Desktop Audio", mic1: "Mic/Aux" },
    stream_stats: null,
    stats: { activeFps: 60, cpuUsage: 4.6, renderSkippedFrames: 2 },
    connected_since: started - 3600,
    ...structuredClone(fixture.obs ?? {}),
  };
  let config = { host: "127.0.0.1", port: 4455, auto_connect: true, ...(fixture.obsConfig ?? {}) };
  let passwordSet = fixture.obsPasswordSet ?? true;
  let meterListeners = 0;
  let streamStart = live ? started - 5423 : 0;
  const items = sampleSceneItems();

  const connected = () => state.status === "connected";
  const later = (fn: () => void, ms = 0) => setTimeout(fn, ms);

  function streamStats(now: number) {
    if (!state.streaming) return { outputActive: false, outputBytes: 0, outputDuration: 0, outputSkippedFrames: 0, outputTotalFrames: 0 };
    const seconds = now - streamStart;
    return {
      outputActive: true,
      outputBytes: Math.round(seconds * 750_000),
      outputDuration: Math.round(seconds * 1000),
      outputCongestion: 0.02,
      outputSkippedFrames: 3,
      outputTotalFrames: Math.round(seconds * 60),
    };
  }

  function setStatus(status: string, detail: string) {
    state.status = status;
    state.detail = detail;
    if (status !== "connected") state.streaming = state.recording = false;
    emit("obs.status", { status, detail });
  }

  function reconnect() {
    setStatus("connecting", `Connecting to ${config.host}:${config.port}…`);
    later(() => {
      setStatus("connected", "Connected to OBS");
      emit("obs.state", {});
    }, 400);
  }

  function input(name: unknown) {
    const found = state.inputs.find((i: any) => i.name === name);
    if (!found) throw `OBS refused: No source was found by the name of \`${String(name)}\`.`;
    return found;
  }

  function scene(name: unknown): string {
    if (typeof name !== "string" || !state.scenes.includes(name)) throw `OBS refused: No source was found by the name of \`${String(name)}\`.`;
    return name;
  }

  function setStreaming(on: boolean) {
    if (on === state.streaming) throw "OBS refused: ";
    state.streaming = on;
    streamStart = Date.now() / 1000;
    state.stream_state = on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED";
    later(() => emit(on ? "obs.stream.started" : "obs.stream.stopped", {}));
  }

  function setRecording(on: boolean) {
    state.recording = on;
    state.record_paused = false;
    if (on) state.record_path = `/home/streamer/Videos/VANTORE/${new Date().toISOString().slice(0, 19).replace("T", " ").replace(/:/g, "-")}.mkv`;
    later(() => emit(on ? "obs.record.started" : "obs.record.stopped", { path: state.record_path }));
  }

  // What OBS does for each request; the answer is OBS's response data.
  const requests: Record<string, (data: any) => unknown> = {
    SetCurrentProgramScene: (d) => {
      state.current_scene = scene(d?.sceneName);
      later(() => emit("obs.scene.changed", { scene: state.current_scene }));
    },
    SetCurrentPreviewScene: (d) => {
      if (!state.studio_mode) throw "OBS refused: Studio mode is not active.";
      state.preview_scene = scene(d?.sceneName);
    },
    TriggerStudioModeTransition: () => {
      if (!state.studio_mode) throw "OBS refused: Studio mode is not active.";
      [state.current_scene, state.preview_scene] = [state.preview_scene, state.current_scene];
      later(() => emit("obs.scene.changed", { scene: state.current_scene }));
    },
    SetStudioModeEnabled: (d) => {
      state.studio_mode = d?.studioModeEnabled === true;
      state.preview_scene = state.studio_mode ? state.current_scene : "";
    },
    SetSceneItemEnabled: (d) => {
      const item = (items[d?.sceneName] ?? []).find((i) => i.sceneItemId === d?.sceneItemId);
      if (!item) throw "OBS refused: No scene items were found in the specified scene by that ID.";
      item.sceneItemEnabled = d.sceneItemEnabled === true;
      later(() => emit("obs.source.visibility", d));
    },
    ToggleInputMute: (d) => {
      const i = input(d?.inputName);
      i.muted = !i.muted;
      later(() => emit("obs.input.mute", { input: i.name, muted: i.muted }));
      return { inputMuted: i.muted };
    },
    SetInputVolume: (d) => {
      input(d?.inputName).volume_db = d?.inputVolumeDb;
    },
    StartStream: () => setStreaming(true),
    StopStream: () => setStreaming(false),
    StartRecord: () => {
      if (state.recording) throw "OBS refused: The record output is already active.";
      setRecording(true);
    },
    StopRecord: () => {
      if (!state.recording) throw "OBS refused: The record output is not active.";
      setRecording(false);
      return { outputPath: state.record_path };
    },
    ToggleRecordPause: () => {
      if (!state.recording) throw "OBS refused: The record output is not active.";
      state.record_paused = !state.record_paused;
    },
    SetCurrentSceneTransition: (d) => {
      if (!state.transitions.includes(d?.transitionName)) throw "OBS refused: No scene transition was found by that name.";
      state.transition = d.transitionName;
    },
    SetCurrentSceneTransitionDuration: (d) => {
      state.transition_ms = d?.transitionDuration;
    },
  };

  function request(type: string, data: unknown) {
    if (!ALLOWED.has(type)) throw `${type} isn't available from VANTORE.`;
    if (!connected()) throw `OBS isn't connected. ${state.detail}`;
    const refusal = fixture.obsRefusals?.[type];
    if (refusal !== undefined) throw `OBS refused: ${refusal}`;
    const reply = requests[type]?.(data ?? {}) ?? null;
    later(() => emit("obs.state", {}));
    return reply;
  }

  const handlers: Record<string, (args: any) => unknown> = {
    // The arguments' types were checked by the mock's decoder (refuseCall) as the program's decoder checks them.
    obs_configure: ({ host, port, autoConnect, password }) => {
      if (!host.trim() || new TextEncoder().encode(host).length > 100 || host.includes("/")) throw refusal(HOST_SENTENCE, "", "host");
      config = { host: host.trim(), port, auto_connect: autoConnect };
      if (typeof password === "string") passwordSet = password !== "";
      reconnect();
      return { ok: true };
    },
    obs_reconnect: () => {
      reconnect();
      return { ok: true };
    },
    obs_meters: ({ on }) => {
      meterListeners = on ? meterListeners + 1 : Math.max(0, meterListeners - 1);
      return { ok: true };
    },
    obs_request: ({ request: type, data }) => request(type, data),
    obs_preview: ({ scene: name }) => {
      if (!connected()) throw `OBS isn't connected. ${state.detail}`;
      return scenePreview(typeof name === "string" ? name : state.current_scene);
    },
    obs_scene_items: ({ scene: name }) => {
      if (!connected()) throw `OBS isn't connected. ${state.detail}`;
      if (!state.scenes.includes(name)) throw `OBS refused: No source was found by the name of \`${name}\`.`;
      return items[name] ?? [];
    },
  };

  /** One meter event as OBS sends it: per input, per channel [magnitude, peak, input peak]. */
  function meters() {
    return state.inputs.map((i: any) => {
      const level = i.muted ? 0 : 0.03 + Math.random() * 0.17;
      return { inputName: i.name, inputLevelsMul: [0, 1].map(() => [level * 0.7, level * (0.9 + Math.random() * 0.1), level]) };
    });
  }

  return {
    state,
    handlers,
    streamStats,
    snapshotPart(now: number) {
      state.stream_stats = streamStats(now);
      return { obs: structuredClone(state), obs_config: { ...config }, obs_password_set: passwordSet };
    },
    /** Meters flow only while a view asked for them and OBS is there. */
    meterTick() {
      if (meterListeners > 0 && connected()) emit("obs.meters", meters());
    },
    meterListeners: () => meterListeners,
  };
}
