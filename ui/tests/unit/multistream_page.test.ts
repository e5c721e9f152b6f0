import { describe, expect, test } from "vitest";
import {
  addDestination,
  addStarterSet,
  encoderPhrase,
  liveCount,
  MAX_DESTINATIONS,
  newDestination,
  refusalTarget,
  stateChip,
  uploadMbps,
  type Destination,
} from "../../src/pages/multistream/logic";

const DEFAULTS = { twitch: "rtmp://t/app", youtube: "rtmp://y/live2" };
const seq = () => {
  let i = 0;
  return () => ((i++ * 7) % 36) / 36;
};

describe("destination state chip", () => {
  test.each([
    [{ state: "live" }, "", "Live", "live"],
    [{ state: "connecting" }, "", "Connecting", "info"],
    [{ state: "reconnecting" }, "", "Reconnecting", "warn"],
    [{ state: "waiting" }, "", "Ready", "idle"],
    [{ state: "error" }, "", "Needs attention", "bad"],
    [{ state: "off" }, "", "Off", "idle"],
    [{ state: "starting" }, "", "starting", "idle"],
    [{ state: "live", behind: true }, "", "Falling behind", "warn"],
    [{ state: "", behind: true }, "", "Falling behind", "warn"],
    [undefined, "off", "Off", "idle"],
    [{ state: "" }, "off", "Off", "idle"],
    [{ state: "waiting" }, "off", "Ready", "idle"],
  ])("%j (fallback %j) shows %s", (entry, fallback, label, tone) => expect(stateChip(entry, fallback)).toEqual({ label, tone }));

  test("nothing known and no fallback shows no chip", () => expect(stateChip(undefined, "")).toBeNull());
});

describe("new destinations", () => {
  test.each([
    ["twitch", "Twitch", "rtmp://t/app", false],
    ["youtube", "YouTube", "rtmp://y/live2", false],
    ["kick", "Kick", "", false],
    ["tiktok", "TikTok LIVE", "", true],
    ["custom", "Other (RTMP)", "", false],
  ])("%s starts as %s at %j, vertical %s", (platform, name, server, vertical) => {
    const d = newDestination(platform, DEFAULTS, seq());
    expect(d).toEqual({ id: d.id, platform, name, server, enabled: true, vertical, crop: "center", bitrate: 4500 });
    expect(d.id).toMatch(/^d[0-9a-z]{8}$/);
  });

  test("the list stops at eight", () => {
    let list: Destination[] = [];
    for (let i = 0; i < 10; i++) list = addDestination(list, "custom", DEFAULTS);
    expect(list).toHaveLength(MAX_DESTINATIONS);
  });

  test("the starter set adds only the platforms that are missing", () => {
    const youtube = newDestination("youtube", DEFAULTS);
    expect(addStarterSet([youtube], DEFAULTS).map((d) => d.platform)).toEqual(["youtube", "twitch", "kick"]);
    expect(addStarterSet(addStarterSet([], DEFAULTS), DEFAULTS)).toHaveLength(3);
  });
});

describe("relay figures", () => {
  const status = {
    destinations: {
      a: { state: "live", kbps: 6000.4 },
      b: { state: "live", kbps: 2450 },
      c: { state: "reconnecting", kbps: 900 },
      d: { state: "live" },
    },
  };
  test("only live destinations count and add to the upload", () => {
    expect(liveCount(status)).toBe(3);
    expect(uploadMbps(status)).toBe("8.5");
    expect(uploadMbps(null)).toBe("0.0");
  });

  test.each([
    ["h264_nvenc", ", on NVENC"],
    ["h264_qsv", ", on QSV"],
    ["libx264", ", on the CPU"],
    ["", ", on your graphics card when it has an encoder"],
    [undefined, ", on your graphics card when it has an encoder"],
  ])("encoder %j reads %j", (encoder, text) => expect(encoderPhrase(encoder)).toBe(text));
});

describe("placing a save refusal", () => {
  const list = [
    { ...newDestination("twitch", DEFAULTS), id: "a" },
    { ...newDestination("custom", DEFAULTS), id: "b", name: "  Studio box  " },
    { ...newDestination("custom", DEFAULTS), id: "c", name: "" },
  ];
  test.each([
    ["Studio box: the server address should start with rtmp:// or rtmps://", {}, { id: "b", field: "server" }],
    ["custom: the server address should start with rtmp:// or rtmps://", {}, { id: "c", field: "server" }],
    ["Nobody: the server address should start with rtmp:// or rtmps://", {}, null],
    ["A stream key can't contain spaces.", { a: "fine", c: "two words" }, { id: "c", field: "key" }],
    ["A stream key can't contain spaces.", { a: "  padded  " }, null],
    ["A stream key can't contain spaces.", { b: "x".repeat(400) }, { id: "b", field: "key" }],
    ["Up to 8 platforms at once.", {}, null],
    ["Two platforms have the same id", {}, null],
  ])("%s", (text, keys, target) => expect(refusalTarget(text, list, keys)).toEqual(target));
});
