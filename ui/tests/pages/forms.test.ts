// Every form that stores something: its Save waits for the answer, so two
// quick clicks store once. The mock holds each answer back long enough for
// the second click to land while the first save is out.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { MockFixture } from "../../src/mock/backend";
import { calls, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const ANSWER_MS = 1500;

const app = (id: string, name: string) => ({ id, name, path: `/usr/bin/${id}`, args: [], cwd: null, category: "Chat", icon: null, auto_start: false, sort: 0 });

interface Form {
  kind: string;
  route: string;
  command: string;
  fixture: MockFixture;
  /** Opens the form, fills it in and gives its Save. */
  fill(page: Page): Promise<Locator>;
  /** What shows once the answer came. */
  answered(page: Page): Locator;
  /** How many copies of what was saved the page lists afterwards (null where saving twice can't copy). */
  copies?(page: Page): Promise<number>;
}

const FORMS: Form[] = [
  {
    kind: "profile",
    route: "profiles",
    command: "profile_save",
    fixture: { profiles: [] },
    async fill(page) {
      await page.getByRole("button", { name: "New profile" }).click();
      const editor = page.getByTestId("profile-editor");
      await editor.locator("input[placeholder='Just Chatting']").fill("Evening");
      return editor.getByRole("button", { name: "Save profile" });
    },
    answered: (page) => page.getByTestId("profile-card").first(),
    copies: (page) => page.getByTestId("profile-card").filter({ hasText: "Evening" }).count(),
  },
  {
    kind: "automation",
    route: "auto",
    command: "automation_save",
    fixture: { automations: [] },
    async fill(page) {
      await page.getByRole("button", { name: "New automation" }).click();
      const editor = page.getByTestId("automation-editor");
      await editor.locator("input[placeholder='Open VESK when I go live']").fill("Go live routine");
      await editor.getByRole("button", { name: "Action", exact: true }).click();
      return editor.getByRole("button", { name: "Save", exact: true });
    },
    answered: (page) => page.getByTestId("automation-card").first(),
    copies: (page) => page.getByTestId("automation-card").filter({ hasText: "Go live routine" }).count(),
  },
  {
    kind: "launcher app",
    route: "apps",
    command: "app_save",
    fixture: { launcherApps: [app("discord", "Discord")], launcherGroups: [] },
    async fill(page) {
      await page.getByRole("button", { name: "Add app" }).click();
      const editor = page.getByTestId("app-editor");
      await editor.getByTestId("app-path").fill("/usr/bin/tool");
      await editor.getByTestId("app-name").fill("Tool");
      return editor.getByRole("button", { name: "Save", exact: true });
    },
    answered: (page) => page.getByTestId("app-card").filter({ hasText: "Tool" }).first(),
    copies: (page) => page.getByTestId("app-card").filter({ hasText: "Tool" }).count(),
  },
  {
    kind: "launch group",
    route: "apps",
    command: "group_save",
    fixture: { launcherApps: [app("discord", "Discord")], launcherGroups: [] },
    async fill(page) {
      await page.getByRole("button", { name: "New group" }).click();
      const editor = page.getByTestId("group-editor");
      await editor.locator("input[placeholder='Stream night']").fill("Night");
      await editor.getByRole("button", { name: "+ Discord" }).click();
      return editor.getByRole("button", { name: "Save", exact: true });
    },
    answered: (page) => page.getByTestId("group-row").first(),
    copies: (page) => page.getByTestId("group-row").count(),
  },
  {
    kind: "multistream destination",
    route: "multi",
    command: "multistream_save",
    fixture: { multistream: { enabled: false, destinations: [] } },
    async fill(page) {
      await page.getByTestId("add-buttons").getByRole("button", { name: "Twitch" }).click();
      return page.getByTestId("platforms").getByRole("button", { name: "Save", exact: true });
    },
    answered: (page) => page.getByText("Multistreaming is off"),
  },
  {
    kind: "OBS connection",
    route: "obs",
    command: "obs_configure",
    fixture: {},
    async fill(page) {
      const card = page.getByTestId("obs-connection");
      await card.getByLabel("Address").fill("127.0.0.1");
      return card.getByRole("button", { name: "Save and connect" });
    },
    answered: (page) => page.getByText("Saved. Connecting to OBS…"),
  },
  {
    kind: "notification preferences",
    route: "notify",
    command: "notifications_prefs",
    fixture: {},
    async fill(page) {
      return page.getByRole("switch", { name: "apps sound" });
    },
    answered: (page) => page.getByRole("switch", { name: "apps sound", checked: true }).and(page.locator(":enabled")),
  },
];

describe("a double click stores once", () => {
  test.each(FORMS)("$kind", async (form) => {
    const page = await session.open({ quiet: true, ...form.fixture, slow: { [form.command]: ANSWER_MS } });
    await page.locator(`[data-route="${form.route}"]`).click();
    const save = await form.fill(page);
    await save.dblclick();
    // The first save is out: Save waits for its answer.
    expect(await save.isDisabled()).toBe(true);
    await form.answered(page).waitFor();
    expect((await calls(page)).filter((c) => c.command === form.command)).toHaveLength(1);
    if (form.copies) expect(await form.copies(page)).toBe(1);
    await page.context().close();
  });
});
