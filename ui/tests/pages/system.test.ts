import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { MockFixture } from "../../src/mock/backend";
import { calls, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

async function openSystem(fixture: MockFixture = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="system"]').click();
  await page.getByTestId("tile-cpu").waitFor();
  // The first snapshot fills the tiles.
  await page.waitForFunction(() => !document.querySelector('[data-testid="tile-cpu"] .tile-value')?.textContent?.includes("n/a"));
  return page;
}

const tone = (page: Page, tile: string) => page.getByTestId(tile).locator(".sys-bar").getAttribute("data-tone");
const text = (page: Page, testid: string) => page.getByTestId(testid).textContent();
// The number of separate runs a chart line is drawn in: each gap starts a new one.
const runs = (page: Page, series: string) =>
  page.locator(`path[data-series="${series}"]`).first().evaluate((p) => (p.getAttribute("d")?.match(/M/g) ?? []).length);

describe("tiles", () => {
  test.each([
    [{ cpu: 75, gpu: 90, ram_used: 76, ram_total: 100, vram_used: 91, vram_total: 100 }, { "tile-cpu": "accent", "tile-gpu": "warn", "tile-ram": "warn", "tile-vram": "bad" }],
    [{ cpu: 75.5, gpu: 90.5, ram_used: 10, ram_total: 100, vram_used: 0, vram_total: 100 }, { "tile-cpu": "warn", "tile-gpu": "bad", "tile-ram": "accent", "tile-vram": "accent" }],
  ])("bars turn amber above 75 and red above 90: %j", async (system: Record<string, unknown>, want: Record<string, string>) => {
    const page = await openSystem({ system });
    for (const [tile, t] of Object.entries(want)) expect(await tone(page, tile), tile).toBe(t);
    await page.context().close();
  });

  test("a PC without GPU figures or sensors shows n/a and says what is not reported", async () => {
    const page = await openSystem({
      system: { gpu: null, gpu_name: null, vram_used: null, vram_total: null, cpu_temp: null, gpu_temp: null, disk_read: null, disk_write: null, cpu_cores: 8 },
      support: { gpu: false, vram: false, cpu_temp: false, gpu_temp: false, disk: false },
    });
    const gpu = await text(page, "tile-gpu");
    expect(gpu).toContain("Graphics");
    expect(gpu).toContain("n/a");
    expect(gpu).toContain("No graphics card found on this PC");
    expect(gpu).not.toContain("update it");
    const vram = await text(page, "tile-vram");
    expect(vram).toContain("n/a");
    expect(vram).toContain("Not reported on this PC");
    const cpu = await text(page, "tile-cpu");
    expect(cpu).toContain("8 threads");
    expect(cpu).toContain("Temperature not reported by Linux");
    expect(await text(page, "disk")).toContain("This PC's disk statistics can't be read.");
    await page.context().close();
  });

  test("a GPU without a sensor says its driver doesn't report the temperature", async () => {
    const page = await openSystem({ system: { gpu: null, gpu_name: "Iris Xe Graphics", vram_used: null, vram_total: null, gpu_temp: null } });
    const gpu = await text(page, "tile-gpu");
    expect(gpu).toContain("Iris Xe Graphics");
    expect(gpu).toContain("Temperature not reported by your graphics driver (update it to see it)");
    await page.context().close();
  });

  test("memory that can't be read shows – and no 0 B of 0 B", async () => {
    const page = await openSystem({ system: { ram_used: null, ram_total: null } });
    const ram = await page.getByTestId("tile-ram").locator(".tile-value").textContent();
    expect(ram).toBe("–");
    expect(await page.getByTestId("tile-ram").locator(".tile-caption").textContent()).toBe("–");
    expect(await text(page, "tile-ram")).not.toContain("0 B");
    expect(await tone(page, "tile-ram")).toBe("accent");
    await page.context().close();
  });

  test("known readings show their figures and temperatures", async () => {
    const page = await openSystem({
      system: { cpu: 42.4, cpu_cores: 16, cpu_temp: 61.4, gpu: 55, gpu_name: "Radeon RX 7800 XT", gpu_temp: 67, ram_used: 8 * 2 ** 30, ram_total: 32 * 2 ** 30, vram_used: 4 * 2 ** 30, vram_total: 16 * 2 ** 30, disk_read: 2048, disk_write: 1536 },
    });
    const cpu = await text(page, "tile-cpu");
    expect(cpu).toContain("42%");
    expect(cpu).toContain("16 threads");
    expect(cpu).toContain("61°C");
    expect(await text(page, "tile-gpu")).toContain("Radeon RX 7800 XT");
    expect(await text(page, "tile-ram")).toContain("8.0 GB of 32.0 GB");
    expect(await text(page, "tile-vram")).toContain("25%");
    const disk = await text(page, "disk");
    expect(disk).toContain("2.0 KB/s");
    expect(disk).toContain("1.5 KB/s");
    await page.context().close();
  });
});

