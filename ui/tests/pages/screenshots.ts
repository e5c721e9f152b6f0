// Pictures of the pages against the mock. Run with VANTORE_SHOTS=<folder> and
// the page-test config. The docs folder's Dashboard, OBS and Multistream
// pictures come from the real program instead (tests/program/
// obs_multistream_e2e.py with VANTORE_SHOTS=<folder>); the mock's are named
// mock-*.png so that they never replace those.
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
    await page.screenshot({ path: join(OUT, "mock-dashboard.png") });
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

const destination = (id: string, platform: string, name: string, server: string, enabled = true) => ({
  id,
  platform,
  name,
  server,
  enabled,
  vertical: false,
  crop: "center",
  bitrate: 4500,
});

test("screenshots of the OBS and Multistream pages, connected and live", async () => {
  const session = await startSession();
  try {
    const list = [
      destination("d8k2m4q7x", "twitch", "Twitch · pixel_fox", "rtmp://live.twitch.example/app"),
      destination("d3n9p1r5z", "youtube", "YouTube · Pixel Fox", "rtmp://a.rtmp.youtube.example/live2"),
      destination("d5c7v2b8n", "kick", "Kick · pixelfox", "rtmps://ingest.kick.example/app"),
      destination("d1x4z6w9q", "custom", "Backup server", "rtmp://192.168.1.40/live", false),
    ];
    const keys = Object.fromEntries(list.map((d) => [d.id, "saved"]));
    const page = await session.open({ live: true, multistream: { enabled: true, destinations: list, keys } }, { width: 1600, height: 1240 });
    await page.locator('[data-route="obs"]').click();
    await page.getByTestId("obs-preview").locator("img").waitFor();
    await page.locator("[data-source]").first().waitFor();
    await page.waitForTimeout(1500);
    await page.screenshot({ path: join(OUT, "mock-obs.png") });
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.locator('[data-route="multi"]').click();
    await page.getByTestId("live-banner").waitFor();
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(OUT, "mock-multistream.png") });
  } finally {
    await session.close();
  }
}, 60_000);
