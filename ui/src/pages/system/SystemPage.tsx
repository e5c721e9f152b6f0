// The PC's load in detail: tiles, charts over the live samples or the stored
// per-minute rows, disk rates and the programs using the most.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { fmtBitrate, fmtBytes, MISSING, isNum, num } from "../../format";
import { useSystemVisible } from "../../shell/hooks";
import { Card, linePath, PageHeader } from "../../shell/ui";
import { store, type Sample } from "../../store";

type Range = "live" | 1 | 24;
type Row = { minute?: number; cpu?: number | null; ram?: number | null; gpu?: number | null; vram?: number | null; up?: number | null; down?: number | null };

const OBS_NAMES = new Set(["obs64.exe", "obs32.exe", "obs.exe", "obs"]);

/** Bar colour of a 0..100 value: red above 90, amber above 75, else the accent. */
export function loadTone(value: number | null): "bad" | "warn" | "accent" {
  if (value !== null && value > 90) return "bad";
  if (value !== null && value > 75) return "warn";
  return "accent";
}

const pct = (v: number | null, missing = "n/a") => (v === null ? missing : `${Math.round(v)}%`);

/** The GPU tile's caption: its temperature, or why there is none. */
export function gpuCaption(s: Record<string, any>): string {
  const temp = num(s.gpu_temp);
  if (temp !== null) return `${Math.round(temp)}°C`;
  const named = typeof s.gpu_name === "string" && s.gpu_name !== "";
  const measured = [s.gpu, s.vram_used, s.vram_total].some((v) => num(v) !== null);
  if (!named && !measured) return "No graphics card found on this PC";
  return "Temperature not reported by your graphics driver (update it to see it)";
}

/** The RAM tile's caption: used of total, or "–" when the PC's memory couldn't be read. */
export function ramCaption(s: Record<string, any>): string {
  const used = num(s.ram_used);
  const total = num(s.ram_total);
  return used === null || total === null ? MISSING : `${fmtBytes(used)} of ${fmtBytes(total)}`;
}

function Tile(props: { title: string; label: string; value: number | null; below?: string | null; testid: string; missing?: string }) {
  const { title, label, value, below, testid, missing } = props;
  const tone = loadTone(value);
  return (
    <div class="tile sys-tile" data-testid={testid}>
      <div class="tile-head">
        <span class="tile-label">{title}</span>
        <span class="muted small sys-tile-label" title={label}>{label}</span>
      </div>
      <span class="tile-value">{pct(value, missing)}</span>
      <div class="sys-bar" data-tone={tone}>
        <div class={`sys-bar-fill tone-${tone}`} style={{ width: `${Math.min(100, Math.max(0, value ?? 0))}%` }} />
      </div>
      {below ? <span class="tile-caption">{below}</span> : null}
    </div>
  );
}

interface Series {
  name: string;
  values: (number | null)[];
  cls: string;
}

function Chart({ title, series, legend, max, left, testid }: { title: string; series: Series[]; legend: string[]; max?: number; left: string; testid: string }) {
  const top = max ?? Math.max(1, ...series.flatMap((s) => s.values.filter(isNum)));
  return (
    <Card title={title} testid={testid}>
      <div class="sys-legend">
        {series.map((s, i) => (
          <span class={`sys-key ${s.cls}`} data-testid="legend">
            {legend[i]}
          </span>
        ))}
      </div>
      <svg class="sys-chart" viewBox="0 0 300 100" preserveAspectRatio="none" aria-hidden="true">
        {series.map((s) => (
          <path class={s.cls} data-series={s.name} d={linePath(s.values, top, 300, 100)} vector-effect="non-scaling-stroke" />
        ))}
      </svg>
      <div class="sys-axis muted small">
        <span data-testid="axis-left">{left}</span>
        <span>now</span>
      </div>
    </Card>
  );
}

/** The stored rows of the last `hours` hours, one slot per minute; a minute without a row is a gap. */
function minuteSlots(rows: Row[], hours: number, nowMinute: number): Row[] {
  const byMinute = new Map<number, Row>();
  for (const r of rows) if (typeof r.minute === "number") byMinute.set(r.minute, r);
  const slots: Row[] = [];
  for (let m = nowMinute - hours * 60 + 1; m <= nowMinute; m++) slots.push(byMinute.get(m) ?? {});
  return slots;
}

