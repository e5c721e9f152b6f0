import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { MockFixture } from "../../src/mock/backend";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

async function openObs(fixture: MockFixture = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="obs"]').click();
  await page.getByRole("heading", { name: "OBS Studio", level: 1 }).waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const requests = async (page: Page) => (await sent(page, "obs_request")).map((a) => [a.request, a.data]);
const until = (page: Page, command: string, count = 1) =>
  page.waitForFunction(([c, n]) => (window as any).__vantoreMock.calls.filter((x: any) => x.command === c).length >= n, [command, count] as const);

describe("connection settings", () => {
  test.each([
    ["", null],
    ["s3cret pass", "s3cret pass"],
  ])("saving with the password field %j sends %j and empties the field", async (typed, password) => {
    const page = await openObs();
    const card = page.getByTestId("obs-connection");
    await card.getByLabel("Address").fill("  192.168.1.20 ");
    await card.getByLabel("Port").fill("4460");
    if (typed) await card.getByLabel("Password").fill(typed);
    await card.getByRole("switch", { name: "Connect automatically and keep reconnecting" }).click();
    await card.getByRole("button", { name: "Save and connect" }).click();
    await page.getByText("Saved. Connecting to OBS…").waitFor();
    expect(await sent(page, "obs_configure")).toEqual([{ host: "  192.168.1.20 ", port: 4460, autoConnect: false, password }]);
    expect(await card.getByLabel("Password").inputValue()).toBe("");
    await page.context().close();
  });

  test("the password hint says whether one is stored, never what it is", async () => {
    for (const [stored, placeholder, hint] of [
      [true, "••••••••", "A password is saved in the system keyring. Type to replace it."],
      [false, "OBS WebSocket password", "From OBS → Tools → WebSocket Server Settings → Show Connect Info"],
    ] as const) {
      const page = await openObs({ obsPasswordSet: stored });
      const field = page.getByTestId("obs-connection").getByLabel("Password");
      expect(await field.getAttribute("placeholder")).toBe(placeholder);
      expect(await field.inputValue()).toBe("");
      expect(await page.getByTestId("obs-connection").textContent()).toContain(hint);
      await page.context().close();
    }
  });

  test.each([
    ["Port", "70000", "error-port", "invalid args `port` for command `obs_configure`: invalid value: integer `70000`, expected an integer from 0 to 65535"],
    ["Port", "", "error-port", "invalid args `port` for command `obs_configure`: invalid type: null, expected an integer from 0 to 65535"],
    ["Address", "ws://127.0.0.1", "error-host", "Enter OBS's address, e.g. 127.0.0.1"],
    ["Address", "   ", "error-host", "Enter OBS's address, e.g. 127.0.0.1"],
  ])("a refused %s %j shows the sentence beside it and changes nothing", async (field, value, testid, sentence) => {
    const page = await openObs();
    const card = page.getByTestId("obs-connection");
    await card.getByLabel("Password").fill("typed-pw");
    await card.getByLabel(field).fill(value);
    await card.getByRole("button", { name: "Save and connect" }).click();
    const error = card.getByTestId(testid);
    await error.waitFor();
    expect(await error.textContent()).toBe(sentence);
    expect(await page.getByTestId("toast").first().textContent()).toBe(sentence);
    // What was typed stays for the next try; the program kept its old settings.
    expect(await card.getByLabel("Password").inputValue()).toBe("typed-pw");
    const snap = await page.evaluate(() => (window as any).__vantoreMock.invoke("snapshot"));
    expect(snap.obs_config).toEqual({ host: "127.0.0.1", port: 4455, auto_connect: true });
    expect(snap.obs.status).toBe("connected");

    // A good save takes the sentence away.
    await card.getByLabel(field).fill(field === "Port" ? "4455" : "127.0.0.1");
    await card.getByRole("button", { name: "Save and connect" }).click();
    await page.getByText("Saved. Connecting to OBS…").waitFor();
    expect(await card.getByTestId(testid).count()).toBe(0);
    await page.context().close();
  });

  test("the field marked is the one the refusal names, whatever its sentence says", async () => {
    for (const [failure, testid] of [
      [{ message: "The `port` setting couldn't be saved: database is locked", code: "store.database", field: "" }, "error-form"],
      [{ message: "That address can't be used.", code: "", field: "host" }, "error-host"],
    ] as const) {
      const page = await openObs({ failures: { obs_configure: failure } });
      const card = page.getByTestId("obs-connection");
      await card.getByRole("button", { name: "Save and connect" }).click();
      const error = card.getByTestId(testid);
      await error.waitFor();
      expect(await error.textContent()).toBe(failure.message);
      expect(await card.locator(".input.invalid").count()).toBe(testid === "error-host" ? 1 : 0);
      await page.context().close();
    }
  });

  test("while OBS is not connected: the steps, only the Connection card, Retry and no meters", async () => {
    const page = await openObs({ obs: { status: "auth_failed", detail: "OBS rejected the password. Copy it from OBS → Tools → WebSocket Server Settings → Show Connect Info." } });
    const setup = page.getByTestId("obs-setup");
    await setup.waitFor();
    expect(await setup.locator("h2").textContent()).toBe("Wrong password");
    expect(await setup.textContent()).toContain("2. In OBS: Tools → WebSocket Server Settings, tick Enable WebSocket server.");
    expect(await page.locator(".subtitle").textContent()).toContain("OBS rejected the password.");
    for (const id of ["obs-scenes", "obs-sources", "obs-mixer", "obs-output", "obs-transition"]) expect(await page.getByTestId(id).count()).toBe(0);
    await page.getByRole("button", { name: "Retry" }).click();
    await until(page, "obs_reconnect");
    await page.getByTestId("obs-mixer").waitFor();
    expect(await sent(page, "obs_meters")).toEqual([{ on: true }]);
    await page.context().close();
  });
});

