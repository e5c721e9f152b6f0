import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, startSession, type Session } from "./harness";
import { INVISIBLE_NAMES } from "../names";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const SOURCE = { scene: "Gameplay", source: "Webcam", visible: false };

async function openProfiles(fixture: Record<string, unknown> = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="profiles"]').click();
  await page.getByRole("heading", { name: "Profiles" }).first().waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);

describe("profiles page", () => {
  test("switching shows the plan: Switch while not live, Switch while live for on-air changes", async () => {
    const profiles = [
      { id: "prof_a", name: "Chatting", scene: "Just Chatting", sources: [SOURCE] },
      { id: "prof_b", name: "Quiet", transition: "Cut" },
    ];
    for (const live of [false, true]) {
      const page = await openProfiles({ profiles, live });
      const card = page.getByTestId("profile-card").filter({ hasText: "Chatting" });
      await card.getByRole("button", { name: "Switch to this" }).click();
      const dialog = page.getByTestId("switch-dialog");
      await dialog.waitFor();
      expect(await dialog.locator("h2").textContent()).toBe('Switch to "Chatting"?');
      expect(await dialog.getByTestId("plan-row").count()).toBe(2);
      expect(await dialog.getByTestId("live-warning").count()).toBe(live ? 1 : 0);
      const confirmName = live ? "Switch while live" : "Switch";
      await dialog.getByRole("button", { name: confirmName, exact: true }).click();
      await page.getByTestId("profile-card").filter({ hasText: "Active" }).filter({ hasText: "Chatting" }).waitFor();
      expect(await sent(page, "profile_apply")).toEqual([{ id: "prof_a", allowLive: true }]);

      // Only off-air changes while live: plain "Switch".
      await page.getByTestId("profile-card").filter({ hasText: "Quiet" }).getByRole("button", { name: "Switch to this" }).click();
      await page.getByTestId("switch-dialog").waitFor();
      expect(await page.getByTestId("switch-dialog").getByRole("button", { name: "Switch", exact: true }).count()).toBe(1);
      await page.getByTestId("switch-dialog").getByRole("button", { name: "Cancel" }).click();
      await page.context().close();
    }
  });

  test("a capture is stored only by Save profile; Leave as is without a level removes the entry", async () => {
    const page = await openProfiles({ profiles: [] });
    await page.getByRole("button", { name: "+ Podcast" }).click();
    const editor = page.getByTestId("profile-editor");
    await editor.waitFor();
    expect(await editor.locator("input[placeholder='Just Chatting']").inputValue()).toBe("Podcast");
    expect(await sent(page, "profile_capture")).toEqual([{ name: "Podcast" }]);
    expect(await sent(page, "profile_save")).toEqual([]);

    // The capture holds every OBS input. Music to "Leave as is" keeps it while
    // its level is stored; clearing the level too drops the entry.
    await editor.getByLabel("Music mute").selectOption("leave");
    await editor.getByLabel("Mic/Aux mute").selectOption("leave");
    await editor.getByTestId("input-row").filter({ hasText: "Music" }).getByRole("checkbox").uncheck();
    await editor.getByRole("button", { name: "Save profile" }).click();
    await page.getByTestId("profile-card").filter({ hasText: "Podcast" }).waitFor();
    const saved = (await sent(page, "profile_save"))[0].profile;
    expect(saved.inputs.map((i: any) => i.name)).toEqual(["Mic/Aux", "Desktop Audio"]);
    expect(saved.icon).toBe("🎬");
    await page.context().close();
  });

  test("Delete asks first", async () => {
    const page = await openProfiles({ profiles: [{ id: "prof_a", name: "Chatting" }] });
    await page.getByTestId("profile-card").getByRole("button", { name: "Edit" }).click();
    await page.getByTestId("profile-editor").getByRole("button", { name: "Delete" }).click();
    const ask = page.getByRole("dialog", { name: 'Delete "Chatting"?' });
    await ask.waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    expect(await sent(page, "profile_delete")).toEqual([]);
    await page.getByTestId("profile-editor").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: 'Delete "Chatting"?' }).getByRole("button", { name: "Delete" }).click();
    await page.getByText("Make your first profile").waitFor();
    expect(await sent(page, "profile_delete")).toEqual([{ id: "prof_a" }]);
    await page.context().close();
  });

  test("at a 1024×700 window the source row's Add stays inside the editor; each device row has its Include", async () => {
    const page = await session.open({ quiet: true, profiles: [] }, { width: 1024, height: 700 });
    await page.locator('[data-route="profiles"]').click();
    await page.getByRole("button", { name: "New profile" }).click();
    const editor = page.getByTestId("profile-editor");
    const add = editor.getByTestId("source-add").getByRole("button", { name: "Add" });
    await add.scrollIntoViewIfNeeded();
    const button = (await add.boundingBox())!;
    const dialog = (await editor.boundingBox())!;
    expect(button.x).toBeGreaterThanOrEqual(dialog.x);
    expect(button.y).toBeGreaterThanOrEqual(dialog.y);
    expect(button.x + button.width).toBeLessThanOrEqual(dialog.x + dialog.width);
    expect(button.y + button.height).toBeLessThanOrEqual(dialog.y + dialog.height);
    // The dialog itself fits the window and scrolls inside it.
    expect(dialog.x).toBeGreaterThanOrEqual(0);
    expect(dialog.y).toBeGreaterThanOrEqual(0);
    expect(dialog.x + dialog.width).toBeLessThanOrEqual(1024);
    expect(dialog.y + dialog.height).toBeLessThanOrEqual(700);

    // The note asks to tick Include: every device row has one, and it stores the device.
    const rows = editor.getByTestId("device-row");
    await rows.first().waitFor();
    expect(await rows.getByLabel("Include", { exact: true }).count()).toBe(await rows.count());
    const first = rows.first();
    const name = (await first.locator(".grow").textContent())!;
    await first.getByLabel("Include", { exact: true }).check();
    await editor.locator("input[placeholder='Just Chatting']").fill("Devices");
    await editor.getByRole("button", { name: "Save profile" }).click();
    await page.getByTestId("profile-card").first().waitFor();
    const saved = (await sent(page, "profile_save"))[0].profile;
    expect(saved.devices).toHaveLength(1);
    expect(name.startsWith(saved.devices[0].name)).toBe(true);
    await page.context().close();
  });

  test("a name of invisible characters can't be saved, like an empty one", async () => {
    const page = await openProfiles({ profiles: [] });
    await page.getByRole("button", { name: "New profile" }).click();
    const editor = page.getByTestId("profile-editor");
    const name = editor.locator("input[placeholder='Just Chatting']");
    const save = editor.getByRole("button", { name: "Save profile" });
    for (const [label, text] of INVISIBLE_NAMES) {
      await name.fill(text);
      expect([label, await save.isDisabled()]).toEqual([label, true]);
    }
    await name.fill("\u200bEvening");
    expect(await save.isDisabled()).toBe(false);
    await page.context().close();
  }, 60_000);

  test("names are shown as text", async () => {
    const page = await openProfiles({ profiles: [{ id: "prof_a", name: "<b>bold</b>", icon: "<i>x</i>" }] });
    const card = page.getByTestId("profile-card");
    await card.waitFor();
    expect(await card.locator("b").first().textContent()).toBe("<b>bold</b>");
    expect(await card.locator("i").count()).toBe(0);
    await page.context().close();
  });
});