export default function SystemPage() {
  useSystemVisible();
  const { snap, history } = store();
  const [range, setRange] = useState<Range>("live");
  const [maxHours, setMaxHours] = useState(1);
  const [rows, setRows] = useState<Row[]>([]);

  useEffect(() => {
    invoke<{ max_hours?: number }>("sys_history", { hours: 1 }).then(
      (r) => setMaxHours(num(r?.max_hours) ?? 1),
      () => {},
    );
  }, []);

  useEffect(() => {
    if (range === "live") return;
    let live = true;
    invoke<{ minutes?: Row[] }>("sys_history", { hours: range }).then(
      (r) => live && setRows(Array.isArray(r?.minutes) ? r.minutes : []),
      () => live && setRows([]),
    );
    return () => {
      live = false;
    };
  }, [range]);

  const s: Record<string, any> = snap.value?.system ?? {};
  const support: Record<string, any> = snap.value?.support ?? {};
  const ramUsed = num(s.ram_used);
  const ramTotal = num(s.ram_total);
  const ramPct = ramUsed === null || ramTotal === null ? null : (100 * ramUsed) / Math.max(1, ramTotal);
  const vramUsed = num(s.vram_used);
  const vramTotal = num(s.vram_total);
  const vramKnown = vramUsed !== null && vramTotal !== null && vramTotal > 0;
  const cpuTemp = num(s.cpu_temp);

  let points: (Sample | Row)[];
  let left: string;
  if (range === "live") {
    points = history.value;
    const h = history.value;
    const span = h.length > 1 ? (h[h.length - 1].ts - h[0].ts) / 60 : 0;
    left = `${Math.max(1, Math.round(span))} min ago`;
  } else {
    points = minuteSlots(rows, range, Math.floor(Date.now() / 60000));
    left = `${range} h ago`;
  }
  const pick = (key: keyof Row) => points.map((p) => num((p as any)[key]));

  const ranges: [Range, string][] = [["live", "Live"], [1, "1 hour"]];
  if (maxHours >= 24) ranges.push([24, "24 hours"]);

  const procs: any[] = Array.isArray(s.procs) ? s.procs : [];
  const diskRead = num(s.disk_read);

  return (
    <div class="page system-page">
      <PageHeader title="System" subtitle="Sampled once a second while you're on this page, every 5 seconds otherwise." />
      <div class="tiles">
        <Tile
          testid="tile-cpu"
          title="CPU"
          label={`${num(s.cpu_cores) ?? MISSING} threads`}
          value={num(s.cpu)}
          below={cpuTemp !== null ? `${Math.round(cpuTemp)}°C` : support.cpu_temp === false ? "Temperature not reported by Linux" : null}
        />
        <Tile
          testid="tile-gpu"
          title="GPU"
          label={typeof s.gpu_name === "string" && s.gpu_name ? s.gpu_name : "Graphics"}
          value={num(s.gpu)}
          below={gpuCaption(s)}
        />
        <Tile testid="tile-ram" title="Memory" label="RAM" value={ramPct} missing={MISSING} below={ramCaption(s)} />
        <Tile
          testid="tile-vram"
          title="Video memory"
          label="VRAM"
          value={vramKnown ? (100 * vramUsed!) / vramTotal! : null}
          below={vramKnown ? `${fmtBytes(vramUsed)} of ${fmtBytes(vramTotal)}` : "Not reported on this PC"}
        />
      </div>

      <div class="sys-ranges" role="group" aria-label="Range">
        {ranges.map(([id, label]) => (
          <button class={`button small ${range === id ? "primary" : "ghost"}`} aria-pressed={range === id} onClick={() => setRange(id)}>
            {label}
          </button>
        ))}
      </div>

      <div class="sys-charts">
        <Chart
          testid="chart-cpu-gpu"
          title="CPU & GPU"
          max={100}
          left={left}
          legend={["CPU", "GPU"]}
          series={[
            { name: "cpu", values: pick("cpu"), cls: "line-a" },
            { name: "gpu", values: pick("gpu"), cls: "line-b" },
          ]}
        />
        <Chart
          testid="chart-ram-vram"
          title="RAM & VRAM"
          max={100}
          left={left}
          legend={["RAM", "VRAM"]}
          series={[
            { name: "ram", values: pick("ram"), cls: "line-a" },
            { name: "vram", values: pick("vram"), cls: "line-b" },
          ]}
        />
        <Chart
          testid="chart-network"
          title="Network"
          left={left}
          legend={[`Up ${fmtBitrate(num(s.net_up))}`, `Down ${fmtBitrate(num(s.net_down))}`]}
          series={[
            { name: "up", values: pick("up"), cls: "line-a" },
            { name: "down", values: pick("down"), cls: "line-b" },
          ]}
        />
      </div>

      <Card title="Disk" testid="disk">
        {diskRead === null ? (
          <p class="muted">This PC's disk statistics can't be read.</p>
        ) : (
          <div class="figures">
            <div class="figure">
              <span class="figure-label">Read</span>
              <span class="figure-value">{fmtBytes(diskRead)}/s</span>
            </div>
            <div class="figure">
              <span class="figure-label">Write</span>
              <span class="figure-value">{fmtBytes(num(s.disk_write))}/s</span>
            </div>
          </div>
        )}
      </Card>

      <Card title="Apps using the most" testid="procs">
        <table class="sys-procs">
          <thead>
            <tr>
              <th>App</th>
              <th>CPU</th>
              <th>Memory</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {procs.map((p) => {
              const cpu = num(p?.cpu) ?? 0;
              const name = typeof p?.name === "string" ? p.name : "";
              return (
                <tr data-testid="proc" data-pid={String(p?.pid ?? "")}>
                  <td class="sys-proc-name">
                    <span>{name}</span>
                    {OBS_NAMES.has(name.toLowerCase()) ? <span class="chip chip-info">OBS</span> : null}
                  </td>
                  <td class="mono">{cpu.toFixed(1)}%</td>
                  <td class="mono">{fmtBytes(num(p?.mem))}</td>
                  <td class="sys-proc-bar">
                    <div class="sys-bar">
                      <div class="sys-bar-fill tone-accent" style={{ width: `${Math.min(100, Math.max(0, cpu))}%` }} />
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </Card>
    </div>
  );
}
