// Chat and clips come from the sibling clip app while it runs.
import { safeColour } from "../../format";
import { Card, Chip, Empty, LinkButton } from "../../shell/ui";
import { store } from "../../store";
import { clipIt } from "./StreamWidgets";

const DEFAULT_NAME_COLOUR = "#7fe9ff";

const fennorackOn = () => {
  const links = store().pick("links").value;
  return Array.isArray(links) && links.some((l: any) => l?.app === "fennorack" && l?.state === "connected");
};

export function ChatWidget({ go }: { go: (r: string) => void }) {
  const on = fennorackOn();
  const chat: any[] = Array.isArray(store().pick("chat").value) ? store().pick("chat").value : [];
  return (
    <Card title="Chat" actions={<Chip tone={on ? "ok" : "idle"} dot>Quorvane VESK</Chip>}>
      {!on ? (
        <Empty title="Chat isn't connected">
          Open Fennorack (Quorvane VESK is built in) and your Twitch, YouTube and Kick chat appears here.{" "}
          <LinkButton onClick={() => go("quorvane")}>Quorvane apps</LinkButton>
        </Empty>
      ) : chat.length === 0 ? (
        <p class="muted small">Waiting for chat messages…</p>
      ) : (
        <ul class="chat">
          {chat.slice(0, 9).map((m, i) => (
            <li key={m?.id ?? i} class="chat-line">
              <span class="platform-tag">{String(m?.platform ?? "").slice(0, 2).toUpperCase()}</span>
              <span class="chat-name" style={{ color: safeColour(m?.user?.color, DEFAULT_NAME_COLOUR) }}>
                {String(m?.user?.name ?? "")}
              </span>
              {": "}
              <span class="chat-text">{String(m?.text ?? "")}</span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function ClipsWidget({ go }: { go: (r: string) => void }) {
  const on = fennorackOn();
  const clips: any[] = Array.isArray(store().pick("clips").value) ? store().pick("clips").value : [];
  return (
    <Card title="Clips" actions={on && <button class="button small" onClick={clipIt}>Clip it</button>}>
      {!on ? (
        <Empty title="Fennorack isn't running">
          Open Fennorack to see new clips and save moments from here. <LinkButton onClick={() => go("quorvane")}>Quorvane apps</LinkButton>
        </Empty>
      ) : clips.length === 0 ? (
        <p class="muted small">No clips yet this session.</p>
      ) : (
        <ul class="list">
          {clips.slice(0, 5).map((c, i) => (
            <li key={c?.id ?? i} class="clip-row">
              <span class="grow">{c?.title || "Clip"}</span>
              {typeof c?.score === "number" && <span class="chip chip-info">{Math.round(c.score)}</span>}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
