import type { ComponentType } from "preact";
import { useComputed } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { PageHeader } from "../../shell/ui";
import { store } from "../../store";
import { CustomizePanel } from "./CustomizePanel";
import { DEFAULT_LAYOUT, normalizeLayout, type Layout } from "./layout";
import { ChatWidget, ClipsWidget } from "./LinkWidgets";
import { AppsWidget, EventsWidget, ProfilesWidget } from "./ListWidgets";
import { NetworkWidget, SystemWidget } from "./PcWidgets";
import { ControlsWidget, StreamWidget } from "./StreamWidgets";

const RENDER: Record<string, ComponentType<{ go: (r: string) => void }>> = {
  stream: StreamWidget,
  controls: ControlsWidget,
  system: SystemWidget,
  network: NetworkWidget,
  apps: AppsWidget,
  profiles: ProfilesWidget,
  events: EventsWidget,
  chat: ChatWidget,
  clips: ClipsWidget,
};

export function Dashboard({ go }: { go: (r: string) => void }) {
  // Only these two are read here, so a new snapshot redraws the widgets
  // whose parts changed, not the whole page.
  const ready = useComputed(() => store().snap.value !== null).value;
  const streaming = useComputed(() => store().pick("obs").value?.streaming === true).value;
  const [layout, setLayout] = useState<Layout>(DEFAULT_LAYOUT);
  const [customizing, setCustomizing] = useState(false);
  useEffect(() => {
    invoke("settings_get", { key: "dashboard" }).then(
      (stored) => stored != null && setLayout(normalizeLayout(stored)),
      () => {},
    );
  }, []);
  const change = (next: Layout) => {
    setLayout(next);
    // Fire and forget: the layout already changed on screen.
    invoke("settings_set", { key: "dashboard", value: next }).catch(() => {});
  };
  if (!ready) return <div class="page-status">Starting…</div>;
  return (
    <div class="page dashboard">
      <PageHeader title="Dashboard" subtitle={streaming ? "You're live. Everything you need is on this page." : "Your streaming setup at a glance."}>
        <button class={`button ${customizing ? "primary" : ""}`} onClick={() => setCustomizing(!customizing)}>
          {customizing ? "Done" : "Customize"}
        </button>
      </PageHeader>
      {customizing && <CustomizePanel layout={layout} onChange={change} />}
      <div class="widget-grid" data-testid="widget-grid">
        {layout.order
          .filter((id) => !layout.hidden.includes(id) && RENDER[id])
          .map((id) => {
            const Widget = RENDER[id];
            return (
              <div key={id} class={`widget w-${id}`} data-widget={id}>
                <Widget go={go} />
              </div>
            );
          })}
      </div>
    </div>
  );
}
