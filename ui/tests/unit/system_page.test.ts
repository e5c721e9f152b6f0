import { describe, expect, test } from "vitest";
import { loadTone } from "../../src/pages/system/SystemPage";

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
