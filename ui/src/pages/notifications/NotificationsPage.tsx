import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { fmtAge, type Tone } from "../../format";
import { confirm } from "../../shell/confirm";
import { useCoreEvents, useOnce } from "../../shell/hooks";
import { run } from "../../shell/run";
import { Card, Empty, PageHeader } from "../../shell/ui";
import { splitRows, UnreadableCard, type Shape, type UnreadableRow } from "../../shell/unreadable";
import { PrefsTable, WarningSliders } from "./Prefs";

/** The fields a row relies on. */
const ITEM_SHAPE: Shape = { id: "id", at: "opt_number", category: "text", priority: "text", title: "text", body: "text", read: "flag" };

export interface Item {
  id: number;
  at: number;
  category: string;
  priority: string;
  title: string;
  body: string;
  read: boolean;
}

export interface ListReply {
  items: Item[];
  unreadable: UnreadableRow[];
  prefs: Record<string, any>;
  categories: { id: string; label: string }[];
}

const PRIORITY_TONE: Record<string, Tone> = { high: "bad", normal: "info", low: "idle" };

function Row({ item, onRead }: { item: Item; onRead: (item: Item) => void }) {
  return (
    <li>
      <button class={`note ${item.read ? "read" : "unread"}`} data-testid="notification" onClick={() => onRead(item)}>
        <span class={`chip chip-${PRIORITY_TONE[item.priority] ?? "info"}`}>
          {!item.read && <span class="chip-dot" />}
          {item.category}
        </span>
        <span class="note-text">
          <span class="note-title">{item.title}</span>
          {item.body && <span class="note-body">{item.body}</span>}
        </span>
        <span class="age">{fmtAge(item.at)}</span>
      </button>
    </li>
  );
}

export default function NotificationsPage() {
  const [data, setData] = useState<ListReply | null>(null);
  const [filter, setFilter] = useState("all");
  const load = () =>
    invoke<any>("notifications_list").then((reply) => {
      const { rows, unreadable } = splitRows<Item>(reply?.items, reply?.unreadable, ITEM_SHAPE);
      setData({ ...reply, items: rows, unreadable });
    }, () => {});
  useEffect(() => {
    load();
  }, []);
  useCoreEvents((e) => {
    if (e.kind === "notification") load();
  });

  const items = (data?.items ?? []).filter((n) => filter === "all" || n.category === filter);
  const markRead = async (item: Item) => {
    if (item.read) return;
    await run(invoke("notifications_read", { id: item.id }));
    load();
  };
  const markAll = async () => {
    await run(invoke("notifications_read", {}), "All marked as read");
    load();
  };
  const clear = async () => {
    if (!(await confirm("Clear all notifications?", "Every notification in the list is deleted.", "Clear", true))) return;
    await run(invoke("notifications_clear"), "Cleared");
    load();
  };
  // One change of the preferences at a time: each sends the whole object, so
  // the next one starts from what the back end stored.
  const { busy: saving, once } = useOnce();
  const savePrefs = (prefs: Record<string, any>) =>
    once(async () => {
      const stored = await run(invoke("notifications_prefs", { prefs }));
      if (stored !== undefined) setData((d) => (d ? { ...d, prefs: stored } : d));
    });

  return (
    <div class="page notifications">
      <PageHeader title="Notifications" subtitle="Everything VANTORE noticed, newest first.">
        <button class="button" onClick={markAll}>
          Mark all read
        </button>
        <button class="button" onClick={clear}>
          Clear
        </button>
      </PageHeader>
      <div class="two-col">
        <Card class="list-card">
          <div class="chip-row filters" role="tablist">
            {["all", ...(data?.categories ?? []).map((c) => c.id)].map((id) => (
              <button key={id} role="tab" aria-selected={filter === id} class={`filter ${filter === id ? "active" : ""}`} onClick={() => setFilter(id)}>
                {id === "all" ? "All" : id}
              </button>
            ))}
          </div>
          {data && items.length === 0 && data.unreadable.length === 0 ? (
            <Empty title="All quiet">
              Stream starts and drops, OBS problems, device disconnects, performance warnings, clips and chat highlights land here.
            </Empty>
          ) : (
            <ul class="notes">
              {items.map((n) => (
                <Row key={n.id} item={n} onRead={markRead} />
              ))}
              {(data?.unreadable ?? []).map((row, i) => (
                <li key={`u${i}:${row.id}`}>
                  <UnreadableCard kind="notification" row={row} remove="notification_delete" onDeleted={load} />
                </li>
              ))}
            </ul>
          )}
        </Card>
        <div class="stack">
          <Card title="What to show">
            {data && <PrefsTable categories={data.categories} prefs={data.prefs} saving={saving} onSave={savePrefs} />}
            <p class="muted small">Pop-ups appear as desktop notifications when VANTORE isn't in front. High-priority alerts always pop up.</p>
          </Card>
          <Card title="Performance warnings">{data && <WarningSliders prefs={data.prefs} saving={saving} onSave={savePrefs} />}</Card>
          <button class="button" onClick={() => run(invoke("notifications_test"))}>
            Send a test notification
          </button>
        </div>
      </div>
    </div>
  );
}
