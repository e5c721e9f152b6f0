import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

async function openNotifications(fixture = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="notify"]').click();
  await page.getByTestId("notification").first().waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);

describe("notifications page", () => {
  test("a test notification adds a row and raises the badge", async () => {
    const page = await openNotifications();
    const rows = page.getByTestId("notification");
    const before = await rows.count();
    expect(await page.getByTestId("unread-badge").textContent()).toBe("3");
    await page.getByRole("button", { name: "Send a test notification" }).click();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="notification"]').length === n + 1, before);
    expect(await rows.first().locator(".note-title").textContent()).toBe("Test notification");
    // The event asks the store for a fresh snapshot, which carries the new count.
    await page.waitForFunction(() => document.querySelector('[data-testid="unread-badge"]')?.textContent === "4");
    await page.context().close();
  });

  test("clicking an unread row marks it read; a read row sends nothing", async () => {
    const page = await openNotifications();
    await page.locator(".note.read").first().click();
    await page.waitForTimeout(100);
    expect(await sent(page, "notifications_read")).toEqual([]);
    await page.locator(".note.unread").first().click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "notifications_read"));
    expect(await sent(page, "notifications_read")).toEqual([{ id: 100 }]);
    await page.context().close();
  });

  test("bodies from outside are shown as text", async () => {
    const page = await openNotifications();
    const body = page.locator(".note", { hasText: "pixel_fox" }).locator(".note-body");
    expect(await body.textContent()).toBe('Tier 1 · "<b>first sub!</b> love the stream"');
    expect(await page.locator(".note-body b").count()).toBe(0);
    await page.context().close();
  });

  test("a category filter shows only its rows", async () => {
    const page = await openNotifications();
    await page.getByRole("tab", { name: "audio" }).click();
    const chips = await page.locator(".note .chip").allTextContents();
    expect(chips).toEqual(["audio"]);
    await page.context().close();
  });

  test("a preference switch sends the whole preferences with the change", async () => {
    const page = await openNotifications();
    await page.locator('tr[data-category="chat"]').getByRole("switch", { name: "chat sound" }).click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "notifications_prefs"));
    const [args] = await sent(page, "notifications_prefs");
    expect(args.prefs.categories.chat).toEqual({ enabled: true, toast: false, sound: true });
    expect(args.prefs.categories.stream).toEqual({ enabled: true, toast: true, sound: true });
    expect(args.prefs.ram_warn).toBe(90);
    await page.context().close();
  });

  test("Clear asks first; Cancel keeps the list", async () => {
    const page = await openNotifications();
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(100);
    expect(await sent(page, "notifications_clear")).toEqual([]);
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Clear" }).click();
    await page.getByText("All quiet").waitFor();
    expect(await sent(page, "notifications_clear")).toEqual([{}]);
    await page.context().close();
  });
});
