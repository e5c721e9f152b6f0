import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { INVISIBLE_NAMES } from "../names";
import { calls, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

const app = (id: string, name: string, category: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  path: `/usr/bin/${id}`,
  args: [],
  cwd: null,
  icon: null,
  category,
  auto_start: false,
  sort: 0,
  ...extra,
});

const APPS = [
  app("obs", "OBS Studio", "Streaming", { args: ["--scene", "Just Chatting"], auto_start: true }),
  app("discord", "Discord", "Chat"),
  app("spotify", "Spotify", "Music"),
];

async function openLauncher(fixture: Record<string, unknown> = {}): Promise<Page> {
  const page = await session.open({ quiet: true, launcherApps: APPS, launcherGroups: [], ...fixture });
  await page.locator('[data-route="apps"]').click();
  await page.getByRole("heading", { name: "Launcher" }).first().waitFor();
  await page.getByTestId("app-card").first().or(page.getByText("Add the apps you stream with")).waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const card = (page: Page, name: string) => page.getByTestId("app-card").filter({ hasText: name });
const lastToast = (page: Page) => page.getByTestId("toast").last();

describe("launcher page", () => {
  test("arguments show joined with quotes and save split; Browse… prompts outside the program and names the app", async () => {
    const page = await openLauncher();
    await card(page, "OBS Studio").getByRole("button", { name: "Edit OBS Studio" }).click();
    const editor = page.getByTestId("app-editor");
    expect(await editor.getByTestId("app-args").inputValue()).toBe('--scene "Just Chatting"');
    await editor.getByTestId("app-args").fill('--scene "Be Right Back" ""  --verbose');
    await editor.getByRole("button", { name: "Save" }).click();
    await editor.waitFor({ state: "detached" });
    expect((await sent(page, "app_save"))[0].app.args).toEqual(["--scene", "Be Right Back", "", "--verbose"]);
    expect(await lastToast(page).textContent()).toBe("OBS Studio saved");

    await page.getByRole("button", { name: "Add app" }).click();
    page.once("dialog", (dialog) => {
      expect(dialog.message()).toBe("Path to the program, launcher (.desktop) or script (.sh)");
      dialog.accept("/home/me/Apps/Stream Deck.AppImage");
    });
    await page.getByTestId("app-editor").getByRole("button", { name: "Browse…" }).click();
    await expect.poll(() => page.getByTestId("app-name").inputValue()).toBe("Stream Deck");
    expect(await page.getByTestId("app-path").inputValue()).toBe("/home/me/Apps/Stream Deck.AppImage");

    // The program's refusal shows in the dialog, which stays open.
    await page.getByTestId("app-path").fill("/home/me/old/Tool.lnk");
    await page.getByTestId("app-editor").getByRole("button", { name: "Save" }).click();
    expect(await page.getByTestId("app-error").textContent()).toBe(
      "Pick a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).",
    );
    expect(await page.getByTestId("app-editor").count()).toBe(1);
    expect(await page.getByTestId("app-path").getAttribute("aria-invalid")).toBe("false");

    // A path of spaces is no path: refused on the path field, which is marked.
    await page.getByTestId("app-path").fill("   ");
    await page.getByTestId("app-editor").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.getByTestId("app-error").textContent()).toBe(
      "Pick what the app starts: a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).",
    );
    expect(await page.getByTestId("app-path").getAttribute("aria-invalid")).toBe("true");
    expect(await page.getByTestId("app-editor").count()).toBe(1);
    await page.context().close();
  });

  test("the editor keeps what was typed: arguments with quotes and backslashes, long names in any script", async () => {
    const args = ['{"k":1}', 'a"b c', "C:\\x\\", "", "--title=Ärger 🎮"];
    const page = await openLauncher({ launcherApps: [app("tool", "Tool", "Tools", { args })] });
    await card(page, "Tool").getByRole("button", { name: "Edit Tool" }).click();
    const editor = page.getByTestId("app-editor");
    await editor.getByRole("button", { name: "Save" }).click();
    await editor.waitFor({ state: "detached" });
    expect((await sent(page, "app_save"))[0].app.args).toEqual(args);

    // 60 characters as the program counts them, however many UTF-16 units they take.
    await card(page, "Tool").getByRole("button", { name: "Edit Tool" }).click();
    await editor.getByTestId("app-name").fill("🎮".repeat(61));
    expect([...(await editor.getByTestId("app-name").inputValue())].length).toBe(60);
    await editor.getByRole("button", { name: "Save" }).click();
    await editor.waitFor({ state: "detached" });
    expect((await sent(page, "app_save"))[1].app.name).toBe("🎮".repeat(60));
    await page.context().close();
  });

  test("an app stored under a key other than its record's id is removed by that key", async () => {
    const page = await openLauncher({ launcherApps: [app("inner id", "Odd", "Tools")], launcherAppKeys: ["row_key"] });
    await card(page, "Odd").getByRole("button", { name: "Edit Odd" }).click();
    await page.getByTestId("app-editor").getByRole("button", { name: "Remove" }).click();
    await page.getByRole("dialog").filter({ hasText: "Remove Odd?" }).getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => page.getByTestId("app-card").count()).toBe(0);
    expect(await sent(page, "app_delete")).toEqual([{ id: "row_key" }]);
    await page.context().close();
  });

  test("an icon over 256 KB is refused and the old icon stays", async () => {
    const icon = "data:image/png;base64,iVBORw0KGgo=";
    const page = await openLauncher({ launcherApps: [app("obs", "OBS Studio", "Streaming", { icon })] });
    await card(page, "OBS Studio").getByRole("button", { name: "Edit OBS Studio" }).click();
    await page.getByTestId("icon-file").setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(300 * 1024, 1) });
    await expect.poll(() => lastToast(page).textContent()).toBe("Pick an image under 256 KB.");
    expect(await lastToast(page).getAttribute("class")).toContain("toast-bad");
    await page.getByTestId("app-editor").getByRole("button", { name: "Save" }).click();
    await page.getByTestId("app-editor").waitFor({ state: "detached" });
    expect((await sent(page, "app_save"))[0].app.icon).toBe(icon);
    await page.context().close();
  });

  test("category chips filter the cards; a running app asks before it is asked to close", async () => {
    const page = await openLauncher({ launcherRunning: { discord: [4242] } });
    const chips = page.getByTestId("category-chips").getByRole("button");
    expect(await chips.allTextContents()).toEqual(["All", "Streaming", "Chat", "Music"]);
    await chips.filter({ hasText: "Chat" }).click();
    expect(await page.getByTestId("app-card").count()).toBe(1);
    await chips.filter({ hasText: "All" }).click();
    expect(await page.getByTestId("app-card").count()).toBe(3);
    expect(await card(page, "OBS Studio").textContent()).toContain("Streaming · starts with VANTORE");

    const discord = card(page, "Discord");
    expect(await discord.getByTestId("running-dot").count()).toBe(1);
    expect(await discord.getByRole("button", { name: "Open" }).count()).toBe(1);
    await discord.getByRole("button", { name: "Ask it to close" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.locator("h2").textContent()).toBe("Close Discord?");
    expect(await dialog.locator(".dialog-body").textContent()).toBe(
      "VANTORE asks Discord to close, just like clicking its X. Unsaved work in it may ask what to do.",
    );
    expect(await sent(page, "app_close")).toEqual([]);
    await dialog.getByRole("button", { name: "Close app" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("Asked Discord to close");
    expect(await sent(page, "app_close")).toEqual([{ id: "discord", confirmed: true }]);
    await expect.poll(() => discord.getByTestId("running-dot").count()).toBe(0);

    await card(page, "Spotify").getByRole("button", { name: "Launch" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("Opening Spotify");
    await expect.poll(() => card(page, "Spotify").getByTestId("running-dot").count()).toBe(1);
    await page.context().close();
  });

  test("suggestions are added with the next sort; groups show removed apps and launch with their lines", async () => {
    const page = await openLauncher({
      detected: [{ id: "", name: "Firefox", path: "/usr/bin/firefox", args: [], cwd: null, icon: null, category: "Browser", auto_start: false, sort: 0 }],
      launcherGroups: [{ id: "grp_1", name: "Stream night", app_ids: ["obs", "gone", "discord"], delay_ms: 1500, sort: 0 }],
    });
    const found = page.getByTestId("found");
    await found.getByRole("button", { name: "+ Firefox" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("Firefox added");
    expect((await sent(page, "app_save"))[0].app.sort).toBe(3);
    await found.waitFor({ state: "detached" });
    await expect.poll(() => page.getByTestId("app-card").count()).toBe(4);

    const group = page.getByTestId("group-row");
    expect(await group.textContent()).toContain("OBS Studio → removed app → Discord");
    await group.getByRole("button", { name: "Launch" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("Started OBS Studio · Started Discord");

    await group.getByRole("button", { name: "Edit Stream night" }).click();
    const editor = page.getByTestId("group-editor");
    expect(await editor.getByTestId("group-entry").allTextContents()).toEqual(["1. OBS Studio", "2. Removed app", "3. Discord"]);
    await editor.getByTestId("group-entry").nth(1).getByRole("button", { name: "Remove" }).click();
    await editor.getByRole("button", { name: "+ Spotify" }).click();
    await editor.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("Launch group saved");
    expect((await sent(page, "group_save"))[0].group.app_ids).toEqual(["obs", "discord", "spotify"]);
    await page.context().close();
  });

  test("apps found through one runtime are told apart by their launcher ids", async () => {
    const flatpak = (desktop_id: string, name: string) => ({
      id: "",
      name,
      path: "/usr/bin/flatpak",
      args: ["run", `--command=${name.toLowerCase()}`, desktop_id],
      cwd: null,
      icon: null,
      category: "Streaming",
      auto_start: false,
      sort: 0,
      desktop_id,
    });
    const page = await openLauncher({ detected: [flatpak("com.obsproject.Studio", "OBS"), flatpak("com.discordapp.Discord", "Discord")] });
    const found = page.getByTestId("found");
    expect(await found.getByRole("button").allTextContents()).toEqual(["+ OBS", "+ Discord"]);
    await found.getByRole("button", { name: "+ OBS" }).click();
    await expect.poll(() => lastToast(page).textContent()).toBe("OBS added");
    expect((await sent(page, "app_save"))[0].app.desktop_id).toBe("com.obsproject.Studio");
    // The other app of the same runtime is still offered.
    await expect.poll(() => found.getByRole("button").allTextContents()).toEqual(["+ Discord"]);
    await page.context().close();
  });

  test("an app or group named only with invisible characters can't be saved, like an empty name", async () => {
    const page = await openLauncher();
    await page.getByRole("button", { name: "Add app" }).click();
    const app = page.getByTestId("app-editor");
    await app.getByTestId("app-path").fill("/usr/bin/tool");
    for (const [label, text] of INVISIBLE_NAMES) {
      await app.getByTestId("app-name").fill(text);
      expect([label, await app.getByRole("button", { name: "Save", exact: true }).isDisabled()]).toEqual([label, true]);
    }
    await app.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "New group" }).click();
    const group = page.getByTestId("group-editor");
    await group.getByRole("button", { name: "+ Discord" }).click();
    for (const [label, text] of INVISIBLE_NAMES) {
      await group.locator("input[placeholder='Stream night']").fill(text);
      expect([label, await group.getByRole("button", { name: "Save", exact: true }).isDisabled()]).toEqual([label, true]);
    }
    await group.locator("input[placeholder='Stream night']").fill("\u3164Night");
    expect(await group.getByRole("button", { name: "Save", exact: true }).isDisabled()).toBe(false);
    await page.context().close();
  }, 60_000);

  test("with no apps: the invitation, and no new group", async () => {
    const page = await openLauncher({ launcherApps: [] });
    expect(await page.getByText("Add the apps you stream with").count()).toBe(1);
    // Apps that run on this platform, never ones that don't.
    expect(await page.locator(".empty").first().textContent()).toContain(
      "OBS Studio, Discord, Spotify, your browser and anything else. Then open them all with one click, or automatically when VANTORE starts.",
    );
    expect(await page.getByTestId("groups").textContent()).toContain('(e.g. "Stream night": OBS, Discord, Spotify)');
    expect(await page.locator(".page").textContent()).not.toMatch(/TikTok LIVE Studio|Voicemod/);
    expect(await page.getByRole("button", { name: "New group" }).isDisabled()).toBe(true);
    expect(await page.locator(".page-header").textContent()).toContain("0 apps. VANTORE opens apps for you but never closes one without asking.");
    await page.context().close();
  });
});
