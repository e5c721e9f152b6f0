// The audio mixer. Meters flow only while this card is on screen: OBS sends
// them many times a second, so the program asks for them only when asked.
import { signal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import type { ActionErrors } from "../../shell/errors";
import { FieldError } from "../../shell/errors";
import { useCoreEvents } from "../../shell/hooks";
import { Card, Empty, Meter } from "../../shell/ui";
import { latestOnly, meterLevels, sliderDb, volumeText, VOLUME_FLOOR_DB } from "./logic";
import { obsRequest } from "../../bridge";

interface Input {
  name: string;
  muted: boolean | null;
  volume_db: number | null;
}

function InputMeter({ levels, input }: { levels: Signal<Record<string, number>>; input: Input }) {
  // Reading the signal here re-renders only this bar on every meter event.
  const level = input.muted ? 0 : (levels.value[input.name] ?? 0);
  return <Meter level={level} label={`${input.name} level`} />;
}

function InputRow({ input, levels, errors }: { input: Input; levels: Signal<Record<string, number>>; errors: ActionErrors }) {
  const [dragging, setDragging] = useState<number | null>(null);
  const key = `input:${input.name}`;
  const send = useMemo(
    () =>
      latestOnly(async (db: number) => {
        const outcome = await errors.act(key, obsRequest("SetInputVolume", { inputName: input.name, inputVolumeDb: db }));
        if (!outcome.ok) setDragging(null);
      }),
    [input.name],
  );
  // The slider keeps the dragged value until OBS's own value comes back in a snapshot.
  useEffect(() => setDragging(null), [input.volume_db]);
  const shownDb = dragging ?? input.volume_db;
  return (
    <li class="mixer-row" data-input={input.name}>
      <div class="mixer-head">
        <span class="mixer-name">{input.name}</span>
        <span class="mixer-db mono" data-testid="volume-text">
          {volumeText(shownDb)}
        </span>
        <button
          class={`button small ${input.muted ? "muted-input" : ""}`}
          aria-label={`${input.muted ? "Unmute" : "Mute"} ${input.name}`}
          onClick={() => errors.act(key, obsRequest("ToggleInputMute", { inputName: input.name }))}
        >
          {input.muted ? "Unmute" : "Mute"}
        </button>
      </div>
      <InputMeter levels={levels} input={input} />
      <input
        class="volume"
        type="range"
        min={VOLUME_FLOOR_DB}
        max={0}
        step={0.5}
        value={dragging ?? sliderDb(input.volume_db)}
        aria-label={`${input.name} volume`}
        onInput={(e) => {
          const db = Number(e.currentTarget.value);
          setDragging(db);
          send(db);
        }}
      />
      <FieldError text={errors.errors[key]} />
    </li>
  );
}

export function MixerCard({ inputs, errors }: { inputs: Input[]; errors: ActionErrors }) {
  const levels = useMemo(() => signal<Record<string, number>>({}), []);
  useEffect(() => {
    invoke("obs_meters", { on: true }).catch(() => {});
    return () => {
      invoke("obs_meters", { on: false }).catch(() => {});
    };
  }, []);
  useCoreEvents((e) => {
    if (e.kind === "obs.meters") levels.value = meterLevels(e.data);
  });
  return (
    <Card title="Audio mixer" testid="obs-mixer">
      {inputs.length === 0 ? (
        <Empty title="No audio sources in OBS." />
      ) : (
        <ul class="list mixer">
          {inputs.map((input) => (
            <InputRow key={input.name} input={input} levels={levels} errors={errors} />
          ))}
        </ul>
      )}
    </Card>
  );
}
