// Two short notification tones made on the fly, so no sound files ship.
interface ToneContext {
  currentTime: number;
  destination: unknown;
  createOscillator(): any;
  createGain(): any;
}

export function playTones(ctx: ToneContext, high: boolean): void {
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
    osc.stop(start + 0.32);
  }
}

let shared: AudioContext | null = null;

export function playSound(high: boolean): void {
  try {
    shared ??= new AudioContext();
    void shared.resume?.().catch(() => {});
    playTones(shared, high);
  } catch {
    // No audio device or no permission: notifications still show.
  }
}
