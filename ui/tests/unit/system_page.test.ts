import { describe, expect, test } from "vitest";
import { gpuCaption, loadTone, ramCaption } from "../../src/pages/system/SystemPage";

describe("load colours", () => {
  test.each([
    [null, "accent"],
    [0, "accent"],
    [75, "accent"],
    [75.1, "warn"],
    [90, "warn"],
    [90.1, "bad"],
    [100, "bad"],
  ])("%s is %s", (value, tone) => {
    expect(loadTone(value)).toBe(tone);
  });
});

describe("GPU caption", () => {
  const noTemp = "Temperature not reported by your graphics driver (update it to see it)";
  test.each([
    ["a temperature", { gpu_name: "GeForce RTX 3060", gpu_temp: 66.6 }, "67°C"],
    ["a named GPU without a sensor", { gpu_name: "Iris Xe Graphics", gpu: null, gpu_temp: null }, noTemp],
    ["an unnamed GPU with a load", { gpu_name: null, gpu: 12, gpu_temp: null }, noTemp],
    ["an unnamed GPU with video memory", { gpu_name: null, vram_total: 1024 }, noTemp],
    ["no GPU at all", { gpu_name: null, gpu: null, vram_used: null, vram_total: null, gpu_temp: null }, "No graphics card found on this PC"],
    ["an empty name and nothing else", { gpu_name: "" }, "No graphics card found on this PC"],
    ["figures that are no numbers", { gpu: "12", gpu_temp: Number.NaN }, "No graphics card found on this PC"],
  ])("%s", (_what, sample, caption) => {
    expect(gpuCaption(sample)).toBe(caption);
  });
});

describe("RAM caption", () => {
  test.each([
    [{ ram_used: 8 * 2 ** 30, ram_total: 32 * 2 ** 30 }, "8.0 GB of 32.0 GB"],
    [{ ram_used: 0, ram_total: 2 ** 30 }, "0 B of 1.0 GB"],
    [{ ram_used: null, ram_total: null }, "–"],
    [{}, "–"],
    [{ ram_used: 5, ram_total: null }, "–"],
  ])("%j", (sample, caption) => {
    expect(ramCaption(sample)).toBe(caption);
  });
});
