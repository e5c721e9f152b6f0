import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { CATALOG } from "../../src/mock/automations";
import { INVISIBLE_NAMES } from "../names";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const MUTE_ON_B = {
  id: "auto_b",
  name: "Mute on B",
  enabled: true,
  trigger: { kind: "obs.scene.changed", params: { scene: "Gameplay" } },
  conditions: [{ kind: "is_live", params: { value: true } }],
  actions: [
    { kind: "obs.mute_input", params: { input: "Mic/Aux", muted: true }, delay_ms: 0 },
    { kind: "notify", params: { title: "Muted", priority: "normal" }, delay_ms: 1500 },
  ],
  cooldown_s: 10,
  sort: 0,
};

async function openAutomations(fixture: Record<string, unknown> = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="auto"]').click();
  await page.getByRole("heading", { name: "Automations" }).first().waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const editor = (page: Page) => page.getByTestId("automation-editor");

type Entry = { kind: string; params?: Record<string, string | string[]>; defaults?: Record<string, unknown> };

/** The yes/no and choice parameters of an entry with the catalogue's default of each. */
const defaulted = (entry: Entry) =>
  Object.entries(entry.params ?? {})
    .filter(([, type]) => type === "bool" || Array.isArray(type))
    .map(([name, type]) => ({ name, type, fallback: entry.defaults?.[name] }));

/** What a field shows for a value: "yes" / "no", or the choice itself. */
const shown = (type: string | string[], value: unknown) => (type === "bool" ? (value ? "yes" : "no") : String(value));

/** Every step of the editor, as [its locator, its catalogue entry]. */
const steps = (e: ReturnType<typeof editor>, kinds: { trigger: string; conditions: string[]; actions: string[] }) =>
  [
    [e.getByTestId("trigger"), CATALOG.triggers.find((t) => t.kind === kinds.trigger)!] as const,
    ...kinds.conditions.map((kind, i) => [e.getByTestId("condition").nth(i), CATALOG.conditions.find((c) => c.kind === kind)!] as const),
    ...kinds.actions.map((kind, i) => [e.getByTestId("action").nth(i), CATALOG.actions.find((a) => a.kind === kind)!] as const),
  ] as const;

