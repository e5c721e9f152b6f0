// The baseline of automations_bench: the same reaction scripted with
// obs-websocket-js. When OBS puts "Scene B" on air, mute "Tone".
// Usage: node obs_react.mjs PORT PASSWORD
import { OBSWebSocket } from "obs-websocket-js";

const [port, password] = process.argv.slice(2);
const obs = new OBSWebSocket();
obs.on("CurrentProgramSceneChanged", ({ sceneName }) => {
  if (sceneName === "Scene B") obs.call("SetInputMute", { inputName: "Tone", inputMuted: true }).catch(() => {});
});
await obs.connect(`ws://127.0.0.1:${port}`, password);
