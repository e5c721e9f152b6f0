import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const ALL = ["stream", "controls", "system", "network", "apps", "profiles", "events", "chat", "clips"];

async function shownWidgets(page: Page): Promise<string[]> {
  await page.getByTestId("widget-grid").waitFor();
  return page.locator("[data-widget]").evaluateAll((els) => els.map((e) => e.getAttribute("data-widget")!));
}

const layoutWrites = async (page: Page) => (await calls(page)).filter((c) => c.command === "settings_set" && c.args.key === "dashboard").map((c) => c.args.value);

describe("dashboard layout", () => {
  test("with nothing stored every widget shows in the default order", async () => {
    const page = await session.open({ quiet: true });
    expect(await shownWidgets(page)).toEqual(ALL);
    await page.context().close();
  });

  test("a stored layout orders and hides widgets; a widget it lacks is appended", async () => {
    const stored = { order: ["chat", "stream", "system", "network", "apps", "profiles", "events", "controls"], hidden: ["network"] };
    const page = await session.open({ quiet: true, settings: { dashboard: stored } });
    await page.waitForFunction(() => document.querySelector("[data-widget]")?.getAttribute("data-widget") === "chat");
    expect(await shownWidgets(page)).toEqual(["chat", "stream", "system", "apps", "profiles", "events", "controls", "clips"]);
    await page.context().close();
  });

  test("hiding and moving widgets applies at once and stores the layout", async () => {
    const page = await session.open({ quiet: true });
    await shownWidgets(page);
    await page.getByRole("button", { name: "Customize" }).click();
    const panel = page.getByTestId("widgets-panel");
    expect(await panel.locator('[data-widget-item="stream"] button[aria-label="Move up"]').isDisabled()).toBe(true);
    expect(await panel.locator('[data-widget-item="clips"] button[aria-label="Move down"]').isDisabled()).toBe(true);

    await panel.locator('[data-widget-item="chat"]').getByRole("switch").click();
    await panel.locator('[data-widget-item="network"]').getByRole("button", { name: "Move up" }).click();
    expect(await shownWidgets(page)).toEqual(["stream", "controls", "network", "system", "apps", "profiles", "events", "clips"]);

    await page.waitForFunction(() => (window as any).__vantoreMock.calls.filter((c: any) => c.command === "settings_set").length === 2);
    const writes = await layoutWrites(page);
    expect(writes[0]).toEqual({ order: ALL, hidden: ["chat"] });
    expect(writes[1]).toEqual({ order: ["stream", "controls", "network", "system", "apps", "profiles", "events", "chat", "clips"], hidden: ["chat"] });
    await page.getByRole("button", { name: "Done" }).click();
    expect(await page.getByTestId("widgets-panel").count()).toBe(0);
    await page.context().close();
  });
});