describe("automations page", () => {
  test("every yes/no and choice field of the catalogue shows and saves what a run reads when it's missing", async () => {
    const threshold = "system.threshold";
    const kinds = { trigger: threshold, conditions: CATALOG.conditions.map((c) => c.kind), actions: CATALOG.actions.map((a) => a.kind) };
    const missing = {
      id: "auto_m",
      name: "Stored without them",
      trigger: { kind: threshold, params: { above: 50 } },
      conditions: kinds.conditions.map((kind) => ({ kind })),
      actions: kinds.actions.map((kind) => ({ kind, params: kind === "open_url" ? { url: "https://example.org/" } : {} })),
    };
    const page = await openAutomations({ automations: [missing] });
    const e = editor(page);
    const everyDefault = async (automation: any) => {
      const records = [automation.trigger, ...automation.conditions, ...automation.actions];
      const entries = steps(e, kinds).map(([, entry]) => entry as Entry);
      const fields = entries.flatMap((entry, i) => defaulted(entry).map((f) => ({ kind: entry.kind, ...f, saved: records[i].params?.[f.name] })));
      expect(fields.filter((f) => f.fallback === undefined)).toEqual([]);
      expect(fields.map((f) => [f.kind, f.name, f.saved])).toEqual(fields.map((f) => [f.kind, f.name, f.fallback]));
      return fields.length;
    };

    // A new automation with every kind: the fields show the defaults and the save writes them.
    await page.getByRole("button", { name: "New automation" }).click();
    await e.locator("input[placeholder='Open VESK when I go live']").fill("Every kind");
    await e.getByLabel("Trigger").selectOption(threshold);
    await e.getByTestId("trigger").getByLabel("above").fill("50");
    for (const [i, kind] of kinds.conditions.entries()) {
      await e.getByRole("button", { name: "Condition", exact: true }).click();
      await e.getByLabel(`Condition ${i + 1}`, { exact: true }).selectOption(kind);
    }
    for (const [i, kind] of kinds.actions.entries()) {
      await e.getByRole("button", { name: "Action", exact: true }).click();
      await e.getByLabel(`Action ${i + 1}`, { exact: true }).selectOption(kind);
    }
    await e.getByTestId("action").nth(kinds.actions.indexOf("open_url")).getByLabel("url").fill("https://example.org/");
    for (const [step, entry] of steps(e, kinds)) {
      for (const f of defaulted(entry as Entry)) expect([entry.kind, f.name, await step.getByLabel(f.name.replace(/_/g, " "), { exact: true }).inputValue()]).toEqual([entry.kind, f.name, shown(f.type, f.fallback)]);
    }
    await e.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByTestId("automation-card").filter({ hasText: "Every kind" }).waitFor();
    expect(await everyDefault((await sent(page, "automation_save"))[0].automation)).toBe(8);

    // A stored automation without them: the same defaults show and are saved back.
    await page.getByRole("button", { name: "Edit Stored without them" }).click();
    const apply = e.getByTestId("action").nth(kinds.actions.indexOf("apply_profile"));
    expect(await apply.getByLabel("allow live").inputValue()).toBe("no");
    expect(await e.getByTestId("action").nth(kinds.actions.indexOf("notify")).getByLabel("priority").inputValue()).toBe("normal");
    await e.getByRole("button", { name: "Save", exact: true }).click();
    await e.waitFor({ state: "detached" });
    const resaved = (await sent(page, "automation_save"))[1].automation;
    expect(resaved.actions[kinds.actions.indexOf("apply_profile")].params.allow_live).toBe(false);
    expect(await everyDefault(resaved)).toBe(8);
    await page.context().close();
  }, 90_000); // a step of every kind, picked one by one

  test("a name of invisible characters is refused with the sentence of an empty one", async () => {
    const page = await openAutomations({ automations: [] });
    await page.getByRole("button", { name: "New automation" }).click();
    const e = editor(page);
    await e.getByRole("button", { name: "Action", exact: true }).click();
    const name = e.locator("input[placeholder='Open VESK when I go live']");
    for (const [label, text] of [INVISIBLE_NAMES[0], ...INVISIBLE_NAMES.filter(([, t]) => /[\u200b\u3164\u2060\ufeff]/.test(t))]) {
      await name.fill(text);
      await e.getByRole("button", { name: "Save", exact: true }).click();
      await expect.poll(async () => [label, await e.getByTestId("editor-error").textContent()]).toEqual([label, "Give the automation a name."]);
      await e.getByRole("button", { name: "Save", exact: true }).and(page.locator(":enabled")).waitFor();
    }
    expect(await page.getByTestId("automation-card").count()).toBe(0);
    await page.context().close();
  }, 60_000);

  test("the list: summary, last run, history with deleted automations, reload on automation.ran", async () => {
    const now = Date.now() / 1000;
    const page = await openAutomations({
      automations: [MUTE_ON_B, { name: "broken row" }],
      runs: [
        { automation_id: "auto_gone", at: now - 30, ok: true, detail: "Scene → Live" },
        { automation_id: "auto_b", at: now - 120, ok: false, detail: "⚠ obs.mute_input: OBS refused: no such input" },
      ],
    });
    const card = page.getByTestId("automation-card").filter({ hasText: "Mute on B" });
    expect(await card.getByTestId("automation-summary").textContent()).toBe(
      " When scene changes · if 1 condition → mute / unmute an obs input, then show a notification",
    );
    expect(await card.getByTestId("last-run").textContent()).toBe("failed 2 min ago");
    // A stored row that doesn't read is listed as a card of its own, with no switch.
    expect(await page.getByTestId("automation-card").filter({ hasText: "broken row" }).count()).toBe(0);
    const broken = page.getByTestId("unreadable-card");
    expect(await broken.count()).toBe(1);
    expect(await broken.getByTestId("unreadable-problem").textContent()).toBe(" missing field `trigger`");
    expect(await broken.getByRole("switch").count()).toBe(0);

    const rows = page.getByTestId("run-row");
    expect(await rows.count()).toBe(2);
    expect(await rows.nth(0).textContent()).toContain("Deleted automation");
    expect(await rows.nth(0).getAttribute("class")).toContain("run-ok");
    expect(await rows.nth(1).textContent()).toContain("Mute on B");
    expect(await rows.nth(1).getAttribute("class")).toContain("run-bad");

    const before = (await sent(page, "automations_list")).length;
    await emit(page, "automation.ran", { id: "auto_b", name: "Mute on B", ok: true, detail: "x" });
    await expect.poll(async () => (await sent(page, "automations_list")).length).toBe(before + 1);
    await page.context().close();
  });

  test("an empty list offers the examples, each opening its editor", async () => {
    const page = await openAutomations({});
    await page.getByText("Automate the boring parts").waitFor();
    await page.getByText("Every run shows here with what it did, or why it didn't.").waitFor();
    const names = ["Open VESK when I go live", "Open recordings when the stream ends", "Warn me when RAM is high", "Mic unplugged alert", "Reconnect OBS"];
    for (const name of names) {
      await page.getByRole("button", { name: "+ " + name }).click();
      await editor(page).waitFor();
      expect(await editor(page).locator("h2").textContent()).toBe("New automation");
      expect(await editor(page).locator("input[placeholder='Open VESK when I go live']").inputValue()).toBe(name);
      await editor(page).getByRole("button", { name: "Cancel" }).click();
    }
    // The RAM example, saved as it stands.
    await page.getByRole("button", { name: "+ Warn me when RAM is high" }).click();
    expect(await editor(page).getByLabel("metric").inputValue()).toBe("ram");
    expect(await editor(page).getByLabel("above").inputValue()).toBe("90");
    expect(await editor(page).getByLabel("priority").inputValue()).toBe("high");
    await editor(page).getByRole("button", { name: "Save" }).click();
    await page.getByTestId("automation-card").filter({ hasText: "Warn me when RAM is high" }).waitFor();
    const saved = (await sent(page, "automation_save"))[0].automation;
    expect(saved.trigger).toEqual({ kind: "system.threshold", params: { metric: "ram", above: 90, for_s: 20 } });
    expect(saved.cooldown_s).toBe(10);
    expect(saved.enabled).toBe(true);
    await page.context().close();
  });

  test("the editor: catalogue fields, delays in ms, kind changes, the stop-record warning, a refusal keeps it open", async () => {
    const page = await openAutomations({
      automations: [MUTE_ON_B],
      extraTriggers: [{ kind: "stream.raid", label: "Someone raids you", params: { min_viewers: "number", from_channel: "text?" } }],
    });
    await page.getByRole("button", { name: "Edit Mute on B" }).click();
    const e = editor(page);
    expect(await e.locator("h2").textContent()).toBe('Edit "Mute on B"');

    // A trigger the page has never heard of comes with its fields.
    await e.getByLabel("Trigger").selectOption({ label: "Someone raids you" });
    expect(await e.getByLabel("min viewers").count()).toBe(1);
    expect(await e.getByLabel("from channel").getAttribute("placeholder")).toBe("optional");
    await e.getByLabel("min viewers").fill("25");

    // Changing an action's kind clears its parameters and keeps its delay.
    expect(await e.getByLabel("Action 2 delay").inputValue()).toBe("1.5");
    await e.getByLabel("Action 2", { exact: true }).selectOption({ label: "Switch scene" });
    expect(await e.getByLabel("Action 2 delay").inputValue()).toBe("1.5");
    expect(await e.getByLabel("scene", { exact: true }).last().inputValue()).toBe("");
    await e.getByLabel("scene", { exact: true }).last().selectOption("Gameplay");

    // Stop recording warns.
    await e.getByRole("button", { name: "Action", exact: true }).click();
    await e.getByLabel("Action 3", { exact: true }).selectOption({ label: "Stop recording" });
    expect(await e.getByTestId("stop-record-warning").textContent()).toBe("This stops your recording automatically. Make sure that's what you want.");
    await e.getByLabel("Action 3 delay").fill("2.25");

    await e.getByRole("button", { name: "Save" }).click();
    await page.getByTestId("automation-card").filter({ hasText: "someone raids you" }).waitFor();
    const saved = (await sent(page, "automation_save"))[0].automation;
    expect(saved.trigger).toEqual({ kind: "stream.raid", params: { min_viewers: 25 } });
    expect(saved.actions).toEqual([
      { kind: "obs.mute_input", params: { input: "Mic/Aux", muted: true }, delay_ms: 0 },
      { kind: "obs.switch_scene", params: { scene: "Gameplay" }, delay_ms: 1500 },
      { kind: "obs.stop_record", params: {}, delay_ms: 2250 },
    ]);

    // The back end's refusal shows in red inside the dialog, which stays.
    await page.getByRole("button", { name: "Edit Mute on B" }).click();
    await e.getByLabel("Cooldown").fill("1");
    await e.getByRole("button", { name: "Save" }).click();
    const refusal = e.getByTestId("editor-error");
    await refusal.waitFor();
    expect(await refusal.textContent()).toBe("Cooldown must be at least 2 seconds.");
    expect(await refusal.getAttribute("class")).toContain("error-text");
    expect(await e.isVisible()).toBe(true);
    await page.context().close();
  });

  test("the switch saves at once; Test and Delete ask first", async () => {
    const page = await openAutomations({ automations: [MUTE_ON_B], live: true });
    const card = page.getByTestId("automation-card");
    await card.getByRole("switch").click();
    await page.getByTestId("toast").filter({ hasText: "Automation off" }).waitFor();
    expect((await sent(page, "automation_save"))[0].automation.enabled).toBe(false);
    await card.getByRole("switch").click();
    await page.getByTestId("toast").filter({ hasText: "Automation on" }).waitFor();

    await card.getByRole("button", { name: "Test" }).click();
    const ask = page.getByRole("dialog", { name: 'Test "Mute on B"?' });
    await ask.waitFor();
    expect(await ask.textContent()).toContain("Its actions run now, for real (conditions still apply).");
    await ask.getByRole("button", { name: "Cancel" }).click();
    expect(await sent(page, "automation_test")).toEqual([]);
    await card.getByRole("button", { name: "Test" }).click();
    await page.getByRole("dialog", { name: 'Test "Mute on B"?' }).getByRole("button", { name: "Run now" }).click();
    await page.getByTestId("toast").filter({ hasText: "Ran: Mic/Aux muted · Notification shown" }).waitFor();
    expect(await sent(page, "automation_test")).toEqual([{ id: "auto_b" }]);
    await page.getByTestId("run-row").filter({ hasText: "Mic/Aux muted" }).waitFor();

    await page.getByRole("button", { name: "Edit Mute on B" }).click();
    await editor(page).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: 'Delete "Mute on B"?' }).getByRole("button", { name: "Delete" }).click();
    await page.getByText("Automate the boring parts").waitFor();
    expect(await sent(page, "automation_delete")).toEqual([{ id: "auto_b" }]);
    // Its runs stay, now under "Deleted automation".
    await page.getByTestId("run-row").filter({ hasText: "Deleted automation" }).first().waitFor();
    await page.context().close();
  });
});
