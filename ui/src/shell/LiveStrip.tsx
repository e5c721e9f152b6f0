// The strip across the top while OBS streams or records.
import { useEffect, useState } from "preact/hooks";
import { fmtDuration } from "../format";
import { store } from "../store";

const STRUGGLING_CONGESTION = 0.2;

export function LiveStrip() {
  const obs = store().pick("obs").value;
  const [, setTick] = useState(0);
  const shown = Boolean(obs && (obs.streaming || obs.recording));
  // The redraw tick runs only while the strip is there to redraw.
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [shown]);
  if (!obs || (!obs.streaming && !obs.recording)) return null;
  const stats = obs.stream_stats ?? {};
  return (
    <div class="live-strip" data-testid="live-strip">
      {obs.streaming && <span class="chip chip-live pulse">LIVE {fmtDuration(stats.outputDuration)}</span>}
      {obs.recording &&
        (obs.record_paused ? <span class="chip chip-warn">REC PAUSED</span> : <span class="chip chip-rec pulse">REC</span>)}
      <span class="strip-scene">Scene: {obs.current_scene || "–"}</span>
      {obs.streaming && typeof stats.outputCongestion === "number" && stats.outputCongestion > STRUGGLING_CONGESTION && (
        <span class="chip chip-warn">Connection struggling</span>
      )}
    </div>
  );
}
