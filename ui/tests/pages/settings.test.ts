import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, startSession, type Session } from "./harness";
import { programVersion } from "../../version";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

async function openSettings(fixture = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="settings"]').click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  // The page reads its three values before it is usable.
  await page.waitForFunction(() => ["diagnostics", "autostart_get", "settings_get"].every((c) => (window as any).__vantoreMock.calls.some((x: any) => x.command === c)));
  await page.waitForTimeout(100);
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);

describe("settings page", () => {
  test.each([
    [undefined, "true"],
    [false, "false"],
    [true, "true"],
  ])("stored close_to_tray %s shows the switch %s", async (stored, shown) => {
    const page = await openSettings(stored === undefined ? {} : { settings: { close_to_tray: stored } });
    expect(await page.getByRole("switch", { name: "Close to tray" }).getAttribute("aria-checked")).toBe(shown);
    await page.context().close();
  });

  test.each([
    [true, "Closing the window keeps VANTORE running in the tray"],
    [false, "This desktop shows no tray icons: closing the window minimises VANTORE instead"],
  ])("tray icons shown %s: the close-to-tray line says what closing does", async (trayIcons, line) => {
    const page = await openSettings({ trayIcons });
    await page.getByText(line).waitFor();
    await page.context().close();
  });

  test("close to tray stores the new value without a toast", async () => {
    const page = await openSettings();
    await page.getByRole("switch", { name: "Close to tray" }).click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "settings_set"));
    expect(await sent(page, "settings_set")).toEqual([{ key: "close_to_tray", value: false }]);
    expect(await page.getByRole("switch", { name: "Close to tray" }).getAttribute("aria-checked")).toBe("false");
    await page.waitForTimeout(100);
    expect(await page.getByTestId("toast").count()).toBe(0);
    await page.context().close();
  });

  test("start at log-in sends autostart_set and shows the answered state", async () => {
    const page = await openSettings();
    await page.getByRole("switch", { name: "Start at log-in" }).click();
    await page.getByText("VANTORE starts when you log in").waitFor();
    expect(await sent(page, "autostart_set")).toEqual([{ on: true }]);
    expect(await page.getByRole("switch", { name: "Start at log-in" }).getAttribute("aria-checked")).toBe("true");
    await page.getByRole("switch", { name: "Start at log-in" }).click();
    await page.getByText("VANTORE won't start when you log in").waitFor();
    expect(await sent(page, "autostart_set")).toEqual([{ on: true }, { on: false }]);
    await page.context().close();
  });

  test("updates, logs and the OBS link send their commands", async () => {
    const page = await openSettings();
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByText("You're on the latest version.").waitFor();
    await page.getByRole("button", { name: "Open logs" }).click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "open_logs"));
    await page.getByRole("button", { name: "OBS connection settings" }).click();
    expect(await page.locator(".nav-item.active").getAttribute("data-route")).toBe("obs");
    await page.context().close();
  });

  test("the diagnostics card shows the report", async () => {
    const page = await openSettings();
    const card = page.getByTestId("diagnostics");
    const text = await card.textContent();
    expect(text).toContain(`VANTORE ${programVersion()} · linux/x86_64`);
    expect(text).toContain("connected (WebSocket 5.5.4)");
    expect(text).toContain("127.0.0.1:4455 · password saved");
    expect(text).toContain("7 devices");
    expect(text).toContain("fennorack: connected · vesk: not_running");
    expect(text).toContain("6 apps · 3 profiles · 5 automations");
    expect(await card.locator(".chip", { hasText: "cpu temp" }).count()).toBe(1);
    await page.context().close();
  });

  test("a failed diagnostics leaves the card without figures but its buttons work", async () => {
    const page = await openSettings({ failures: { diagnostics: "The report could not be made." } });
    expect(await page.getByTestId("diagnostics").count()).toBe(0);
    await page.getByRole("button", { name: "Open logs" }).click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "open_logs"));
    await page.context().close();
  });
});
