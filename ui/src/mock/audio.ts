// The mock's sound server: a headset, speakers, an unplugged pair of
// headphones and two microphones, with peaks that wander while "playing".
export interface AudioDeviceFixture {
  id: string;
  name: string;
  flow: "input" | "output";
  state: string;
  default: boolean;
  default_comms: boolean;
  volume: number | null;
  muted: boolean | null;
}

export interface AudioFixture {
  /** The audio listing in place of the sample: `supported` false for no sound server. */
  audio?: { supported?: boolean; devices?: AudioDeviceFixture[] };
}

function device(id: string, name: string, flow: "input" | "output", state: string, isDefault: boolean, volume: number | null, muted: boolean | null): AudioDeviceFixture {
  return { id, name, flow, state, default: isDefault, default_comms: isDefault, volume, muted };
}

export function sampleAudioDevices(): AudioDeviceFixture[] {
  return [
    device("alsa_output.pci-0000_0c_00.4.analog-stereo", "Speakers", "output", "active", false, 0.62, false),
    device("alsa_output.usb-HyperWave_Headset-00.analog-stereo", "HyperWave Headset", "output", "active", true, 0.8, false),
    device("alsa_output.pci-0000_0c_00.4.headphones", "Front Headphones", "output", "unplugged", false, null, null),
    device("alsa_input.usb-HyperWave_Headset-00.mono-fallback", "HyperWave Headset Microphone", "input", "active", true, 0.74, false),
    device("alsa_input.usb-Studio_Mic-00.analog-stereo", "Studio Mic", "input", "active", false, 0.5, true),
  ];
}

export function createAudioMock(fixture: AudioFixture) {
  const supported = fixture.audio?.supported ?? true;
  const devices: AudioDeviceFixture[] = supported ? structuredClone(fixture.audio?.devices ?? sampleAudioDevices()) : [];
  const find = (id: unknown) => {
    const d = devices.find((x) => x.id === id);
    if (!d) throw "That device isn't available any more.";
    return d;
  };
  const handlers: Record<string, (args: any) => unknown> = {
    audio_list: () => ({ supported, devices }),
    audio_set: ({ id, volume, muted }) => {
      if (!supported) throw "No sound server found.";
      if (volume === undefined && muted === undefined) return { ok: true };
      const d = find(id);
      if (typeof volume === "number") d.volume = Math.min(1, Math.max(0, volume));
      if (typeof muted === "boolean") d.muted = muted;
      return { ok: true };
    },
    audio_peaks: () => {
      const t = Date.now() / 1000;
      const active = devices.filter((d) => d.state === "active");
      const outputs = active.filter((d) => d.flow === "output");
      const inputs = active.filter((d) => d.flow === "input");
      return [...outputs, ...inputs].map((d, i) => [d.id, Math.max(0, 0.35 + 0.3 * Math.sin(t * 3 + i))]);
    },
    audio_open_settings: () => ({ ok: true }),
  };
  return { handlers, devices };
}
