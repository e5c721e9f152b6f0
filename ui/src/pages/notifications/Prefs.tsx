// The notification preferences: per-category switches and the thresholds of
// the performance warnings. Every change sends the whole preferences object.
import { useEffect, useState } from "preact/hooks";
import { Switch } from "../../shell/ui";

type Prefs = Record<string, any>;
type Field = "enabled" | "toast" | "sound";

/** A missing entry is on, silent and without pop-ups, as the back end reads it. */
export function categoryFlags(prefs: Prefs, id: string): Record<Field, boolean> {
  const entry = prefs?.categories?.[id] ?? {};
  return { enabled: entry.enabled !== false, toast: entry.toast === true, sound: entry.sound === true };
}

export function PrefsTable({
  categories,
  prefs,
  saving,
  onSave,
}: {
  categories: { id: string; label: string }[];
  prefs: Prefs;
  /** A change is out: every switch waits for its answer. */
  saving: boolean;
  onSave: (p: Prefs) => void;
}) {
  const change = (id: string, field: Field, on: boolean) => {
    const entry = { ...categoryFlags(prefs, id), ...(prefs?.categories?.[id] ?? {}), [field]: on };
    onSave({ ...prefs, categories: { ...(prefs?.categories ?? {}), [id]: entry } });
  };
  return (
    <table class="prefs">
      <thead>
        <tr>
          <th>Category</th>
          <th>On</th>
          <th>Pop-up</th>
          <th>Sound</th>
        </tr>
      </thead>
      <tbody>
        {categories.map((c) => {
          const flags = categoryFlags(prefs, c.id);
          return (
            <tr key={c.id} data-category={c.id}>
              <td>
                <div class="cat-id">{c.id}</div>
                <div class="muted small">{c.label}</div>
              </td>
              {(["enabled", "toast", "sound"] as Field[]).map((f) => (
                <td key={f}>
                  <Switch checked={flags[f]} label={`${c.id} ${f}`} disabled={saving} onChange={(on) => change(c.id, f, on)} />
                </td>
              ))}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

interface SliderSpec {
  key: string;
  min: number;
  max: number;
  step: number;
  fallback: number;
  text: (v: number) => string;
}

const SLIDERS: SliderSpec[] = [
  { key: "ram_warn", min: 60, max: 99, step: 1, fallback: 90, text: (v) => `Warn when RAM stays above ${v}%` },
  { key: "cpu_warn", min: 60, max: 100, step: 1, fallback: 95, text: (v) => `Warn when CPU stays above ${v}%` },
  { key: "gpu_temp_warn", min: 65, max: 100, step: 1, fallback: 85, text: (v) => `Warn when the GPU stays above ${v}°C` },
  { key: "cpu_temp_warn", min: 65, max: 105, step: 1, fallback: 90, text: (v) => `Warn when the CPU stays above ${v}°C` },
  { key: "warn_for_s", min: 5, max: 120, step: 5, fallback: 20, text: (v) => `…for at least ${v} seconds` },
];

export function WarningSliders({ prefs, saving, onSave }: { prefs: Prefs; saving: boolean; onSave: (p: Prefs) => void }) {
  // The page's own copy moves with the slider; the back end hears only the final value.
  const [draft, setDraft] = useState<Prefs>(prefs);
  useEffect(() => setDraft(prefs), [prefs]);
  return (
    <div class="sliders">
      {SLIDERS.map((s) => {
        const value = typeof draft[s.key] === "number" ? draft[s.key] : s.fallback;
        return (
          <label key={s.key} class="slider">
            <span>{s.text(value)}</span>
            <input
              type="range"
              min={s.min}
              max={s.max}
              step={s.step}
              value={value}
              disabled={saving}
              onInput={(e) => setDraft({ ...draft, [s.key]: Number((e.target as HTMLInputElement).value) })}
              onChange={(e) => onSave({ ...draft, [s.key]: Number((e.target as HTMLInputElement).value) })}
            />
          </label>
        );
      })}
    </div>
  );
}
