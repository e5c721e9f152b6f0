import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

async function openAudio(fixture = {}): Promise<Page> {
  const page = await session.open({ quiet: true, ...fixture });
  await page.locator('[data-route="audio"]').click();
  await page.locator('[data-testid="audio-outputs"], [data-testid="audio-unsupported"]').first().waitFor();
  return page;
}

const sent = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command).map((c) => c.args);
const names = (page: Page, card: string) => page.getByTestId(card).locator(".audio-name").allTextContents();

function dev(id: string, flow: string, state: string, isDefault = false, extra: Record<string, unknown> = {}) {
  const active = state === "active";
  return { id, name: id.toUpperCase(), flow, state, default: isDefault, default_comms: isDefault, volume: active ? 0.5 : null, muted: active ? false : null, ...extra };
}

describe("audio page", () => {
  test("active devices come first, then the defaults; unplugged ones show no slider or meter", async () => {
    const page = await openAudio({
      audio: {
        devices: [
          dev("out_plain", "output", "active"),
          dev("out_gone", "output", "unplugged"),
          dev("out_default", "output", "active", true),
          dev("mic_off", "input", "disabled"),
          dev("mic", "input", "active"),
        ],
      },
    });
    expect(await names(page, "audio-outputs")).toEqual(["OUT_DEFAULT", "OUT_PLAIN", "OUT_GONE"]);
    expect(await names(page, "audio-inputs")).toEqual(["MIC", "MIC_OFF"]);
    const gone = page.locator('[data-id="out_gone"]');
    expect(await gone.locator(".chip").allTextContents()).toEqual(["Unplugged"]);
    expect(await gone.locator('input[type="range"]').count()).toBe(0);
    expect(await gone.locator('[role="meter"]').count()).toBe(0);
    expect(await page.locator('[data-id="mic_off"] .chip').allTextContents()).toEqual(["Disabled"]);
    expect(await page.locator('[data-id="out_default"] .chip').allTextContents()).toEqual(["Default"]);
    expect(await page.locator('[data-id="out_default"] [role="meter"]').count()).toBe(1);
    expect(await page.getByTestId("audio-about").textContent()).toContain("Volumes inside other apps (Discord, Spotify, your browser) are changed in those apps.");
    expect(await page.locator(".page").textContent()).not.toMatch(/Voicemod|TikTok LIVE Studio|Communications|Windows/);
    await page.context().close();
  });

  test("the slider sends each change at once; mute sends the opposite and says so", async () => {
    const page = await openAudio();
    const id = "alsa_output.pci-0000_0c_00.4.analog-stereo";
    const row = page.locator(`[data-id="${id}"]`);
    expect(await row.getByTestId("volume-percent").textContent()).toBe("62%");
    await row.locator('input[type="range"]').fill("35");
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "audio_set"));
    expect(await row.getByTestId("volume-percent").textContent()).toBe("35%");
    expect(await sent(page, "audio_set")).toEqual([{ id, volume: 0.35 }]);
    expect(await page.locator(".toast").count()).toBe(0);

    await row.getByRole("button", { name: "Mute Speakers" }).click();
    await page.getByText("Speakers muted").waitFor();
    expect((await sent(page, "audio_set"))[1]).toEqual({ id, muted: true });
    await row.getByRole("button", { name: "Unmute Speakers" }).waitFor();
    await page.context().close();
  });

  test("meters follow the peaks, and stay at 0 while muted", async () => {
    const page = await openAudio();
    const level = (id: string) => page.locator(`[data-id="${id}"] [role="meter"]`).getAttribute("aria-valuenow");
    const headset = "alsa_output.usb-HyperWave_Headset-00.analog-stereo";
    const mutedMic = "alsa_input.usb-Studio_Mic-00.analog-stereo";
    await page.waitForFunction((id) => Number(document.querySelector(`[data-id="${id}"] [role="meter"]`)?.getAttribute("aria-valuenow")) > 0, headset);
    await page.waitForTimeout(300);
    expect(Number(await level(headset))).toBeGreaterThan(0);
    expect(await level(mutedMic)).toBe("0");
    await page.context().close();
  });

  test("polling runs every 100 ms while shown and stops on leaving", async () => {
    const page = await openAudio();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "audio_peaks"));
    // Counted against the page's own clock: on a busy machine the round trips
    // around the wait make the window longer than the wait itself.
    const mark = () =>
      page.evaluate(() => ({
        polls: (window as any).__vantoreMock.calls.filter((c: any) => c.command === "audio_peaks").length,
        at: performance.now(),
      }));
    const first = await mark();
    await page.waitForTimeout(1000);
    const last = await mark();
    const whileShown = last.polls - first.polls;
    expect(whileShown).toBeGreaterThanOrEqual(4);
    expect(whileShown).toBeLessThanOrEqual(Math.floor((last.at - first.at) / 100) + 1);
    await page.locator('[data-route="dash"]').click();
    await page.waitForTimeout(200);
    const atLeave = (await sent(page, "audio_peaks")).length;
    await page.waitForTimeout(600);
    expect((await sent(page, "audio_peaks")).length).toBe(atLeave);
    await page.context().close();
  });

  test("an audio event reloads the list without leaving the page", async () => {
    const page = await openAudio({ audio: { devices: [dev("out_a", "output", "active", true)] } });
    const before = (await sent(page, "audio_list")).length;
    await emit(page, "audio.devices", {});
    await page.waitForFunction((n) => (window as any).__vantoreMock.calls.filter((c: any) => c.command === "audio_list").length > n, before);
    await page.context().close();
  });

  test("without a sound server the page says so; the settings button still asks", async () => {
    const page = await openAudio({ audio: { supported: false } });
    expect(await page.getByTestId("audio-unsupported").textContent()).toBe(
      "No sound server foundVANTORE controls audio through PulseAudio or PipeWire, and neither is running.",
    );
    expect(await page.getByTestId("audio-outputs").count()).toBe(0);
    await page.getByRole("button", { name: "Sound settings" }).click();
    await page.waitForFunction(() => (window as any).__vantoreMock.calls.some((c: any) => c.command === "audio_open_settings"));
    await page.context().close();
  });

  test("empty cards say what to do", async () => {
    const page = await openAudio({ audio: { devices: [] } });
    expect(await page.getByTestId("audio-inputs").locator(".empty").textContent()).toBe(
      "No microphones foundPlug one in. VANTORE picks it up straight away.",
    );
    expect(await page.getByTestId("audio-outputs").locator(".empty").textContent()).toBe("No outputs found");
    await page.context().close();
  });
});