describe("quick controls", () => {
  test.each(["Cancel", "Close", "Escape", "backdrop"])("answering the go-live question with %s sends nothing", async (way) => {
    const page = await session.open({ quiet: true });
    await page.getByRole("button", { name: "Start stream" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('OBS starts streaming the "Gameplay" scene.');
    if (way === "Escape") await page.keyboard.press("Escape");
    else if (way === "backdrop") await page.getByTestId("confirm-backdrop").click({ position: { x: 5, y: 5 } });
    else await dialog.getByRole("button", { name: way }).click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForTimeout(100);
    expect((await calls(page)).filter((c) => c.command === "obs_request")).toEqual([]);
    await page.context().close();
  });

  test("confirming sends StartStream and shows its toast", async () => {
    const page = await session.open({ quiet: true });
    await page.getByRole("button", { name: "Start stream" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Start streaming" }).click();
    await page.getByText("Starting stream…").waitFor();
    expect((await calls(page)).filter((c) => c.command === "obs_request").map((c) => c.args)).toEqual([{ request: "StartStream" }]);
    await page.context().close();
  });

  test("chat from outside is shown as text and only #rrggbb colours are used", async () => {
    const page = await session.open({ quiet: true });
    const line = page.locator(".chat-line", { hasText: "nightowl" });
    await line.waitFor();
    expect(await line.locator(".chat-text").textContent()).toBe("<img src=x onerror=alert(1)> gg");
    expect(await page.locator(".chat img").count()).toBe(0);
    expect(await line.locator(".chat-name").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(127, 233, 255)");
    const good = page.locator(".chat-line", { hasText: "pixel_fox" }).locator(".chat-name");
    expect(await good.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(255, 122, 89)");
    await page.context().close();
  });
});

describe("the PC widget", () => {
  test.each([
    [{ ram_used: null, ram_total: null }, "n/a", "–"],
    [{ ram_used: 8 * 2 ** 30, ram_total: null }, "n/a", "–"],
    [{ ram_used: 8 * 2 ** 30, ram_total: 32 * 2 ** 30 }, "25%", "8.0 GB of 32.0 GB"],
  ])("memory %j shows %s with the caption %s", async (system, value, caption) => {
    const page = await session.open({ quiet: true, system });
    const tile = page.locator('[data-widget="system"] .tile').filter({ has: page.locator(".tile-label", { hasText: /^RAM$/ }) });
    await tile.locator(".tile-caption").filter({ hasText: caption }).waitFor();
    expect(await tile.locator(".tile-caption").textContent()).toBe(caption);
    expect(await tile.locator(".tile-value").textContent()).toBe(value);
    expect(await tile.textContent()).not.toContain("0 B");
    await page.context().close();
  });
});

describe("widgets of areas still to come", () => {
  const NOT_BUILT = "This part of VANTORE isn't built yet.";

  test("Quick launch and Profiles show their empty state, and the apps are not asked again", async () => {
    const page = await session.open({ quiet: true, failures: { apps_list: NOT_BUILT, profiles_list: NOT_BUILT } }, { clock: true });
    await page.clock.runFor(1000);
    await page.locator('[data-widget="apps"]').getByText("No apps yet").waitFor();
    await page.locator('[data-widget="profiles"]').getByText("No profiles yet").waitFor();
    const asked = async () => (await calls(page)).filter((c) => c.command === "apps_list").length;
    expect(await asked()).toBe(1);
    await page.clock.runFor(30_000);
    expect(await asked()).toBe(1);
    await page.context().close();
  });

  test("another failure leaves the widgets waiting, and the apps are asked again", async () => {
    const page = await session.open({ quiet: true, failures: { apps_list: "database is locked", profiles_list: "database is locked" } }, { clock: true });
    await page.clock.runFor(1000);
    await page.locator('[data-widget="apps"]').waitFor();
    expect(await page.getByText("No apps yet").count()).toBe(0);
    expect(await page.getByText("No profiles yet").count()).toBe(0);
    await page.clock.runFor(8000);
    expect((await calls(page)).filter((c) => c.command === "apps_list").length).toBe(2);
    await page.context().close();
  });

  test.each([
    ["no apps: nothing to reload", [], 1],
    ["apps whose running state can change: reloaded", undefined, 4],
  ])("Quick launch with %s", async (_what, launcherApps, times) => {
    const page = await session.open({ quiet: true, launcherApps }, { clock: true });
    await page.clock.runFor(1000);
    await page.locator('[data-widget="apps"]').waitFor();
    await page.clock.runFor(24_000);
    expect((await calls(page)).filter((c) => c.command === "apps_list").length).toBe(times);
    await page.context().close();
  });
});

// WebKitGTK keeps its refresh timer running for about 0.4 s after some kinds
// of change: a text node's data set in place, an inline SVG shape, a canvas,
// an image, a background image, any animation. The idle Dashboard changes
// once every 5 s, with each PC sample, so each of these cost several
// wake-ups a second with nothing moving on screen.
describe("the 5 s update of the idle Dashboard", () => {
  test("puts in new text, redraws no SVG, canvas or image and starts no animation", async () => {
    const page = await session.open({ quiet: true });
    await page.getByTestId("widget-grid").waitFor();
    // Settled: the history is in and the sparklines are drawn.
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "sys_history"));
    await page.locator('[data-widget="network"] .sparkline').first().waitFor();
    await page.waitForTimeout(500);
    await page.evaluate(() => {
      const seen: string[] = ((window as any).__changes = []);
      const where = (node: Node | null) => {
        const el = node instanceof Element ? node : node?.parentElement;
        return el ? `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}` : "?";
      };
      new MutationObserver((records) => {
        for (const r of records) {
          const el = r.target instanceof Element ? r.target : r.target.parentElement;
          if (r.type === "characterData") seen.push(`text changed in place in ${where(r.target)}: "${r.oldValue}" → "${r.target.textContent}"`);
          else if (el?.closest("svg, canvas") || el?.matches("img")) seen.push(`${r.type} of ${where(r.target)} redraws an SVG, canvas or image`);
          else if (r.attributeName === "style" && /url\(|gradient/.test((el as HTMLElement).style.cssText)) seen.push(`${where(el)} gets a background image`);
          else seen.push("ok");
        }
      }).observe(document.querySelector('[data-testid="widget-grid"]')!, { subtree: true, childList: true, attributes: true, characterData: true, characterDataOldValue: true });
    });
    const before = await page.locator('[data-widget="system"] .tile-value').allTextContents();
    await emit(page, "system.sample", {});
    await page.waitForFunction((old) => {
      const now = [...document.querySelectorAll('[data-widget="system"] .tile-value')].map((e) => e.textContent);
      return now.join() !== old.join();
    }, before);
    await page.waitForTimeout(300);
    const changes: string[] = await page.evaluate(() => (window as any).__changes);
    expect(changes.length).toBeGreaterThan(0);
    expect([...new Set(changes.filter((c) => c !== "ok"))]).toEqual([]);
    expect(await page.evaluate(() => document.getAnimations().map((a) => (a as CSSAnimation).animationName ?? String(a)))).toEqual([]);
    await page.context().close();
  });
});
