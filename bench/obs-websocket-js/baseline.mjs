// The baseline of bench/profiles_bench: the 18 requests of applying a busy
// profile, sent one after another by obs-websocket-js, each awaited before
// the next. Prints one JSON line: {"us": [microseconds of each run]}.
//
// Usage: node baseline.mjs PORT PASSWORD RUNS
import { performance } from "node:perf_hooks";
import OBSWebSocket from "obs-websocket-js";

const [port, password, runs] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4] ?? 40)];

// The same two set-ups as the C++ side (busy_profile there), alternating so
// that every run changes OBS: a transition, 4 inputs × (mute, level),
// 4 sources × (look-up, visibility) and the scene.
function steps(variant) {
  const out = [["SetCurrentSceneTransition", { transitionName: variant ? "Cut" : "Fade" }]];
  for (let i = 0; i < 4; i++) {
    out.push(["SetInputMute", { inputName: "Tone", inputMuted: (i + variant) % 2 === 0 }]);
    out.push(["SetInputVolume", { inputName: "Tone", inputVolumeDb: -3.0 * (i + variant) }]);
  }
  for (let i = 0; i < 4; i++) {
    out.push(["GetSceneItemId", { sceneName: "Scene A", sourceName: "Red" }, (i + variant) % 2 === 0]);
  }
  out.push(["SetCurrentProgramScene", { sceneName: variant ? "Scene B" : "Scene A" }]);
  return out;
}

async function apply(obs, variant) {
  const t0 = performance.now();
  for (const [type, data, visible] of steps(variant)) {
    const reply = await obs.call(type, data);
    if (visible !== undefined) {
      await obs.call("SetSceneItemEnabled", { sceneName: "Scene A", sceneItemId: reply.sceneItemId, sceneItemEnabled: visible });
    }
  }
  return (performance.now() - t0) * 1000;
}

const obs = new OBSWebSocket();
// The events the program itself subscribes to.
await obs.connect(`ws://127.0.0.1:${port}`, password, { rpcVersion: 1, eventSubscriptions: 1247 });
await apply(obs, 1); // warm-up
const us = [];
for (let n = 0; n < runs; n++) {
  us.push(await apply(obs, n % 2));
}
await obs.disconnect();
console.log(JSON.stringify({ us }));
