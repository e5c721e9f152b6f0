// The development mock against the program's own command table: the program
// prints its table and decodes calls (src/commands/tools/command_table.cpp),
// and the mock must know the same commands and refuse the same arguments with
// the same sentences, codes and fields.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { errorText, type CallError } from "../../src/bridge";
import { COMMANDS, refuseCall } from "../../src/mock/args";
import { createMockBackend } from "../../src/mock/backend";

const PROGRAM = process.env.VANTORE_COMMAND_TABLE ?? resolve(import.meta.dirname, "../../../build/src/commands/vantore_command_table");

function program(args: string[], input?: string): string {
  if (!existsSync(PROGRAM)) throw new Error(`${PROGRAM} is missing: build the program first (make build)`);
  return execFileSync(PROGRAM, args, { input, encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
}

interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** The program's verdict on each call: its refusal (sentence, code, field), or null. */
function programVerdicts(calls: Call[]): (CallError | null)[] {
  const out = program(["--decode"], calls.map((c) => JSON.stringify(c)).join("\n") + "\n");
  return out.trimEnd().split("\n").map((line) => JSON.parse(line));
}

/** A verdict as text with its keys in one order, so the two sides compare. */
const verdictText = (v: CallError | null) => JSON.stringify(v && [v.message, v.code, v.field]);

const VALID: Record<string, unknown> = { text: "x", yes_no: true, u16: 1, size: 1, json: {}, record: {} };

// Records that their areas' readers accept.
const READER_VALUES: Record<string, unknown> = {
  config: { enabled: false, destinations: [] },
  app: { id: "x", name: "x", path: "/x" },
  group: { id: "x", name: "x", app_ids: [] },
  collection: { sources: [], scenes: [], current: "" },
  kind: "text",
};

/** Arguments every required key of the command reads from. */
function validArgs(args: { key: string; type: string; reader?: boolean }[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const { key, type, reader } of args) {
    if (reader) out[key] = READER_VALUES[key] ?? {};
    else if (type in VALID) out[key] = VALID[type];
  }
  return out;
}

// Values the page could send, chosen around each type's limits.
const PROBES: unknown[] = [
  undefined, null, "", "text", "ünï €", true, false, 0, 1, -1, 1.5, -0.25, 65535, 65536,
  4294967295, 4294967296, 0.0001, 1e-7, 123456.789, 0.1 + 0.2, 1.7976931348623157e308, 2 ** 53, 2 ** 63, -(2 ** 62), 1e20, 1e40, [], [1], {}, { a: 1 },
];

// These start the program itself, which takes seconds on a busy machine or
// in the sanitized build: more than the default 5 s limit.
const PROGRAM_LIMIT_MS = 60_000;

describe("the mock and the program's command table", () => {
  test("the mock reads the table the program prints", () => {
    expect(COMMANDS).toEqual(JSON.parse(program([])));
  }, PROGRAM_LIMIT_MS);

  test("the mock refuses every call the program refuses, with the same sentence, code and field", () => {
    const calls: Call[] = [
      { command: "no_such_command", args: {} },
      { command: "Settings_get", args: { key: "x" } },
    ];
    for (const spec of COMMANDS) {
      const valid = validArgs(spec.args);
      calls.push({ command: spec.name, args: valid });
      for (const arg of spec.args) {
        if (arg.reader) continue;
        for (const probe of PROBES) calls.push({ command: spec.name, args: { ...valid, [arg.key]: probe } });
      }
    }
    const expected = programVerdicts(calls);
    const refused = expected.filter((v) => v !== null).length;
    // The probes must reach both sides of the decoder.
    expect(refused).toBeGreaterThan(100);
    expect(expected.length - refused).toBeGreaterThan(100);
    const mismatches = calls
      .map((call, i) => ({ call, program: expected[i], mock: refuseCall(call.command, call.args) }))
      .filter((r) => verdictText(r.program) !== verdictText(r.mock));
    expect(mismatches).toEqual([]);
  }, PROGRAM_LIMIT_MS);

  test("the mock back end answers every command of the table and refuses through the table", async () => {
    const backend = createMockBackend({ quiet: true });
    const outcomes = await Promise.all(
      COMMANDS.map((spec) =>
        backend.invoke(spec.name, validArgs(spec.args)).then(
          () => "answered",
          (e: unknown) => errorText(e),
        ),
      ),
    );
    outcomes.forEach((outcome, i) => expect(outcome, COMMANDS[i].name).not.toMatch(/^(Command .* not found|invalid args)/));
    await expect(backend.invoke("no_such_command", {})).rejects.toEqual({ message: "Command no_such_command not found", code: "", field: "" });
    await expect(backend.invoke("settings_get", { key: 5 })).rejects.toEqual({
      message: "invalid args `key` for command `settings_get`: invalid type: integer `5`, expected a string",
      code: "args.invalid",
      field: "key",
    });
  });
});
