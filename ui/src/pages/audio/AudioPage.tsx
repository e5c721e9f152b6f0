// The PC's audio devices: every output and input with its volume, mute and a
// live level meter. The meters are polled only while this page is shown.
import { signal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { isNum } from "../../format";
import { useCoreEvents } from "../../shell/hooks";
import { toast } from "../../shell/toasts";
import { Card, Chip, Empty, Meter, PageHeader } from "../../shell/ui";

export const PEAKS_EVERY_MS = 100;

export interface AudioDevice {
  id: string;
  name: string;
  flow: string;
  state: string;
  default: boolean;
  default_comms: boolean;
  volume: number | null;
  muted: boolean | null;
}

interface Listing {
  supported: boolean;
  devices: AudioDevice[];
}

/** Active devices first, then the defaults, otherwise as listed. */
export function orderDevices(devices: AudioDevice[]): AudioDevice[] {
  const rank = (d: AudioDevice) => (d.state === "active" ? 0 : 2) + (d.default ? 0 : 1);
  return devices
    .map((d, i) => ({ d, i }))
    .sort((a, b) => rank(a.d) - rank(b.d) || a.i - b.i)
    .map(({ d }) => d);
}

function readListing(value: any): Listing {
  const devices = Array.isArray(value?.devices) ? value.devices.filter((d: any) => d && typeof d.id === "string") : [];
  return { supported: value?.supported === true, devices };
}

const STATE_CHIPS: Record<string, { text: string; tone: "warn" | "idle" }> = {
  unplugged: { text: "Unplugged", tone: "warn" },
  disabled: { text: "Disabled", tone: "idle" },
  not_present: { text: "Not present", tone: "idle" },
};

function DeviceMeter({ peaks, device }: { peaks: Signal<Record<string, number>>; device: AudioDevice }) {
  // Reading the signal here re-renders only this bar on every poll.
  const level = device.muted ? 0 : (peaks.value[device.id] ?? 0);
  return <Meter level={level} label={`${device.name} level`} />;
}

function DeviceRow({ device, peaks, reload }: { device: AudioDevice; peaks: Signal<Record<string, number>>; reload: () => void }) {
  const [percent, setPercent] = useState<number | null>(null);
  useEffect(() => setPercent(null), [device.volume]);
  const active = device.state === "active";
  const chip = STATE_CHIPS[device.state];
  const shown = percent ?? (isNum(device.volume) ? Math.round(device.volume * 100) : null);
  const toggleMute = async () => {
    const muted = !device.muted;
    try {
      await invoke("audio_set", { id: device.id, muted });
      reload();
      toast(`${device.name} ${muted ? "muted" : "unmuted"}`);
    } catch (err) {
      toast(errorText(err), "bad");
    }
  };
  return (
    <li class={`audio-device ${active ? "" : "inactive"}`} data-testid="audio-device" data-id={device.id}>
      <div class="audio-head">
        <span class="audio-name">{device.name}</span>
        <span class="audio-chips">
          {device.default && <Chip tone="info">Default</Chip>}
          {!active && <Chip tone={chip?.tone ?? "idle"}>{chip?.text ?? "Unavailable"}</Chip>}
        </span>
      </div>
      {active && (
        <div class="audio-controls">
          <DeviceMeter peaks={peaks} device={device} />
          {shown !== null && (
            <>
              <input
                class="volume"
                type="range"
                min={0}
                max={100}
                step={1}
                value={shown}
                aria-label={`${device.name} volume`}
                onInput={(e) => {
                  const value = Number(e.currentTarget.value);
                  setPercent(value);
                  invoke("audio_set", { id: device.id, volume: value / 100 }).catch((err) => toast(errorText(err), "bad"));
                }}
              />
              <span class="audio-percent mono" data-testid="volume-percent">
                {shown}%
              </span>
            </>
          )}
          {device.muted !== null && (
            <button class={`button small ${device.muted ? "muted-input" : ""}`} aria-label={`${device.muted ? "Unmute" : "Mute"} ${device.name}`} onClick={toggleMute}>
              {device.muted ? "Unmute" : "Mute"}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function DeviceCard(props: { title: string; testid: string; devices: AudioDevice[]; empty: [string, string?]; peaks: Signal<Record<string, number>>; reload: () => void }) {
  const { title, testid, devices, empty, peaks, reload } = props;
  return (
    <Card title={title} testid={testid} class="audio-card">
      {devices.length === 0 ? (
        <Empty title={empty[0]}>{empty[1]}</Empty>
      ) : (
        <ul class="audio-list">
          {orderDevices(devices).map((d) => (
            <DeviceRow key={d.id} device={d} peaks={peaks} reload={reload} />
          ))}
        </ul>
      )}
    </Card>
  );
}

export default function AudioPage() {
  const [listing, setListing] = useState<Listing | null>(null);
  const peaks = useMemo(() => signal<Record<string, number>>({}), []);
  const [reloads, setReloads] = useState(0);
  const reload = () => setReloads((n) => n + 1);

  useEffect(() => {
    let live = true;
    invoke("audio_list").then(
      (value) => live && setListing(readListing(value)),
      (err) => live && toast(errorText(err), "bad"),
    );
    return () => {
      live = false;
    };
  }, [reloads]);

  useCoreEvents((event) => {
    if (typeof event.kind === "string" && event.kind.startsWith("audio.")) reload();
  }, []);

  useEffect(() => {
    let live = true;
    const timer = setInterval(() => {
      invoke<unknown>("audio_peaks").then(
        (value) => {
          if (!live || !Array.isArray(value)) return;
          const next: Record<string, number> = {};
          for (const pair of value) {
            if (Array.isArray(pair) && typeof pair[0] === "string" && isNum(pair[1])) next[pair[0]] = pair[1];
          }
          peaks.value = next;
        },
        () => {},
      );
    }, PEAKS_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const openSettings = () => invoke("audio_open_settings").catch((err) => toast(errorText(err), "bad"));
  const devices = listing?.devices ?? [];

  return (
    <div class="page audio-page">
      <PageHeader title="Audio" subtitle="Your PC's audio devices. Levels move live while this page is open.">
        <button class="button" onClick={openSettings}>
          Sound settings
        </button>
      </PageHeader>
      {listing === null ? (
        <div class="page-status">Loading…</div>
      ) : !listing.supported ? (
        <div class="card" data-testid="audio-unsupported">
          <Empty title="No sound server found">VANTORE controls audio through PulseAudio or PipeWire, and neither is running.</Empty>
        </div>
      ) : (
        <div class="two-col">
          <DeviceCard
            title="Microphones & inputs"
            testid="audio-inputs"
            devices={devices.filter((d) => d.flow === "input")}
            empty={["No microphones found", "Plug one in. VANTORE picks it up straight away."]}
            peaks={peaks}
            reload={reload}
          />
          <DeviceCard
            title="Speakers & headphones"
            testid="audio-outputs"
            devices={devices.filter((d) => d.flow === "output")}
            empty={["No outputs found"]}
            peaks={peaks}
            reload={reload}
          />
        </div>
      )}
      <Card title="About" testid="audio-about">
        <p class="muted">
          VANTORE changes device volume and mute through your desktop's sound server (PulseAudio or PipeWire). To change which device is the <em>default</em>,
          use the sound settings. OBS's own mixer is on the OBS page. Volumes inside other apps (Discord, Spotify, your browser) are changed in those apps.
        </p>
      </Card>
    </div>
  );
}
