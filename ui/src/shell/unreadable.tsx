// Stored rows that can't be read as their record. The back end lists them
// apart ({id, problem}); a listed record of a shape the page can't show joins
// them. Each gets a card of its own that offers only Delete.
import { invoke } from "../bridge";
import { confirm } from "./confirm";
import { run } from "./run";

export interface UnreadableRow {
  /** The key the row is stored under, which the delete command takes; null when even that can't be named. */
  id: string | number | null;
  problem: string;
}

/** What a listed record reads as when the page can't show it. */
export const PAGE_CANT_SHOW = "It has a shape this page can't show.";

const isObject = (v: unknown): v is Record<string, any> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Field kinds the page relies on: text, text or null, a list, a boolean, a number. */
export type Shape = Record<string, "text" | "opt_text" | "list" | "flag" | "number" | "opt_number" | "id" | "object">;

function fits(value: unknown, kind: Shape[string]): boolean {
  switch (kind) {
    case "text":
      return typeof value === "string";
    case "opt_text":
      return value === null || value === undefined || typeof value === "string";
    case "list":
      return Array.isArray(value);
    case "flag":
      return typeof value === "boolean";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "opt_number":
      return value === null || (typeof value === "number" && Number.isFinite(value));
    case "id":
      return typeof value === "string" || Number.isSafeInteger(value);
    case "object":
      return isObject(value);
  }
}

/**
 * Splits a reply's list into the records the page can show and the rows it
 * can't: the back end's unreadable rows, then listed records whose fields
 * don't have the shape the page relies on.
 */
export function splitRows<T>(records: unknown, unreadable: unknown, shape: Shape): { rows: T[]; unreadable: UnreadableRow[] } {
  const rows: T[] = [];
  const bad: UnreadableRow[] = [];
  for (const u of Array.isArray(unreadable) ? unreadable : []) {
    if (!isObject(u)) continue;
    bad.push({ id: typeof u.id === "string" || Number.isSafeInteger(u.id) ? u.id : null, problem: typeof u.problem === "string" ? u.problem : PAGE_CANT_SHOW });
  }
  for (const r of Array.isArray(records) ? records : []) {
    if (isObject(r) && Object.entries(shape).every(([key, kind]) => fits(r[key], kind))) rows.push(r as T);
    else bad.push({ id: isObject(r) && (typeof r.id === "string" || Number.isSafeInteger(r.id)) ? r.id : null, problem: PAGE_CANT_SHOW });
  }
  return { rows, unreadable: bad };
}

/**
 * One unreadable row: what it is, the reader's sentence and Delete (asked
 * first), sent as `{id}` to the collection's delete command.
 */
export function UnreadableCard({ kind, row, remove, onDeleted }: { kind: string; row: UnreadableRow; remove: string; onDeleted: (reply: unknown) => void }) {
  const del = async () => {
    if (row.id === null) return;
    if (!(await confirm(`Delete this ${kind}?`, "VANTORE can't read it, so it can't be opened or used.", "Delete", true))) return;
    const reply = await run(invoke(remove, { id: row.id }));
    if (reply !== undefined) onDeleted(reply);
  };
  return (
    <section class="card unreadable-card" data-testid="unreadable-card" data-kind={kind}>
      <div class="list-row">
        <span class="grow">
          <b>Can't read this {kind}</b>
          <span class="muted small unreadable-problem" data-testid="unreadable-problem">
            {" "}
            {row.problem}
          </span>
        </span>
      </div>
      {row.id !== null && (
        <div class="dialog-actions">
          <button class="button danger" onClick={del}>
            Delete
          </button>
        </div>
      )}
    </section>
  );
}
