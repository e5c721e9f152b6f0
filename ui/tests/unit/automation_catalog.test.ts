// The automation editor against the program's own catalogue (printed by
// src/commands/tools/command_table.cpp): the mock sends the same one, and for
// every yes/no and choice parameter the editor shows and saves the default
// the catalogue gives, which the program's tests hold its runs to.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { CATALOG } from "../../src/mock/automations";
import { shownParam, withShownDefaults, type Catalog, type CatalogEntry } from "../../src/pages/automations/logic";

const PROGRAM = process.env.VANTORE_COMMAND_TABLE ?? resolve(import.meta.dirname, "../../../build/src/commands/vantore_command_table");

function programCatalog(): Catalog {
  if (!existsSync(PROGRAM)) throw new Error(`${PROGRAM} is missing: build the program first (make build)`);
  return JSON.parse(execFileSync(PROGRAM, ["--catalog"], { encoding: "utf8" }));
}

/** Every parameter of the catalogue with its entry. */
function parameters(catalog: Catalog): { list: string; entry: CatalogEntry; name: string; type: string | string[] }[] {
  return (["triggers", "conditions", "actions"] as const).flatMap((list) =>
    catalog[list].flatMap((entry) => Object.entries(entry.params ?? {}).map(([name, type]) => ({ list, entry, name, type }))),
  );
}

describe("the automation catalogue", () => {
  const catalog = programCatalog();

  test("the mock sends the program's catalogue", () => {
    expect(CATALOG).toEqual(catalog);
  });

  test("every yes/no and choice field shows and saves the catalogue's default for a missing or mistyped parameter", () => {
    const shownOnes = parameters(catalog).filter((p) => p.type === "bool" || Array.isArray(p.type));
    expect(shownOnes.map((p) => `${p.entry.kind}.${p.name}`)).toEqual([
      "system.threshold.metric",
      "is_live.value",
      "is_recording.value",
      "app_running.value",
      "obs.set_source_visible.visible",
      "obs.mute_input.muted",
      "apply_profile.allow_live",
      "notify.priority",
    ]);
    for (const { entry, name, type } of shownOnes) {
      const fallback = entry.defaults?.[name];
      expect([entry.kind, name, typeof fallback]).toEqual([entry.kind, name, type === "bool" ? "boolean" : "string"]);
      const mistyped = type === "bool" ? "yes" : 5;
      for (const value of [undefined, null, mistyped]) {
        expect([entry.kind, name, value, shownParam(entry, name, value)]).toEqual([entry.kind, name, value, fallback]);
        expect([entry.kind, name, value, withShownDefaults(entry, value === undefined ? {} : { [name]: value })[name]]).toEqual([entry.kind, name, value, fallback]);
      }
    }
    const apply = catalog.actions.find((a) => a.kind === "apply_profile");
    expect(withShownDefaults(apply, { profile_id: "prof_a" })).toEqual({ profile_id: "prof_a", allow_live: false });
  });

  test("other fields keep what is there and add nothing", () => {
    for (const { entry, name, type } of parameters(catalog).filter((p) => p.type !== "bool" && !Array.isArray(p.type))) {
      expect([entry.kind, name, type, withShownDefaults(entry, {})[name]]).toEqual([entry.kind, name, type, undefined]);
      expect(withShownDefaults(entry, { [name]: "typed" })[name]).toBe("typed");
      expect(entry.defaults?.[name]).toBeUndefined();
    }
  });
});
