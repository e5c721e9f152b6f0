// Two short notification tones made on the fly, so no sound files ship.
interface ToneContext {
  currentTime: number;
  destination: unknown;
  createOscillator(): any;
  createGain(): any;
}

const TONE_S = 0.32;

/** Plays the tones; answers how long they last, in seconds. */
export function playTones(ctx: ToneContext, high: boolean): number {
  const tones = high ? [[660, 0], [990, 0.1]] : [[880, 0]];
  for (const [frequency, offset] of tones) {
    const start = ctx.currentTime + offset;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = frequency;
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(0.12, start + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.3);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(start);
    osc.stop(start + TONE_S);
  }
  return Math.max(...tones.map(([, offset]) => offset)) + TONE_S;
}

// A running audio context renders silence for ever and keeps the web
// process awake, so it runs only while tones play.
const SUSPEND_AFTER_MS = 200;

let shared: AudioContext | null = null;
let playing = 0;

export function playSound(high: boolean): void {
  try {
    shared ??= new AudioContext();
    const ctx = shared;
    void ctx.resume?.().catch(() => {});
    const seconds = playTones(ctx, high);
    playing += 1;
    setTimeout(() => {
      playing -= 1;
      if (playing === 0) void ctx.suspend?.().catch(() => {});
    }, seconds * 1000 + SUSPEND_AFTER_MS);
  } catch {
    // No audio device or no permission: notifications still show.
  }
}
