// Stored rows that don't read, on every page that lists stored records: each
// shows as a card of its own with the reader's sentence and only Delete, and
// the readable row beside them still shows. The rows and the sentences are
// the table the program's command tests read too.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { MockFixture } from "../../src/mock/backend";
import { calls, startSession, type Session } from "./harness";

interface Case {
  collection: string;
  label: string;
  row: unknown;
  problem: string;
}

const CASES: Case[] = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/data/unreadable_rows.json"), "utf8"));

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

interface PageCase {
  route: string;
  /** The page's own word for the record. */
  kind: string;
  remove: string;
  /** The readable row's locator and the text it shows. */
  readable: string;
  goodName: string;
  fixture: (rows: unknown[]) => MockFixture;
  /** The key a row at this place of the stored list is deleted by. */
  key: (row: unknown, place: number) => string | number;
}

const textId = (row: unknown) => (isObject(row) && typeof row.id === "string" && row.id ? row.id : null);
const GOOD_APP = { id: "good_app", name: "Good app", path: "/usr/bin/true" };

const PAGES: Record<string, PageCase> = {
  profiles: {
    route: "profiles",
    kind: "profile",
    remove: "profile_delete",
    readable: '[data-testid="profile-card"]',
    goodName: "Good profile",
    fixture: (rows) => ({ profiles: [{ id: "good", name: "Good profile" }, ...rows] }),
    key: (row, place) => textId(row) ?? `row_${place}`,
  },
  automations: {
    route: "auto",
    kind: "automation",
    remove: "automation_delete",
    readable: '[data-testid="automation-card"]',
    goodName: "Good automation",
    fixture: (rows) => ({
      automations: [{ id: "good", name: "Good automation", trigger: { kind: "obs.stream.started", params: {} }, actions: [{ kind: "notify", params: { title: "x" } }] }, ...rows],
    }),
    key: (row, place) => textId(row) ?? `row_${place}`,
  },
  apps: {
    route: "apps",
    kind: "app",
    remove: "app_delete",
    readable: '[data-testid="app-card"]',
    goodName: "Good app",
    fixture: (rows) => ({ launcherApps: [GOOD_APP, ...rows], launcherGroups: [] }),
    key: (row, place) => textId(row) ?? `row_${place}`,
  },
  launch_groups: {
    route: "apps",
    kind: "launch group",
    remove: "group_delete",
    readable: '[data-testid="group-row"]',
    goodName: "Good group",
    fixture: (rows) => ({ launcherApps: [GOOD_APP], launcherGroups: [{ id: "good", name: "Good group", app_ids: ["good_app"] }, ...rows] }),
    key: (row, place) => textId(row) ?? `row_${place}`,
  },
  destinations: {
    route: "multi",
    kind: "destination",
    remove: "multistream_forget",
    readable: "[data-dest]",
    goodName: "",
    fixture: (rows) => ({
      multistream: {
        enabled: false,
        destinations: [{ id: "good", platform: "custom", name: "Good platform", server: "rtmp://h/app", enabled: true, vertical: false, crop: "center", bitrate: 4500 }, ...rows],
      },
    }),
    key: (row, place) => textId(row) ?? `#${place}`,
  },
  notifications: {
    route: "notify",
    kind: "notification",
    remove: "notification_delete",
    readable: '[data-testid="notification"]',
    goodName: "Good notification",
    fixture: (rows) => ({
      notifications: [{ id: 1, at: Date.now() / 1000, category: "system", priority: "normal", title: "Good notification", body: "", read: false }, ...rows],
    }),
    key: (row) => (row as { id: number }).id,
  },
};

/** The table's rows of one collection, each with an id of its own where it has a usable one. */
function rowsOf(collection: string): { row: unknown; problem: string; label: string }[] {
  return CASES.filter((c) => c.collection === collection).map((c, i) => {
    let row = structuredClone(c.row);
    if (collection === "notifications") row = { ...(row as object), id: 100 + i };
    else if (textId(row)) row = { ...(row as object), id: `${textId(row)}_${i}` };
    return { row, problem: c.problem, label: c.label };
  });
}