describe("charts", () => {
  test("stored minutes chart with gaps for null values and for minutes without a row", async () => {
    const now = Math.floor(Date.now() / 60000);
    const minutes = [];
    for (let m = now - 59; m <= now; m++) {
      if (m === now - 30) continue; // the PC was off for a minute
      minutes.push({ minute: m, cpu: 20, ram: 40, gpu: m === now - 10 ? null : 30, vram: 10, up: 1000, down: 2000 });
    }
    const page = await openSystem({ minutes });
    expect(await page.getByTestId("chart-cpu-gpu").getByTestId("axis-left").textContent()).toBe("10 min ago");
    await page.getByRole("button", { name: "1 hour" }).click();
    await page.getByTestId("chart-cpu-gpu").getByTestId("axis-left").getByText("1 h ago").waitFor();
    await page.waitForFunction(() => (document.querySelector('path[data-series="cpu"]')?.getAttribute("d") ?? "").length > 0);
    expect(await runs(page, "cpu")).toBe(2);
    expect(await runs(page, "gpu")).toBe(3);
    const asked = (await calls(page)).filter((c) => c.command === "sys_history").map((c) => c.args.hours);
    expect(asked).toContain(1);
    await page.getByRole("button", { name: "24 hours" }).click();
    await page.getByText("24 h ago").first().waitFor();
    expect((await calls(page)).filter((c) => c.command === "sys_history").map((c) => c.args.hours)).toContain(24);
    expect(await page.getByTestId("chart-network").getByTestId("legend").allTextContents()).toEqual([
      expect.stringMatching(/^Up \d+(\.\d)? [kM]b\/s$/),
      expect.stringMatching(/^Down \d+(\.\d)? [kM]b\/s$/),
    ]);
    await page.context().close();
  });
});

describe("apps using the most", () => {
  test("rows come from the sample; OBS in any letter case carries the chip", async () => {
    const procs = [
      { name: "obs", pid: 10, cpu: 12.34, mem: 2 ** 30 },
      { name: "OBS64.EXE", pid: 11, cpu: 0, mem: 1024 },
      { name: "obsidian", pid: 12, cpu: 3, mem: 2048 },
    ];
    const page = await openSystem({ system: { procs } });
    const rows = page.getByTestId("proc");
    await rows.first().waitFor();
    expect(await rows.count()).toBe(3);
    expect(await rows.nth(0).textContent()).toContain("12.3%");
    expect(await rows.nth(0).textContent()).toContain("1.0 GB");
    const chips = await rows.evaluateAll((els) => els.map((e) => e.querySelector(".chip")?.textContent ?? null));
    expect(chips).toEqual(["OBS", "OBS", null]);
    await page.context().close();
  });

  test("showing the page turns fast sampling on and leaving turns it off", async () => {
    const page = await openSystem();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "sys_visible"));
    await page.locator('[data-route="dash"]').click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.filter((c: any) => c.command === "sys_visible").length === 2);
    const sent = (await calls(page)).filter((c) => c.command === "sys_visible").map((c) => c.args);
    expect(sent).toEqual([{ on: true }, { on: false }]);
    await page.context().close();
  });
});
