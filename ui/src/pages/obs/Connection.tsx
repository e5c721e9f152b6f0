// Where OBS is and how to get in. The stored password never comes back to the
// page: the field only says whether one is saved.
import { useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { FieldError, useActionErrors } from "../../shell/errors";
import { useOnce } from "../../shell/hooks";
import { run } from "../../shell/run";
import { Card, Switch } from "../../shell/ui";
import type { Snapshot } from "../../store";
import { connectionErrorField, portArg } from "./logic";

export function ConnectionCard({ snap }: { snap: Snapshot }) {
  const config = snap.obs_config ?? {};
  const passwordSet = snap.obs_password_set === true;
  const connected = snap.obs?.status === "connected";
  const [host, setHost] = useState<string>(typeof config.host === "string" ? config.host : "127.0.0.1");
  const [port, setPort] = useState<string>(String(config.port ?? 4455));
  const [password, setPassword] = useState("");
  const [autoConnect, setAutoConnect] = useState<boolean>(config.auto_connect !== false);
  const { busy: saving, once } = useOnce();
  const { errors, fields, act } = useActionErrors();

  const save = (e: Event) => {
    e.preventDefault();
    return once(async () => {
      const args = { host, port: portArg(port), autoConnect, password: password === "" ? null : password };
      const outcome = await act("save", invoke("obs_configure", args), "Saved. Connecting to OBS…");
      // A refused save keeps what was typed, so it can be corrected and sent again.
      if (outcome.ok) setPassword("");
    });
  };

  const refusal = errors.save;
  const at = refusal ? connectionErrorField(fields.save ?? "") : null;
  return (
    <Card
      title="Connection"
      testid="obs-connection"
      actions={
        !connected && (
          <button class="button small" onClick={() => run(invoke("obs_reconnect"))}>
            Retry
          </button>
        )
      }
    >
      <form class="form" onSubmit={save}>
        <div class="form-row">
          <label class="form-field grow">
            <span class="field-label">Address</span>
            <input class={`input ${at === "host" ? "invalid" : ""}`} value={host} onInput={(e) => setHost(e.currentTarget.value)} spellcheck={false} />
          </label>
          <label class="form-field port">
            <span class="field-label">Port</span>
            <input class={`input ${at === "port" ? "invalid" : ""}`} type="number" value={port} onInput={(e) => setPort(e.currentTarget.value)} />
          </label>
        </div>
        {(at === "host" || at === "port") && <FieldError text={refusal} testid={`error-${at}`} />}
        <label class="form-field">
          <span class="field-label">Password</span>
          <input
            class={`input ${at === "password" ? "invalid" : ""}`}
            type="password"
            autocomplete="off"
            value={password}
            placeholder={passwordSet ? "••••••••" : "OBS WebSocket password"}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          <span class="hint">
            {passwordSet ? "A password is saved in the system keyring. Type to replace it." : "From OBS → Tools → WebSocket Server Settings → Show Connect Info"}
          </span>
        </label>
        {at === "password" && <FieldError text={refusal} testid="error-password" />}
        <div class="setting">
          <span>Connect automatically and keep reconnecting</span>
          <Switch checked={autoConnect} label="Connect automatically and keep reconnecting" onChange={setAutoConnect} />
        </div>
        <button class="button primary" type="submit" disabled={saving}>
          Save and connect
        </button>
        {at === "form" && <FieldError text={refusal} testid="error-form" />}
      </form>
    </Card>
  );
}
