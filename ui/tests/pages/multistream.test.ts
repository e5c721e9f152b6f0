import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { MockFixture } from "../../src/mock/backend";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const EMPTY: MockFixture = { multistream: { enabled: false, destinations: [] } };

const dest = (id: string, platform: string, name: string, server = "", extra: Record<string, unknown> = {}) => ({
  id,
  platform,
  name,
  server,
  enabled: true,
  vertical: false,
  crop: "center",
  bitrate: 4500,
  ...extra,
});

async function openMulti(fixture: MockFixture = EMPTY): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="multi"]').click();
  await page.getByTestId("platforms").waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const until = (page: Page, command: string, count = 1) =>
  page.waitForFunction(([c, n]) => (window as any).__vantoreMock.calls.filter((x: any) => x.command === c).length >= n, [command, count] as const);
const rows = (page: Page) => page.locator("[data-dest]");

describe("adding platforms", () => {
  test("the starter adds Twitch, YouTube and Kick with their defaults", async () => {
    const page = await openMulti();
    expect(await page.getByTestId("platforms").textContent()).toContain("Add the platforms you want to go live on. Each one connects with a login.");
    await page.getByRole("button", { name: "Twitch, YouTube + Kick" }).click();
    expect(await rows(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-platform")))).toEqual(["twitch", "youtube", "kick"]);
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("Multistreaming is off").waitFor();
    const [{ config, keys }] = await sent(page, "multistream_save");
    expect(keys).toEqual({});
    expect(config.enabled).toBe(false);
    expect(config.destinations.map((d: any) => [d.platform, d.name, d.server, d.enabled, d.vertical, d.crop, d.bitrate])).toEqual([
      ["twitch", "Twitch", "rtmp://live.twitch.example/app", true, false, "center", 4500],
      ["youtube", "YouTube", "rtmp://a.rtmp.youtube.example/live2", true, false, "center", 4500],
      ["kick", "Kick", "", true, false, "center", 4500],
    ]);
    for (const d of config.destinations) expect(d.id).toMatch(/^d[0-9a-z]{8}$/);
    await page.context().close();
  });

  test("the eighth destination disables every add button; TikTok cannot be added", async () => {
    const page = await openMulti();
    const adds = page.getByTestId("add-buttons").getByRole("button");
    expect(await adds.allTextContents()).toEqual(["Twitch", "YouTube", "Kick", "Other (RTMP)"]);
    expect(await page.getByTestId("add-buttons").textContent()).toContain("TikTok LIVEComing soon");
    for (let i = 0; i < 7; i++) {
      await adds.last().click();
      expect(await adds.evaluateAll((els) => els.every((b) => !(b as HTMLButtonElement).disabled))).toBe(true);
    }
    await adds.first().click();
    expect(await rows(page).count()).toBe(8);
    expect(await adds.evaluateAll((els) => els.map((b) => (b as HTMLButtonElement).disabled))).toEqual([true, true, true, true]);
    // Removing one opens adding again.
    await rows(page).first().getByRole("button", { name: "Remove" }).click();
    expect(await adds.first().isDisabled()).toBe(false);
    await page.context().close();
  });
});

describe("relay states", () => {
  const LIST = [
    dest("a1", "twitch", "Twitch", "rtmp://t/app"),
    dest("b2", "youtube", "YouTube", "rtmp://y/live2"),
    dest("c3", "kick", "Kick", "rtmps://k/app"),
    dest("d4", "custom", "Studio box", "rtmp://s/live"),
    dest("e5", "custom", "Backup", "rtmp://b/live"),
    dest("f6", "custom", "Odd", "rtmp://o/live"),
    dest("g7", "custom", "Slow", "rtmp://w/live"),
    dest("h8", "custom", "Spare", "rtmp://x/live", { enabled: false }),
  ];
  const entry = (state: string, detail: string, extra = {}) => ({ behind: false, detail, kbps: 0, restarts: 0, since: 0, speed: 0, state, ...extra });

  test("every destination state shows its label, tone and line", async () => {
    const page = await openMulti({ multistream: { enabled: true, destinations: LIST, keys: Object.fromEntries(LIST.map((d) => [d.id, "k"])) } });
    await emit(page, "multistream.status", {
      ingest: "receiving",
      detail: "Receiving your stream from OBS",
      encoder: "h264_nvenc",
      destinations: {
        a1: entry("live", "Live on Twitch", { kbps: 6012.6, speed: 1, since: 1 }),
        b2: entry("connecting", "Connecting to YouTube"),
        c3: entry("reconnecting", "The platform closed the connection. Retrying in 4 s", { restarts: 1 }),
        d4: entry("waiting", "Waiting for OBS to go live"),
        e5: entry("error", "The platform refused the stream key. Check it's current.", { restarts: 3 }),
        f6: entry("paused", "Something new"),
        g7: entry("live", "Falling behind: your upload can't keep up with this platform", { kbps: 2400, behind: true }),
      },
    });
    await page.getByTestId("live-banner").waitFor();
    const shown = await rows(page).evaluateAll((els) =>
      els.map((e) => {
        const chip = e.querySelector("[data-testid=dest-state]");
        return [chip?.textContent ?? null, chip?.className ?? null, e.querySelector("[data-testid=dest-detail]")?.textContent ?? null];
      }),
    );
    expect(shown).toEqual([
      ["Live", "chip chip-live", "Live on Twitch · 6013 kbps"],
      ["Connecting", "chip chip-info", "Connecting to YouTube"],
      ["Reconnecting", "chip chip-warn", "The platform closed the connection. Retrying in 4 s · 1 reconnect"],
      ["Ready", "chip chip-idle", "Waiting for OBS to go live"],
      ["Needs attention", "chip chip-bad", "The platform refused the stream key. Check it's current. · 3 reconnects"],
      ["paused", "chip chip-idle", "Something new"],
      ["Falling behind", "chip chip-warn", "Falling behind: your upload can't keep up with this platform · 2400 kbps"],
      ["Off", "chip chip-idle", null],
    ]);
    expect(await page.getByTestId("multi-chip").textContent()).toBe("Live on 2 platforms");
    expect(await page.getByTestId("live-banner").textContent()).toBe("You're live. Stop streaming in OBS to change platforms.");
    expect(await page.getByTestId("upload-card").textContent()).toContain("8.4 Mbps going out right now");
    expect(await page.getByTestId("upload-card").textContent()).toContain("is re-encoded, on NVENC.");
    // Live locks every editing control.
    const editable = await page.getByTestId("platforms").locator("input, select, button").evaluateAll((els) => els.filter((e) => !(e as HTMLInputElement).disabled).length);
    expect(editable).toBe(0);
    expect(await page.getByRole("switch", { name: "Multistreaming" }).isDisabled()).toBe(true);
    await page.context().close();
  });

  test.each([
    ["off", "", true, "Ready"],
    ["waiting", "Waiting for OBS to start streaming", true, "Ready"],
    ["error", "Port 19350 is in use by another program. Close it and VANTORE retries.", true, "Ready"],
    ["off", "", false, "Off"],
  ])("ingest %s: header %s, no live lock", async (ingest, detail, enabled, chip) => {
    const page = await openMulti({ multistream: { enabled, destinations: [dest("a1", "twitch", "Twitch", "rtmp://t/app")], keys: { a1: "k" } } });
    await emit(page, "multistream.status", { ingest, detail, encoder: "libx264", destinations: {} });
    await page.waitForFunction(() => document.querySelector("[data-testid=upload-card]")?.textContent?.includes("the CPU"));
    expect(await page.getByTestId("multi-chip").textContent()).toBe(chip);
    expect(await page.getByTestId("live-banner").count()).toBe(0);
    expect(await page.getByTestId("ingest-error").count()).toBe(ingest === "error" ? 1 : 0);
    if (ingest === "error") expect(await page.getByTestId("ingest-error").textContent()).toBe(detail);
    expect(await rows(page).first().getByLabel("Name").isDisabled()).toBe(false);
    await page.context().close();
  });

  test("a status event updates the chips and keeps unsaved edits", async () => {
    const page = await openMulti({ multistream: { enabled: true, destinations: [dest("a1", "twitch", "Twitch", "rtmp://t/app")], keys: { a1: "k" } } });
    await rows(page).first().getByLabel("Name").fill("Main channel");
    await emit(page, "multistream.status", { ingest: "waiting", detail: "", encoder: "", destinations: { a1: entry("error", "Couldn't reach the platform's server.") } });
    await page.getByText("Couldn't reach the platform's server.").waitFor();
    expect(await rows(page).first().getByTestId("dest-state").textContent()).toBe("Needs attention");
    expect(await rows(page).first().getByLabel("Name").inputValue()).toBe("Main channel");
    expect(await page.getByRole("button", { name: "Save" }).isDisabled()).toBe(false);
    await page.context().close();
  });
});

describe("stream keys", () => {
  test("a typed key is sent once and never shown again; an empty field keeps it", async () => {
    const page = await openMulti();
    await page.getByTestId("add-buttons").getByRole("button", { name: "Other (RTMP)" }).click();
    const row = rows(page).first();
    expect(await row.locator("details").getAttribute("open")).not.toBeNull();
    await row.getByLabel("Server URL").fill("rtmp://127.0.0.1:1935/live");
    await row.getByLabel("Stream key").fill("sk_live_9f8e7d");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("Multistreaming is off").waitFor();
    const id = (await sent(page, "multistream_save"))[0].config.destinations[0].id;
    expect((await sent(page, "multistream_save"))[0].keys).toEqual({ [id]: "sk_live_9f8e7d" });
    const key = rows(page).first().getByLabel("Stream key");
    expect(await key.inputValue()).toBe("");
    expect(await key.getAttribute("placeholder")).toBe("Saved securely · type to replace");
    expect(await page.content()).not.toContain("sk_live_9f8e7d");

    // Saving again with the field empty sends no key and the stored one stays.
    await rows(page).first().getByLabel("Name").fill("Home server");
    await page.getByRole("button", { name: "Save" }).click();
    await until(page, "multistream_save", 2);
    await page.getByRole("button", { name: "Save" }).and(page.locator(":disabled")).waitFor();
    expect((await sent(page, "multistream_save"))[1].keys).toEqual({});
    const state = await page.evaluate(() => (window as any).__vantoreMock.invoke("multistream_get"));
    expect(state.keys_saved).toEqual({ [id]: true });
    expect(JSON.stringify(state)).not.toContain("sk_live_9f8e7d");
    await page.context().close();
  });

  test.each([
    ["server", "ftp://example.com/live", "sk_ok", "Studio box: the server address should start with rtmp:// or rtmps://"],
    ["key", "rtmp://example.com/live", "sk with space", "A stream key can't contain spaces."],
  ])("a refused %s shows its sentence beside that field and nothing is saved", async (field, server, key, sentence) => {
    const saved = dest("a1", "twitch", "Twitch", "rtmp://t/app");
    const page = await openMulti({ multistream: { enabled: true, destinations: [saved], keys: { a1: "k" } } });
    await page.getByTestId("add-buttons").getByRole("button", { name: "Other (RTMP)" }).click();
    const row = rows(page).last();
    await row.getByLabel("Name").fill("Studio box");
    await row.getByLabel("Server URL").fill(server);
    await row.getByLabel("Stream key").fill(key);
    await page.getByRole("button", { name: "Save" }).click();
    const error = row.getByTestId(`error-${field}`);
    await error.waitFor();
    expect(await error.textContent()).toBe(sentence);
    expect(await rows(page).first().getByRole("alert").count()).toBe(0);
    expect(await page.getByTestId("error-save").count()).toBe(0);
    // Every edit stays on the page; the program still has only the saved list and key.
    expect(await row.getByLabel("Stream key").inputValue()).toBe(key);
    expect(await page.getByRole("button", { name: "Save" }).isDisabled()).toBe(false);
    const state = await page.evaluate(() => (window as any).__vantoreMock.invoke("multistream_get"));
    expect(state.config.destinations).toEqual([saved]);
    expect(state.keys_saved).toEqual({ a1: true });
    await page.context().close();
  });

  test("a refusal about the whole list shows beside Save", async () => {
    const page = await openMulti({ ...EMPTY, failures: { multistream_save: "database error: disk I/O error" } });
    await page.getByTestId("add-buttons").getByRole("button", { name: "Twitch" }).click();
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByTestId("error-save").waitFor();
    expect(await page.getByTestId("error-save").textContent()).toBe("database error: disk I/O error");
    expect(await rows(page).count()).toBe(1);
    await page.context().close();
  });
});

describe("sign-in and OBS", () => {
  test("signing in with unsaved changes saves them first, then fills the key", async () => {
    // The sign-in answers after 3 s: long enough for its waiting state to be
    // seen on a busy machine.
    const page = await openMulti({ ...EMPTY, slow: { multistream_login: 3000 } });
    await page.getByTestId("add-buttons").getByRole("button", { name: "Twitch" }).click();
    await rows(page).first().getByRole("button", { name: "Log in with Twitch" }).click();
    await page.getByRole("button", { name: "Waiting for you to sign in…" }).waitFor();
    await page.getByText("Twitch connected with your Fennorack login").waitFor();
    const order = (await calls(page)).map((c) => c.command).filter((c) => c.startsWith("multistream_"));
    expect(order).toEqual(["multistream_get", "multistream_save", "multistream_login"]);
    const id = (await sent(page, "multistream_save"))[0].config.destinations[0].id;
    expect(await sent(page, "multistream_login")).toEqual([{ id }]);
    const row = rows(page).first();
    expect(await row.getByLabel("Name").inputValue()).toBe("Twitch · pixel_fox");
    expect(await row.getByRole("button", { name: "Log in to Twitch again" }).count()).toBe(1);
    expect(await row.textContent()).toContain("Connected. The stream key is saved securely.");
    await page.context().close();
  });

  test("a failed sign-in shows its sentence beside the button", async () => {
    const page = await openMulti({ multistream: { enabled: true, destinations: [dest("y1", "youtube", "YouTube")] }, failures: { multistream_login: "Google sign-in was cancelled." } });
    const row = rows(page).first();
    expect(await row.textContent()).toContain("Uses your Fennorack login, or opens Google sign-in in your browser once.");
    await row.getByRole("button", { name: "Log in with YouTube" }).click();
    await row.getByTestId("error-login").waitFor();
    expect(await row.getByTestId("error-login").textContent()).toBe("Google sign-in was cancelled.");
    expect(await sent(page, "multistream_save")).toEqual([]);
    await page.context().close();
  });

  test("the switch saves at once; Set up OBS points OBS at the relay", async () => {
    const page = await openMulti({ multistream: { enabled: true, destinations: [dest("a1", "twitch", "Twitch", "rtmp://t/app")], keys: { a1: "k" } } });
    const relay = page.getByTestId("relay-card");
    expect(await relay.textContent()).toContain("VANTORE is listening for OBS. 1 platform on.");
    expect(await relay.getByLabel("OBS server", { exact: true }).inputValue()).toBe("rtmp://127.0.0.1:19350/live");
    await relay.getByRole("button", { name: "Set up OBS for me" }).click();
    await page.getByText("OBS now streams to VANTORE. Press Start Streaming in OBS to go live everywhere.").waitFor();
    await relay.getByRole("switch", { name: "Multistreaming" }).click();
    await page.getByText("Multistreaming is off").waitFor();
    expect((await sent(page, "multistream_save"))[0].config.enabled).toBe(false);
    expect(await relay.textContent()).toContain("Turn this on, then point OBS at VANTORE (one click below).");
    expect(await page.getByTestId("multi-chip").textContent()).toBe("Off");
    await page.context().close();
  });

  test("without OBS the setup button waits and the values to type are shown", async () => {
    const page = await openMulti({ obs: { status: "disconnected", detail: "Not connected yet" } });
    const relay = page.getByTestId("relay-card");
    expect(await relay.getByRole("button", { name: "Set up OBS for me" }).isDisabled()).toBe(true);
    expect(await relay.textContent()).toContain("Connect VANTORE to OBS first (OBS page), or enter these in OBS → Settings → Stream → Service: Custom:");
    expect(await relay.getByLabel("OBS stream key", { exact: true }).inputValue()).toBe("vantorex");
    await page.context().close();
  });
});
