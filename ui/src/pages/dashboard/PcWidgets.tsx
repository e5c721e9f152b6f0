// The PC's load and its network, from the snapshot and the sample history.
import { fmtBitrate, fmtBytes, fmtPercent, isNum } from "../../format";
import { Card, LinkButton, LiveText, Sparkline } from "../../shell/ui";
import { store } from "../../store";
import { ramCaption } from "../system/SystemPage";

function Tile({ label, value, series, caption }: { label: string; value: number | null; series: (number | null)[]; caption: string }) {
  return (
    <div class="tile">
      <div class="tile-head">
        <span class="tile-label">{label}</span>
        <span class="tile-value">
          <LiveText text={fmtPercent(value)} />
        </span>
      </div>
      <Sparkline values={series} />
      <span class="tile-caption">
        <LiveText text={caption} />
      </span>
    </div>
  );
}

const withTemp = (text: string, temp: unknown) => (isNum(temp) ? `${text} · ${Math.round(temp)}°C` : text);

export function SystemWidget({ go }: { go: (r: string) => void }) {
  const { pick, history } = store();
  const s = pick("system").value ?? {};
  const h = history.value;
  const ramKnown = typeof s.ram_used === "number" && typeof s.ram_total === "number" && s.ram_total > 0;
  const ramPct = ramKnown ? (100 * s.ram_used) / s.ram_total : null;
  const vramKnown = typeof s.vram_used === "number" && typeof s.vram_total === "number" && s.vram_total > 0;
  return (
    <Card title="System" class="span-2" actions={<LinkButton onClick={() => go("system")}>Details →</LinkButton>}>
      <div class="tiles">
        <Tile label="CPU" value={s.cpu ?? null} series={h.map((x) => x.cpu)} caption={withTemp(`${s.cpu_cores ?? "–"} threads`, s.cpu_temp)} />
        <Tile label="GPU" value={s.gpu ?? null} series={h.map((x) => x.gpu)} caption={withTemp(s.gpu_name || "GPU", s.gpu_temp)} />
        <Tile label="RAM" value={ramPct} series={h.map((x) => x.ram)} caption={ramCaption(s)} />
        <Tile
          label="VRAM"
          value={vramKnown ? (100 * s.vram_used) / s.vram_total : null}
          series={h.map((x) => x.vram)}
          caption={vramKnown ? `${fmtBytes(s.vram_used)} of ${fmtBytes(s.vram_total)}` : "Not reported on this PC"}
        />
      </div>
    </Card>
  );
}

export function NetworkWidget() {
  const { pick, history } = store();
  const s = pick("system").value ?? {};
  const h = history.value;
  const rates = h.flatMap((x) => [x.up ?? 0, x.down ?? 0]);
  const top = Math.max(1, ...rates);
  const minutes = h.length > 1 ? Math.round((h[h.length - 1].ts - h[0].ts) / 60) : 0;
  return (
    <Card title="Network">
      <div class="net-figures">
        <div class="net-figure">
          <span class="net-label up">Upload</span>
          <span class="figure-value">
            <LiveText text={fmtBitrate(s.net_up)} />
          </span>
        </div>
        <div class="net-figure">
          <span class="net-label down">Download</span>
          <span class="figure-value">
            <LiveText text={fmtBitrate(s.net_down)} />
          </span>
        </div>
      </div>
      <div class="overlay">
        <Sparkline values={h.map((x) => x.up)} max={top} colour="--accent-2" />
        <Sparkline values={h.map((x) => x.down)} max={top} colour="--accent" />
      </div>
      <span class="tile-caption">
        <LiveText text={`Last ${minutes} min · all network adapters`} />
      </span>
    </Card>
  );
}
