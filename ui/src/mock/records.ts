// The program's record readers as the mock needs them: whether a stored row
// reads as its record, and if not the reader's sentence, word for word
// ("missing field `name` in a Profile", "invalid type: null, expected an
// App"). Fields are checked in the readers' order; the items of a list are
// not looked into.
import { describe } from "./args";

type Kind =
  | { t: "text" }
  | { t: "text_or" }
  | { t: "opt_text"; expected?: string }
  | { t: "flag" }
  | { t: "flag_or" }
  | { t: "list"; expected: string; required: boolean }
  /** `rangeIsValue`: a whole number out of range is refused as "invalid value". */
  | { t: "unsigned_or"; expected: string; max?: number; rangeIsValue?: boolean }
  | { t: "signed_or"; expected: string }
  | { t: "kind_and_params"; form: string };

interface Reader {
  /** What a value of another type is refused as expecting: "a Profile". */
  form: string;
  /** The fields of the array form; none: an array is refused like any non-object. */
  arrayFields?: string[];
  /** How many fields an array must give at least (0: all). */
  leastFields?: number;
  /** An array of another length is refused as "invalid length …". */
  lengthSentence?: boolean;
  /** Whether a field's refusal names the field, and the record it names after it. */
  words: { key: boolean; record?: string };
  fields: [string, Kind][];
}

const TEXT: Kind = { t: "text" };
const TEXT_OR: Kind = { t: "text_or" };
const FLAG_OR: Kind = { t: "flag_or" };

export const READERS: Record<string, Reader> = {
  profile: {
    form: "a Profile",
    arrayFields: ["id", "name", "icon", "scene", "transition", "sources", "inputs", "devices", "launch_group", "apps", "sort"],
    words: { key: true, record: "a Profile" },
    fields: [
      ["id", TEXT_OR],
      ["name", TEXT],
      ["icon", TEXT_OR],
      ["scene", { t: "opt_text" }],
      ["transition", { t: "opt_text" }],
      ["sources", { t: "list", expected: "a list", required: false }],
      ["inputs", { t: "list", expected: "a list", required: false }],
      ["devices", { t: "list", expected: "a list", required: false }],
      ["launch_group", { t: "opt_text" }],
      ["apps", { t: "list", expected: "a list", required: false }],
      ["sort", { t: "signed_or", expected: "a whole number" }],
    ],
  },
  automation: {
    form: "an Automation",
    arrayFields: ["id", "name", "enabled", "trigger", "conditions", "actions", "cooldown_s", "sort"],
    words: { key: true },
    fields: [
      ["id", TEXT_OR],
      ["name", TEXT],
      ["enabled", FLAG_OR],
      ["trigger", { t: "kind_and_params", form: "a Trigger" }],
      ["conditions", { t: "list", expected: "a sequence", required: false }],
      ["actions", { t: "list", expected: "a sequence", required: true }],
      ["cooldown_s", { t: "unsigned_or", expected: "a whole number from 0 up" }],
      ["sort", { t: "signed_or", expected: "a whole number" }],
    ],
  },
  app: {
    form: "an App",
    words: { key: true, record: "an App" },
    fields: [
      ["id", TEXT],
      ["name", TEXT],
      ["path", TEXT],
      ["args", { t: "list", expected: "a list of strings", required: false }],
      ["cwd", { t: "opt_text", expected: "a string or null" }],
      ["icon", { t: "opt_text", expected: "a string or null" }],
      ["category", TEXT_OR],
      ["auto_start", FLAG_OR],
      ["sort", { t: "signed_or", expected: "a 64-bit signed integer" }],
      ["desktop_id", { t: "opt_text", expected: "a string or null" }],
    ],
  },
  group: {
    form: "a LaunchGroup",
    words: { key: true, record: "a LaunchGroup" },
    fields: [
      ["id", TEXT],
      ["name", TEXT],
      ["app_ids", { t: "list", expected: "a list of strings", required: true }],
      ["delay_ms", { t: "unsigned_or", expected: "a non-negative integer" }],
      ["sort", { t: "signed_or", expected: "a 64-bit signed integer" }],
    ],
  },
  destination: {
    form: "struct Destination",
    arrayFields: ["id", "platform", "name", "server", "enabled", "vertical", "crop", "bitrate"],
    leastFields: 5,
    lengthSentence: true,
    words: { key: false },
    fields: [
      ["id", TEXT],
      ["platform", TEXT],
      ["name", TEXT],
      ["server", TEXT],
      ["enabled", { t: "flag" }],
      ["vertical", FLAG_OR],
      ["crop", TEXT_OR],
      ["bitrate", { t: "unsigned_or", expected: "u32", max: 4294967295, rangeIsValue: true }],
    ],
  },
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isWhole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);

