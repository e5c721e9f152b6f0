import { describe, expect, test } from "vitest";
import { connectionErrorField, latestOnly, meterLevels, portArg, sliderDb, volumeText } from "../../src/pages/obs/logic";

describe("meter levels", () => {
  test("each input takes the loudest channel's peak (second value)", () => {
    const levels = meterLevels([
      { inputName: "Mic", inputLevelsMul: [[0.9, 0.2, 0.95], [0.1, 0.4, 0.5]] },
      { inputName: "Mono", inputLevelsMul: [[0.3, 0.25, 0.3]] },
    ]);
    expect(levels).toEqual({ Mic: 0.4, Mono: 0.25 });
  });

  test.each([
    ["no channels", [{ inputName: "A", inputLevelsMul: [] }], { A: 0 }],
    ["a short channel entry", [{ inputName: "A", inputLevelsMul: [[0.5]] }], { A: 0 }],
    ["negative and non-numeric peaks", [{ inputName: "A", inputLevelsMul: [[0, -1, 0], [0, "x", 0], null] }], { A: 0 }],
    ["levels missing", [{ inputName: "A" }], { A: 0 }],
    ["an entry without a name", [{ inputLevelsMul: [[0, 1, 1]] }, null], {}],
    ["null data", null, {}],
    ["the wrapped form", { inputs: [] }, {}],
  ])("%s", (_, data, expected) => expect(meterLevels(data)).toEqual(expected));
});

describe("volume", () => {
  test.each([
    [null, "-∞", 0],
    [undefined, "-∞", 0],
    [-60, "-∞", -60],
    [-120, "-∞", -60],
    [-59.95, "-60.0 dB", -59.95],
    [-6, "-6.0 dB", -6],
    [0, "0.0 dB", 0],
    [Number.NaN, "-∞", 0],
  ])("%s dB reads %s with the slider at %s", (db, text, slider) => {
    expect(volumeText(db)).toBe(text);
    expect(sliderDb(db)).toBe(slider);
  });
});

describe("connection form", () => {
  test.each([
    ["4455", 4455],
    [" 4460 ", 4460],
    ["70000", 70000],
    ["-1", -1],
    ["", null],
    ["44.5", null],
    ["1e3", null],
  ])("port %j is sent as %j", (text, value) => expect(portArg(text)).toBe(value));

  test.each([
    ["host", "host"],
    ["port", "port"],
    ["password", "password"],
    ["autoConnect", "form"],
    ["", "form"],
  ])("a refusal naming %j belongs to %s", (field, at) => expect(connectionErrorField(field)).toBe(at));
});

describe("latest only", () => {
  test("values sent while one is under way collapse into the newest", async () => {
    const sent: number[] = [];
    const waiting: (() => void)[] = [];
    const push = latestOnly((v: number) => {
      sent.push(v);
      return new Promise<void>((done) => waiting.push(done));
    });
    push(1);
    push(2);
    push(3);
    expect(sent).toEqual([1]);
    waiting.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual([1, 3]);
    waiting.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual([1, 3]);
    push(4);
    expect(sent).toEqual([1, 3, 4]);
  });

  test("a failed send does not stop the next one", async () => {
    const sent: number[] = [];
    let fail = true;
    const push = latestOnly(async (v: number) => {
      sent.push(v);
      if (fail) {
        fail = false;
        throw new Error("OBS didn't answer in time");
      }
    });
    push(1);
    push(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([1, 2]);
  });
});