async function open(p: PageCase, fixture: MockFixture): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator(`[data-route="${p.route}"]`).click();
  // A destination's name is in a text field, so any readable row will do there.
  await page.locator(p.readable).filter({ hasText: p.goodName }).first().waitFor();
  return page;
}

describe("a row that can't be read has a card of its own", () => {
  test.each(Object.keys(PAGES))("%s", async (collection) => {
    const p = PAGES[collection];
    const rows = rowsOf(collection);
    expect(rows.length).toBeGreaterThan(4);
    const page = await open(p, p.fixture(rows.map((r) => r.row)));
    const cards = page.locator(`[data-testid="unreadable-card"][data-kind="${p.kind}"]`);
    await expect.poll(() => cards.count()).toBe(rows.length);

    // Every readable row still shows, as an ordinary row.
    expect(await page.locator(p.readable).count()).toBe(1);
    // Each card: what it is, the reader's sentence, and nothing but Delete.
    for (let i = 0; i < rows.length; ++i) {
      const card = cards.nth(i);
      expect(await card.locator("b").textContent(), rows[i].label).toBe(`Can't read this ${p.kind}`);
      expect((await card.getByTestId("unreadable-problem").textContent())?.trim(), rows[i].label).toBe(rows[i].problem);
      expect(await card.locator("button, input, select, [role=switch]").count(), rows[i].label).toBe(1);
      expect(await card.getByRole("button").textContent()).toBe("Delete");
    }

    // Delete asks, then removes that row by the key it is stored under.
    const target = 2;
    await cards.nth(target).getByRole("button", { name: "Delete" }).click();
    const ask = page.getByRole("dialog", { name: `Delete this ${p.kind}?` });
    await ask.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => cards.count()).toBe(rows.length - 1);
    const sent = (await calls(page)).filter((c) => c.command === p.remove).map((c) => c.args);
    expect(sent).toEqual([{ id: p.key(rows[target].row, target + 1) }]);
    expect(await cards.nth(target).getByTestId("unreadable-problem").textContent()).toContain(rows[target + 1].problem);
    expect(await page.locator(p.readable).count()).toBe(1);
    await page.context().close();
  });
});

describe("the pages defend themselves", () => {
  // A reply whose record has a shape the page can't show (an older or a
  // newer program) gives a card of that row, never a blank page.
  test("profiles and automations with a listed record of the wrong shape", async () => {
    for (const [command, reply, kind, route, good] of [
      ["profiles_list", { profiles: [{ id: "a", name: "Shown", icon: "", sources: [], inputs: [], devices: [], apps: [] }, null, { id: "b", name: 5 }], unreadable: [], active: null }, "profile", "profiles", "Shown"],
      [
        "automations_list",
        {
          automations: [{ id: "a", name: "Shown", enabled: true, trigger: { kind: "obs.stream.started", params: null }, conditions: [], actions: [] }, { id: "b", name: "x", enabled: "yes" }],
          catalog: { triggers: [], conditions: [], actions: [] },
          runs: [],
        },
        "automation",
        "auto",
        "Shown",
      ],
    ] as const) {
      const page = await session.open({ quiet: true });
      await page.evaluate(([c, r]) => {
        const mock = (window as any).__vantoreMock;
        const invoke = mock.invoke.bind(mock);
        mock.invoke = (name: string, args: unknown) => (name === c ? Promise.resolve(structuredClone(r)) : invoke(name, args));
      }, [command, reply] as const);
      await page.locator(`[data-route="${route}"]`).click();
      await page.getByText(good).first().waitFor();
      const cards = page.locator(`[data-testid="unreadable-card"][data-kind="${kind}"]`);
      await expect.poll(() => cards.count()).toBe(kind === "profile" ? 2 : 1);
      expect(await cards.first().getByTestId("unreadable-problem").textContent()).toContain("It has a shape this page can't show.");
      await page.context().close();
    }
  });
});
