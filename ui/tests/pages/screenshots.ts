// Pictures of the three pages against the mock, for the docs folder.
// Run with VANTORE_SHOTS=<folder> and the page-test config.
import { join, resolve } from "node:path";
import { test } from "vitest";
import { startSession } from "./harness";

const OUT = resolve(process.env.VANTORE_SHOTS ?? "../docs");

test("screenshots", async () => {
  const session = await startSession();
  try {
    const page = await session.open({ live: true }, { width: 1600, height: 1000 });
    await page.getByTestId("widget-grid").waitFor();
    await page.waitForTimeout(1500);
    await page.screenshot({ path: join(OUT, "dashboard.png") });
    await page.locator('[data-route="notify"]').click();
    await page.getByTestId("notification").first().waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(OUT, "notifications.png") });
    await page.locator('[data-route="settings"]').click();
    await page.getByTestId("diagnostics").waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(OUT, "settings.png") });
  } finally {
    await session.close();
  }
}, 60_000);
