// The mock reads a call's arguments the way the program's command table does:
// the same commands, the same keys and types, the same refusal sentences.
// commands.json is the table as the program prints it
// (build/src/commands/vantore_command_table > ui/src/mock/commands.json);
// a unit test holds both to the program.
import type { CallError } from "../bridge-types";
import table from "./commands.json";

export type ArgType =
  | "text"
  | "opt_text"
  | "yes_no"
  | "opt_yes_no"
  | "u16"
  | "opt_u32"
  | "opt_i64"
  | "size"
  | "opt_f32"
  | "json"
  | "opt_json"
  | "record";

export interface CommandArgs {
  name: string;
  /** `reader`: a record the program reads with its area's own reader (the relay's destinations). */
  args: { key: string; type: string; reader?: boolean }[];
}

export const COMMANDS: readonly CommandArgs[] = table as CommandArgs[];

const BY_NAME = new Map(COMMANDS.map((c) => [c.name, c]));

/** The code of an argument the program's decoder refuses; the argument is the field. */
export const ARGS_INVALID = "args.invalid";

/** A refusal as the shell hands it to the page. */
export function refusal(message: string, code = "", field = ""): CallError {
  return { message, code, field };
}

/** Whatever a mock handler threw, as the shell's refusal: a sentence alone has no code or field. */
export function asRefusal(err: unknown): CallError {
  if (typeof err === "string") return refusal(err);
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    const e = err as { message: string; code?: unknown; field?: unknown };
    return refusal(e.message, typeof e.code === "string" ? e.code : "", typeof e.field === "string" ? e.field : "");
  }
  return refusal(String(err));
}

const EXPECTED: Record<ArgType, string> = {
  text: "a string",
  opt_text: "a string",
  yes_no: "a boolean",
  opt_yes_no: "a boolean",
  u16: "an integer from 0 to 65535",
  opt_u32: "an integer from 0 to 4294967295",
  opt_i64: "a 64-bit signed integer",
  size: "a non-negative integer",
  opt_f32: "a number",
  json: "any value",
  opt_json: "any value",
  record: "any value",
};

const OPTIONAL = new Set<string>(["opt_text", "opt_yes_no", "opt_u32", "opt_i64", "opt_f32", "opt_json"]);

const TWO_63 = 2 ** 63;
const TWO_64 = 2 ** 64;

// What the JSON text of `v` reads as on the other side: whole numbers that
// fit in 64 bits are integers there, everything else a floating point.
const isInteger = (v: number) => Number.isInteger(v) && v >= -TWO_63 && v < TWO_64;

/**
 * A floating point as the program prints it: printf's %g at the fewest
 * digits that read back as the same value (scientific below 1e-4 and from
 * 10^digits on).
 */
function shortestDouble(v: number): string {
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(v.toExponential());
  if (!m) return String(v);
  const [, sign, lead, frac = "", expText] = m;
  const exp = Number(expText);
  const digits = lead + frac;
  if (exp < -4 || exp >= digits.length) {
    return `${sign}${lead}${frac ? "." + frac : ""}e${exp < 0 ? "-" : "+"}${String(Math.abs(exp)).padStart(2, "0")}`;
  }
  if (exp < 0) return `${sign}0.${"0".repeat(-exp - 1)}${digits}`;
  return digits.length === exp + 1 ? sign + digits : `${sign}${digits.slice(0, exp + 1)}.${digits.slice(exp + 1)}`;
}

export function describe(v: unknown): string {
  if (v === null) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") return isInteger(v) ? `integer \`${JSON.stringify(v)}\`` : `floating point \`${shortestDouble(v)}\``;
  if (typeof v === "string") return `string ${JSON.stringify(v)}`;
  if (Array.isArray(v)) return "array";
  return "object";
}

function readOne(command: string, key: string, type: ArgType, reader: boolean, args: Record<string, unknown>): CallError | null {
  const invalid = (detail: string) => refusal(`invalid args \`${key}\` for command \`${command}\`: ${detail}`, ARGS_INVALID, key);
  const wrongType = (v: unknown) => invalid(`invalid type: ${describe(v)}, expected ${EXPECTED[type]}`);
  const wrongValue = (v: unknown) => invalid(`invalid value: ${describe(v)}, expected ${EXPECTED[type]}`);
  const value = Object.hasOwn(args, key) ? args[key] : undefined;
  // JSON.stringify leaves out keys whose value is undefined.
  if (value === undefined) return OPTIONAL.has(type) ? null : invalid(`command ${command} missing required key ${key}`);
  // A record with a reader of its own is judged by the mock's area, as the program's reader does.
  if (reader) return null;
  if (value === null && (OPTIONAL.has(type) || type === "json" || type === "record")) return null;
  const unsigned = (max: number) => {
    if (typeof value !== "number" || !isInteger(value)) return wrongType(value);
    return value < 0 || value > max ? wrongValue(value) : null;
  };
  switch (type) {
    case "text":
    case "opt_text":
      return typeof value === "string" ? null : wrongType(value);
    case "yes_no":
    case "opt_yes_no":
      return typeof value === "boolean" ? null : wrongType(value);
    case "u16":
      return unsigned(65535);
    case "opt_u32":
      return unsigned(4294967295);
    case "size":
      return unsigned(Number.MAX_VALUE);
    case "opt_i64":
      if (typeof value !== "number" || !isInteger(value)) return wrongType(value);
      return value >= TWO_63 ? wrongValue(value) : null;
    case "opt_f32":
      return typeof value === "number" ? null : wrongType(value);
    default:
      return null;
  }
}

/** The program's refusal of this call (sentence, code, field), or null when it reads. */
export function refuseCall(command: string, args: Record<string, unknown>): CallError | null {
  const spec = BY_NAME.get(command);
  if (!spec) return refusal(`Command ${command} not found`);
  for (const { key, type, reader } of spec.args) {
    const refusal = readOne(command, key, type as ArgType, reader === true, args);
    if (refusal) return refusal;
  }
  return null;
}
