// Which widgets the Dashboard shows and in which order, as stored in the
// `dashboard` setting.
export interface Widget {
  id: string;
  label: string;
}

export const WIDGETS: Widget[] = [
  { id: "stream", label: "Stream status" },
  { id: "controls", label: "Quick controls" },
  { id: "system", label: "System" },
  { id: "network", label: "Network" },
  { id: "apps", label: "Quick launch" },
  { id: "profiles", label: "Profiles" },
  { id: "events", label: "Recent events" },
  { id: "chat", label: "Chat" },
  { id: "clips", label: "Clips" },
];

export interface Layout {
  order: string[];
  hidden: string[];
}

export const DEFAULT_LAYOUT: Layout = { order: WIDGETS.map((w) => w.id), hidden: [] };

const KNOWN = new Set(DEFAULT_LAYOUT.order);

const idList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/**
 * A stored layout made whole: unknown or repeated ids are dropped and every
 * widget the stored order lacks (one added since it was saved) goes last.
 */
export function normalizeLayout(stored: unknown): Layout {
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return DEFAULT_LAYOUT;
  const raw = stored as { order?: unknown; hidden?: unknown };
  const order = [...new Set(idList(raw.order).filter((id) => KNOWN.has(id)))];
  for (const id of DEFAULT_LAYOUT.order) if (!order.includes(id)) order.push(id);
  return { order, hidden: [...new Set(idList(raw.hidden))] };
}

export function moveWidget(layout: Layout, id: string, delta: -1 | 1): Layout {
  const order = [...layout.order];
  const from = order.indexOf(id);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= order.length) return layout;
  [order[from], order[to]] = [order[to], order[from]];
  return { ...layout, order };
}

export function setShown(layout: Layout, id: string, shown: boolean): Layout {
  const hidden = layout.hidden.filter((h) => h !== id);
  if (!shown) hidden.push(id);
  return { ...layout, hidden };
}

export function widgetLabel(id: string): string {
  return WIDGETS.find((w) => w.id === id)?.label ?? id;
}