describe("audio mixer", () => {
  test("meters run while the page shows and stop when it is left", async () => {
    const page = await openObs();
    await page.getByTestId("obs-mixer").waitFor();
    await until(page, "obs_meters");
    expect(await sent(page, "obs_meters")).toEqual([{ on: true }]);
    await page.locator('[data-route="dash"]').click();
    await until(page, "obs_meters", 2);
    expect(await sent(page, "obs_meters")).toEqual([{ on: true }, { on: false }]);
    await page.context().close();
  });

  test("a meter event moves each bar by its loudest channel; muted inputs stay empty", async () => {
    const page = await openObs();
    await page.getByTestId("obs-mixer").waitFor();
    await emit(page, "obs.meters", [
      { inputName: "Mic/Aux", inputLevelsMul: [[0.02, 0.01, 0.05], [0.05, 0.1, 0.2]] },
      { inputName: "Desktop Audio", inputLevelsMul: [[0, 0, 0], [0, 0, 0]] },
      { inputName: "Music", inputLevelsMul: [[0.5, 1, 1]] },
    ]);
    const width = (name: string) => page.locator(`[data-input="${name}"] [role=meter]`).getAttribute("aria-valuenow");
    await page.waitForFunction(() => document.querySelector('[data-input="Mic/Aux"] [role=meter]')?.getAttribute("aria-valuenow") !== "0");
    // 0.1 linear is -20 dB: two thirds of a 60 dB bar.
    expect(await width("Mic/Aux")).toBe("67");
    expect(await width("Desktop Audio")).toBe("0");
    expect(await width("Music")).toBe("0");
    await page.context().close();
  });

  test.each([
    [null, "-∞", "0"],
    [-60, "-∞", "-60"],
    [-96.5, "-∞", "-60"],
    [-59.5, "-59.5 dB", "-59.5"],
    [-3.5, "-3.5 dB", "-3.5"],
  ])("volume_db %j shows %s with the slider at %s", async (db, text, slider) => {
    const page = await openObs({ obs: { inputs: [{ kind: "pulse_input_capture", muted: false, name: "Mic/Aux", volume_db: db }] } });
    const row = page.locator('[data-input="Mic/Aux"]');
    await row.waitFor();
    expect(await row.getByTestId("volume-text").textContent()).toBe(text);
    expect(await row.getByRole("slider").inputValue()).toBe(slider);
    await page.context().close();
  });

  test("mute and volume go to OBS without a toast; a refusal shows beside the input", async () => {
    const page = await openObs({ obsRefusals: { ToggleInputMute: "The specified input is not an audio source." } });
    const row = page.locator('[data-input="Desktop Audio"]');
    await row.getByRole("slider").fill("-12");
    await until(page, "obs_request");
    expect(await requests(page)).toEqual([["SetInputVolume", { inputName: "Desktop Audio", inputVolumeDb: -12 }]]);
    await row.getByRole("button", { name: "Mute Desktop Audio" }).click();
    const error = row.getByTestId("field-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("OBS refused: The specified input is not an audio source.");
    expect(await page.locator('[data-input="Mic/Aux"] [data-testid=field-error]').count()).toBe(0);
    expect(await page.getByTestId("toast").allTextContents()).toEqual(["OBS refused: The specified input is not an audio source."]);
    await page.context().close();
  });
});

describe("scenes and sources", () => {
  test("the preview is asked for every 2 s and stops when switched off", async () => {
    const page = await session.open({ quiet: true }, { clock: true });
    await page.clock.runFor(500);
    await page.locator('[data-route="obs"]').click();
    await page.getByTestId("obs-preview").waitFor();
    await page.clock.runFor(100);
    expect((await sent(page, "obs_preview")).length).toBe(1);
    await page.clock.runFor(4000);
    expect(await sent(page, "obs_preview")).toEqual([{}, {}, {}]);
    await page.getByTestId("obs-preview").locator("img").waitFor();
    await page.getByRole("switch", { name: "Preview" }).click();
    await page.clock.runFor(6000);
    expect((await sent(page, "obs_preview")).length).toBe(3);
    await page.context().close();
  });

  const pressed = (page: Page) => page.getByTestId("obs-scenes").locator("button[aria-pressed=true]").textContent();

  test("a scene press switches the program scene", async () => {
    const page = await openObs();
    await page.getByTestId("obs-scenes").getByRole("button", { name: "BRB" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=obs-scenes] button[aria-pressed=true]")?.textContent === "BRB");
    expect(await requests(page)).toEqual([["SetCurrentProgramScene", { sceneName: "BRB" }]]);
    expect(await page.getByTestId("obs-sources").locator("h2").textContent()).toBe('Sources in "BRB"');
    await page.context().close();
  });

  test("OBS's refusal of a scene switch shows under the scenes", async () => {
    const page = await openObs({ obsRefusals: { SetCurrentProgramScene: "No source was found by the name of `Ending`." } });
    const scenes = page.getByTestId("obs-scenes");
    await scenes.getByRole("button", { name: "Ending" }).click();
    await scenes.getByTestId("error-scenes").waitFor();
    expect(await scenes.getByTestId("error-scenes").textContent()).toBe("OBS refused: No source was found by the name of `Ending`.");
    expect(await pressed(page)).toBe("Gameplay");
    await page.context().close();
  });

  test("studio mode picks the preview scene and transitions on request", async () => {
    const page = await openObs({ obs: { studio_mode: true, preview_scene: "BRB" } });
    const scenes = page.getByTestId("obs-scenes");
    await scenes.getByRole("button", { name: "Just Chatting" }).click();
    await scenes.getByRole("button", { name: "Transition to program →" }).click();
    await until(page, "obs_request", 2);
    expect(await requests(page)).toEqual([
      ["SetCurrentPreviewScene", { sceneName: "Just Chatting" }],
      ["TriggerStudioModeTransition", undefined],
    ]);
    await page.context().close();
  });

  test("sources list top item first; a switch sends the change and reloads", async () => {
    const page = await openObs();
    const card = page.getByTestId("obs-sources");
    await card.locator("[data-source]").first().waitFor();
    expect(await card.locator("h2").textContent()).toBe('Sources in "Gameplay"');
    expect(await card.locator("[data-source]").evaluateAll((els) => els.map((e) => e.getAttribute("data-source")))).toEqual([
      "Logo",
      "Chat overlay",
      "Alerts",
      "Webcam",
      "Game capture",
    ]);
    await card.getByRole("switch", { name: "Show Chat overlay" }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Show Chat overlay"]')?.getAttribute("aria-checked") === "true");
    expect(await requests(page)).toEqual([["SetSceneItemEnabled", { sceneName: "Gameplay", sceneItemId: 4, sceneItemEnabled: true }]]);
    await until(page, "obs_scene_items", 3);
    const loads = (await sent(page, "obs_scene_items")).length;
    await emit(page, "obs.source.visibility", { sceneName: "Gameplay", sceneItemId: 1, sceneItemEnabled: false });
    await until(page, "obs_scene_items", loads + 1);
    await page.context().close();
  });
});

describe("stream and recording", () => {
  test("Start asks first; Cancel sends nothing, confirming sends StartStream", async () => {
    const page = await openObs();
    const card = page.getByTestId("obs-output");
    await card.getByRole("button", { name: "Start" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.textContent()).toContain('OBS starts streaming "Gameplay".');
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(100);
    expect(await requests(page)).toEqual([]);
    await card.getByRole("button", { name: "Start" }).click();
    await dialog.getByRole("button", { name: "Start streaming" }).click();
    await card.getByText("Streaming", { exact: true }).waitFor();
    expect(await requests(page)).toEqual([["StartStream", undefined]]);
    await page.context().close();
  });

  test("recording starts, pauses and stops with its toasts", async () => {
    const page = await openObs();
    const card = page.getByTestId("obs-output");
    await card.getByRole("button", { name: "Record" }).click();
    await page.getByText("Recording started").waitFor();
    await card.getByRole("button", { name: "Pause" }).click();
    await card.getByText("Recording paused").waitFor();
    await card.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Stop recording" }).click();
    await page.getByText("Recording saved").waitFor();
    expect((await requests(page)).map(([r]) => r)).toEqual(["StartRecord", "ToggleRecordPause", "StopRecord"]);
    await page.context().close();
  });

  test("a refused recording shows OBS's sentence beside the record controls", async () => {
    const page = await openObs({ obsRefusals: { StartRecord: "Recording path is not writable." } });
    const card = page.getByTestId("obs-output");
    await card.getByRole("button", { name: "Record" }).click();
    await card.getByTestId("error-record").waitFor();
    expect(await card.getByTestId("error-record").textContent()).toBe("OBS refused: Recording path is not writable.");
    expect(await card.getByText("Not recording").count()).toBe(1);
    await page.context().close();
  });

  test("transition choice and studio mode send their requests", async () => {
    const page = await openObs();
    const card = page.getByTestId("obs-transition");
    await card.getByLabel("Transition", { exact: true }).selectOption("Cut");
    await card.getByRole("switch", { name: "Studio mode" }).click();
    await card.getByLabel("Transition duration").fill("1200");
    await until(page, "obs_request", 3);
    expect(await requests(page)).toEqual([
      ["SetCurrentSceneTransition", { transitionName: "Cut" }],
      ["SetStudioModeEnabled", { studioModeEnabled: true }],
      ["SetCurrentSceneTransitionDuration", { transitionDuration: 1200 }],
    ]);
    await page.context().close();
  });
});
