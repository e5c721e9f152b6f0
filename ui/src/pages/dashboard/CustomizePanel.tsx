import { Icon } from "../../shell/icons";
import { Card, Switch } from "../../shell/ui";
import { moveWidget, setShown, widgetLabel, type Layout } from "./layout";

export function CustomizePanel({ layout, onChange }: { layout: Layout; onChange: (next: Layout) => void }) {
  const last = layout.order.length - 1;
  return (
    <Card title="Widgets" class="customize" testid="widgets-panel">
      <ul class="widget-list">
        {layout.order.map((id, i) => (
          <li key={id} class="widget-item" data-widget-item={id}>
            <Switch checked={!layout.hidden.includes(id)} label={widgetLabel(id)} onChange={(on) => onChange(setShown(layout, id, on))} />
            <span class="grow">{widgetLabel(id)}</span>
            <button class="icon-button" title="Move up" aria-label="Move up" disabled={i === 0} onClick={() => onChange(moveWidget(layout, id, -1))}>
              <Icon name="up" size={16} />
            </button>
            <button class="icon-button" title="Move down" aria-label="Move down" disabled={i === last} onClick={() => onChange(moveWidget(layout, id, 1))}>
              <Icon name="down" size={16} />
            </button>
          </li>
        ))}
      </ul>
    </Card>
  );
}
