import { describe, expect, test } from "vitest";
import {
  fmtAge,
  fmtBitrate,
  fmtBytes,
  fmtKbps,
  fmtDuration,
  fmtPercent,
  meterColor,
  meterFraction,
  nameHue,
  nextRate,
  obsLabel,
  obsTone,
  RATE_START,
  safeColour,
  streamHealth,
  unreadBadge,
} from "../../src/format";

describe("fmtBytes", () => {
  test.each([
    [null, undefined, "–"],
    [undefined, undefined, "–"],
    [NaN, undefined, "–"],
    [0, undefined, "0 B"],
    [1023, undefined, "1023 B"],
    [1024, undefined, "1.0 KB"],
    [1536, undefined, "1.5 KB"],
    [5 * 1024 ** 2, undefined, "5.0 MB"],
    [14.25 * 1024 ** 3, 2, "14.25 GB"],
    [3 * 1024 ** 4, undefined, "3.0 TB"],
    [2048 * 1024 ** 4, undefined, "2048.0 TB"],
  ])("%s bytes (%s decimals) → %s", (v, d, out) => {
    expect(fmtBytes(v as number, d)).toBe(out);
  });
});

describe("fmtBitrate", () => {
  test.each([
    [null, "–"],
    [0, "0 kb/s"],
    [1000, "8 kb/s"],
    [124_999, "1000 kb/s"],
    [125_000, "1.0 Mb/s"],
    [750_000, "6.0 Mb/s"],
  ])("%s B/s → %s", (v, out) => expect(fmtBitrate(v)).toBe(out));
});

describe("fmtKbps", () => {
  test.each([
    [null, "–"],
    [NaN, "–"],
    [0, "0.0 Mb/s"],
    [4560, "4.6 Mb/s"],
    [12_000, "12.0 Mb/s"],
  ])("%s kb/s → %s", (v, out) => expect(fmtKbps(v)).toBe(out));
});