/** The record as an object of its fields, or the sentence that refuses it. */
function asObject(value: unknown, r: Reader): Record<string, unknown> | string {
  if (isObject(value)) return value;
  if (Array.isArray(value) && r.arrayFields) {
    const least = r.leastFields || r.arrayFields.length;
    if (value.length >= least && value.length <= r.arrayFields.length) return Object.fromEntries(value.map((v, i) => [r.arrayFields![i], v]));
    if (r.lengthSentence) return `invalid length ${value.length}, expected ${r.form} with ${r.arrayFields.length} elements`;
  }
  return `invalid type: ${describe(value)}, expected ${r.form}`;
}

/** The reader's sentence for this value, or null when it reads. */
export function refuseRecord(reader: keyof typeof READERS, value: unknown): string | null {
  const r = READERS[reader];
  const object = asObject(value, r);
  if (typeof object === "string") return object;
  const place = (key: string, sentence: string) => (r.words.key ? `${sentence} for \`${key}\`${r.words.record ? ` in ${r.words.record}` : ""}` : sentence);
  const missing = (key: string) => `missing field \`${key}\`${r.words.record ? ` in ${r.words.record}` : ""}`;
  const wrong = (key: string, v: unknown, expected: string) => place(key, `invalid type: ${describe(v)}, expected ${expected}`);
  for (const [key, kind] of r.fields) {
    const has = Object.hasOwn(object, key);
    const v = object[key];
    switch (kind.t) {
      case "text":
      case "text_or":
        if (!has) {
          if (kind.t === "text") return missing(key);
          break;
        }
        if (typeof v !== "string") return wrong(key, v, "a string");
        break;
      case "opt_text":
        if (has && v !== null && typeof v !== "string") return wrong(key, v, kind.expected ?? "a string");
        break;
      case "flag":
      case "flag_or":
        if (!has) {
          if (kind.t === "flag") return missing(key);
          break;
        }
        if (typeof v !== "boolean") return wrong(key, v, "a boolean");
        break;
      case "list":
        if (!has) {
          if (kind.required) return missing(key);
          break;
        }
        if (!Array.isArray(v)) return wrong(key, v, kind.expected);
        break;
      case "unsigned_or":
        if (!has) break;
        if (!isWhole(v)) return wrong(key, v, kind.expected);
        if (v < 0 || v > (kind.max ?? Number.MAX_VALUE)) {
          return kind.rangeIsValue ? place(key, `invalid value: ${describe(v)}, expected ${kind.expected}`) : wrong(key, v, kind.expected);
        }
        break;
      case "signed_or":
        if (has && !isWhole(v)) return wrong(key, v, kind.expected);
        break;
      case "kind_and_params": {
        if (!has) return missing(key);
        if (!isObject(v) && !Array.isArray(v)) return `invalid type: ${describe(v)}, expected ${kind.form}`;
        const inner = Array.isArray(v) ? (v.length === 2 ? { kind: v[0], params: v[1] } : null) : v;
        if (inner === null) return `invalid type: array, expected ${kind.form}`;
        if (!Object.hasOwn(inner, "kind")) return "missing field `kind`";
        if (typeof inner.kind !== "string") return `invalid type: ${describe(inner.kind)}, expected a string for \`kind\``;
        break;
      }
    }
  }
  return null;
}

/** What a stored row whose text isn't JSON reads as. */
export const NOT_JSON = "Its stored data isn't JSON.";

export interface StoredRow {
  key: string;
  data: unknown;
}

/** Fixture rows as stored rows: a row's key is its `id` when that is text, else its place ("row_3"). */
export const storedRows = (rows: unknown[]): StoredRow[] =>
  rows.map((data, i) => ({ key: isObject(data) && typeof data.id === "string" && data.id ? data.id : `row_${i}`, data }));

/**
 * Stored rows split as the program's list commands split them: the records
 * that read, each under the key it is stored by (through `normalise`, which
 * fills the fields the program writes out), and the others as {id: key,
 * problem}.
 */
export function splitStored(reader: keyof typeof READERS, stored: StoredRow[], normalise: (row: any) => any) {
  const records: any[] = [];
  const unreadable: { id: string; problem: string }[] = [];
  for (const { key, data } of stored) {
    const problem = refuseRecord(reader, data);
    if (problem === null) records.push(normalise({ ...(Array.isArray(data) ? (asObject(data, READERS[reader]) as object) : (data as object)), id: key }));
    else unreadable.push({ id: key, problem });
  }
  return { records, unreadable };
}

/** The rows with `key` replaced by `data`, or `data` added at the end. */
export function putStored(stored: StoredRow[], key: string, data: unknown): StoredRow[] {
  const at = stored.findIndex((r) => r.key === key);
  return at >= 0 ? stored.map((r, i) => (i === at ? { key, data } : r)) : [...stored, { key, data }];
}
