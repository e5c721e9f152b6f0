import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { run } from "../../shell/run";
import { toast } from "../../shell/toasts";
import { Card, Chip, PageHeader, Switch } from "../../shell/ui";

type Report = Record<string, any>;

function Field({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="field">
      <span class="field-label">{label}</span>
      <div class="field-value">{children}</div>
    </div>
  );
}

function DiagnosticsFields({ report }: { report: Report }) {
  const obs = report.obs ?? {};
  const config = obs.config ?? {};
  const counts = report.counts ?? {};
  const links: any[] = Array.isArray(report.links) ? report.links : [];
  const monitoring = report.monitoring && typeof report.monitoring === "object" ? report.monitoring : {};
  return (
    <div class="fields" data-testid="diagnostics">
      <Field label="App">
        <div>
          VANTORE {report.version} · {report.os}/{report.arch}
        </div>
        <div class="muted small mono">{report.data_dir}</div>
      </Field>
      <Field label="OBS">
        <div>
          {obs.status}
          {obs.websocket_version ? ` (WebSocket ${obs.websocket_version})` : ""}
        </div>
        <div class="muted small">
          {config.host}:{config.port} · password {obs.password_saved ? "saved" : "not set"}
        </div>
      </Field>
      <Field label="Monitoring">
        <div class="chip-row">
          {Object.entries(monitoring).map(([key, on]) => (
            <Chip key={key} tone={on === true ? "ok" : "idle"} dot>
              {key.replace(/_/g, " ")}
            </Chip>
          ))}
        </div>
      </Field>
      <Field label="Audio">{report.audio_supported ? `${report.audio_devices} devices` : "Not built yet"}</Field>
      <Field label="Quorvane Link">{links.map((l) => `${l.app}: ${l.state}`).join(" · ")}</Field>
      <Field label="Saved">
        {counts.apps} apps · {counts.profiles} profiles · {counts.automations} automations
      </Field>
    </div>
  );
}

async function copyReport(report: Report | null) {
  await run(
    (async () => {
      if (!navigator.clipboard) throw new Error("The clipboard isn't available here.");
      await navigator.clipboard.writeText(JSON.stringify(report ?? {}, null, 2));
    })(),
    "Copied. Paste it into your support message.",
  );
}

export default function SettingsPage({ go }: { go: (r: string) => void }) {
  const [report, setReport] = useState<Report | null>(null);
  const [autostart, setAutostart] = useState(false);
  const [closeToTray, setCloseToTray] = useState(true);
  useEffect(() => {
    invoke("diagnostics").then(setReport, () => {});
    invoke("autostart_get").then((on) => setAutostart(on === true), () => {});
    invoke("settings_get", { key: "close_to_tray" }).then((v) => setCloseToTray(v !== false), () => {});
  }, []);

  const changeAutostart = async (on: boolean) => {
    const state = await run(invoke<boolean>("autostart_set", { on }));
    if (state === undefined) return;
    setAutostart(state === true);
    toast(state === true ? "VANTORE starts when you log in" : "VANTORE won't start when you log in");
  };
  const changeCloseToTray = async (on: boolean) => {
    setCloseToTray(on);
    try {
      await invoke("settings_set", { key: "close_to_tray", value: on });
    } catch (err) {
      setCloseToTray(!on);
      toast(errorText(err), "bad");
    }
  };

  return (
    <div class="page settings">
      <PageHeader title="Settings" />
      <div class="settings-grid">
        <Card title="Startup & window">
          <div class="setting">
            <span>Start VANTORE when you log in (minimised to the tray)</span>
            <Switch checked={autostart} label="Start at log-in" onChange={changeAutostart} />
          </div>
          <div class="setting">
            <span>
              {report?.tray_icons === false
                ? "This desktop shows no tray icons: closing the window minimises VANTORE instead"
                : "Closing the window keeps VANTORE running in the tray"}
            </span>
            <Switch checked={closeToTray} label="Close to tray" onChange={changeCloseToTray} />
          </div>
          <div class="row">
            <button class="button" onClick={() => go("obs")}>
              OBS connection settings
            </button>
            <button class="button" onClick={() => run(invoke("update_install"), (reply) => (typeof reply === "string" ? reply : JSON.stringify(reply)))}>
              Check for updates
            </button>
          </div>
        </Card>
        <Card
          title="Diagnostics"
          actions={
            <>
              <button class="button small" onClick={() => copyReport(report)}>
                Copy report
              </button>
              <button class="button small" onClick={() => run(invoke("open_logs"))}>
                Open logs
              </button>
            </>
          }
        >
          {report && <DiagnosticsFields report={report} />}
          <p class="muted small note-foot">Logs never contain passwords or tokens. They stay on this PC and are deleted after 7 days.</p>
        </Card>
      </div>
    </div>
  );
}