describe("fmtDuration", () => {
  test.each([
    [null, "–"],
    [-5000, "0:00"],
    [0, "0:00"],
    [59_999, "0:59"],
    [61_000, "1:01"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [36_005_000, "10:00:05"],
  ])("%s ms → %s", (v, out) => expect(fmtDuration(v)).toBe(out));
});

describe("fmtAge", () => {
  const now = 1_700_000_000;
  test.each([
    [now, "just now"],
    [now - 59, "just now"],
    [now - 60, "1 min ago"],
    [now - 3599, "59 min ago"],
    [now - 3600, "1 h ago"],
    [now - 86399, "23 h ago"],
  ])("%s → %s", (ts, out) => expect(fmtAge(ts, now)).toBe(out));

  test("a day or older shows the local date", () => {
    expect(fmtAge(now - 86400, now)).toBe(new Date((now - 86400) * 1000).toLocaleDateString());
  });

  test("a missing time shows –", () => expect(fmtAge(null, now)).toBe("–"));
});

describe("OBS status", () => {
  test.each([
    ["connected", "ok", "Connected"],
    ["auth_failed", "bad", "Wrong password"],
    ["connecting", "warn", "Connecting…"],
    ["reconnecting", "warn", "Reconnecting…"],
    ["stopped", "idle", "OBS closed"],
    ["disconnected", "idle", "Not connected"],
    ["something new", "idle", "Not connected"],
    [undefined, "idle", "Not connected"],
  ])("%s → %s, %s", (status, tone, label) => {
    expect(obsTone(status)).toBe(tone);
    expect(obsLabel(status)).toBe(label);
  });
});

describe("measured bit rate", () => {
  test("follows successive pairs and keeps the last rate when time stalls or bytes fall", () => {
    let r = nextRate(RATE_START, 1_000_000, 100);
    expect(r.kbps).toBeNull();
    r = nextRate(r, 1_750_000, 101); // 750 kB in 1 s
    expect(r.kbps).toBeCloseTo(6000);
    r = nextRate(r, 2_000_000, 101); // time did not advance
    expect(r.kbps).toBeCloseTo(6000);
    r = nextRate(r, 10, 102); // a new stream restarted the count
    expect(r.kbps).toBeCloseTo(6000);
    r = nextRate(r, 250_010, 104); // measured from the restarted base
    expect(r.kbps).toBeCloseTo(1000);
  });

  test("OBS's output clock times the bytes when the snapshot's time lags behind the polls", () => {
    // Statistics every 2 s at 2.6 Mb/s while the PC sample's time moves every 5 s.
    let r = nextRate(RATE_START, 0, 100, 0);
    const seen: (number | null)[] = [];
    for (const [bytes, ts, mark] of [
      [650_000, 100, 2_000],
      [1_300_000, 105, 4_000],
      [1_950_000, 105, 6_000],
      [2_600_000, 110, 8_000],
    ]) {
      r = nextRate(r, bytes, ts, mark);
      seen.push(r.kbps);
    }
    for (const kbps of seen) expect(kbps).toBeCloseTo(2600);
  });

  test("the same OBS statistics seen again are no new pair", () => {
    let r = nextRate(RATE_START, 1_000_000, 100, 10_000);
    r = nextRate(r, 1_500_000, 102, 12_000); // 500 kB in 2 s
    expect(r.kbps).toBeCloseTo(2000);
    const same = nextRate(r, 1_500_000, 102.25, 12_000); // a snapshot for another event
    expect(same).toBe(r);
    r = nextRate(same, 2_000_000, 104, 14_000); // measured from the answer's own arrival
    expect(r.kbps).toBeCloseTo(2000);
    // Without OBS's duration, unchanged bytes while time moves mean nothing was sent.
    expect(nextRate(nextRate(RATE_START, 5, 1), 5, 2).kbps).toBe(0);
  });

  test("a missing byte count changes nothing", () => {
    const r = nextRate(RATE_START, 1000, 1);
    expect(nextRate(r, undefined, 2)).toBe(r);
  });
});

describe("level meter", () => {
  test.each([
    [0, false, 0],
    [-1, false, 0],
    [null, false, 0],
    [1, false, 1],
    [0.1, false, 2 / 3],
    [0.001, false, 0],
    [0.0001, false, 0],
    [2, false, 1],
    [0.4, true, 0.4],
    [1.3, true, 1],
  ])("level %s (display scale %s) → %s", (level, display, share) => {
    expect(meterFraction(level as number, display)).toBeCloseTo(share);
  });

  test.each([
    [0.5, "var(--ok)"],
    [0.65, "var(--ok)"],
    [0.8, "var(--warn)"],
    [0.95, "var(--warn-hot)"],
    [1, "var(--bad)"],
  ])("bar at %s is %s", (f, colour) => expect(meterColor(f)).toBe(colour));
});

describe("small helpers", () => {
  test.each([
    [0, null],
    [-3, null],
    [null, null],
    [1, "1"],
    [99, "99"],
    [100, "99+"],
    [150, "99+"],
  ])("unread %s → badge %s", (n, badge) => expect(unreadBadge(n)).toBe(badge));

  test.each([
    [null, "n/a"],
    [0, "0%"],
    [42.5, "43%"],
  ])("percent %s → %s", (v, out) => expect(fmtPercent(v)).toBe(out));

  test.each([
    [{}, "Good"],
    [null, "Good"],
    [{ outputCongestion: 0.1 }, "Good"],
    [{ outputCongestion: 0.2 }, "Fair"],
    [{ outputCongestion: 0.31 }, "Poor"],
    [{ outputSkippedFrames: 50 }, "Good"],
    [{ outputSkippedFrames: 51 }, "Poor"],
    [{ outputCongestion: "0.9" }, "Good"],
  ])("health of %j is %s", (stats, out) => expect(streamHealth(stats)).toBe(out));

  test.each([
    ["#7fe9ff", "#7fe9ff"],
    ["#ABCDEF", "#ABCDEF"],
    ["#fff", "#000000"],
    ["red", "#000000"],
    ["#12345g", "#000000"],
    ["#123456; background:url(x)", "#000000"],
    [null, "#000000"],
  ])("colour %s is used as %s", (c, out) => expect(safeColour(c, "#000000")).toBe(out));

  test("an app's tile hue is stable and follows the name", () => {
    expect(nameHue("")).toBe(7);
    expect(nameHue("A")).toBe((7 * 31 + 65) % 360);
    expect(nameHue("OBS")).toBe(nameHue("OBS"));
    expect(nameHue("OBS")).not.toBe(nameHue("Discord"));
  });
});
