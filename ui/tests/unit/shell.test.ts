import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { errorText } from "../../src/bridge";
import { DEFAULT_LAYOUT, moveWidget, normalizeLayout, setShown } from "../../src/pages/dashboard/layout";
import { initialRoute, rememberRoute, ROUTE_KEY } from "../../src/shell/routes";
import { playTones } from "../../src/shell/sound";
import { toast, toasts } from "../../src/shell/toasts";

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    toasts.value = [];
  });
  afterEach(() => vi.useRealTimers());

  test("five in a row leave the last four", () => {
    for (const text of ["a", "b", "c", "d", "e"]) toast(text);
    expect(toasts.value.map((t) => t.text)).toEqual(["b", "c", "d", "e"]);
  });

  test("ok and info go after 3.5 s, bad after 7 s", () => {
    toast("fine");
    toast("fyi", "info");
    toast("broken", "bad");
    vi.advanceTimersByTime(3499);
    expect(toasts.value).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toasts.value.map((t) => t.text)).toEqual(["broken"]);
    vi.advanceTimersByTime(3500);
    expect(toasts.value).toEqual([]);
  });
});

describe("error text", () => {
  test.each([
    ["That scene doesn't exist", "That scene doesn't exist"],
    [new Error("boom"), "boom"],
    [{ message: "" }, "Something went wrong"],
    [{ code: 5 }, "Something went wrong"],
    [null, "Something went wrong"],
  ])("%j → %s", (err, text) => expect(errorText(err)).toBe(text));
});

describe("route memory", () => {
  const storage = (value: string | null) => ({ getItem: (k: string) => (k === ROUTE_KEY ? value : null) });
  test.each([
    ["notify", "notify"],
    ["settings", "settings"],
    [null, "dash"],
    ["no-such-page", "dash"],
  ])("stored %s opens %s", (stored, route) => expect(initialRoute(storage(stored))).toBe(route));

  test("a failing storage is ignored", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(initialRoute(broken)).toBe("dash");
    expect(() => rememberRoute("obs", broken)).not.toThrow();
  });
});

describe("dashboard layout", () => {
  test.each([
    ["nothing stored", null, DEFAULT_LAYOUT],
    ["not an object", [1, 2], DEFAULT_LAYOUT],
    [
      "a layout saved before a widget existed",
      { order: ["chat", "stream", "system", "network", "apps", "profiles", "events", "controls"], hidden: ["apps"] },
      { order: ["chat", "stream", "system", "network", "apps", "profiles", "events", "controls", "clips"], hidden: ["apps"] },
    ],
    [
      "unknown and repeated ids",
      { order: ["gone", "clips", "clips", 3], hidden: "nope" },
      { order: ["clips", "stream", "controls", "system", "network", "apps", "profiles", "events", "chat"], hidden: [] },
    ],
  ])("%s", (_name, stored, expected) => expect(normalizeLayout(stored)).toEqual(expected));

  test("moving stops at the ends and hiding toggles", () => {
    const l = DEFAULT_LAYOUT;
    expect(moveWidget(l, "stream", -1)).toBe(l);
    expect(moveWidget(l, "clips", 1)).toBe(l);
    expect(moveWidget(l, "controls", -1).order.slice(0, 2)).toEqual(["controls", "stream"]);
    const hidden = setShown(l, "chat", false);
    expect(hidden.hidden).toEqual(["chat"]);
    expect(setShown(hidden, "chat", true).hidden).toEqual([]);
  });
});

describe("notification tones", () => {
  function fakeContext() {
    const oscillators: any[] = [];
    const ramps: [number, number][] = [];
    const ctx = {
      currentTime: 10,
      destination: {},
      createOscillator: () => {
        const osc = { type: "", frequency: { value: 0 }, connect: vi.fn(), start: vi.fn(), stop: vi.fn() };
        oscillators.push(osc);
        return osc;
      },
      createGain: () => ({
        gain: { setValueAtTime: vi.fn(), exponentialRampToValueAtTime: (v: number, t: number) => ramps.push([v, t]) },
        connect: vi.fn(),
      }),
    };
    return { ctx, oscillators, ramps };
  }

  test("high priority plays 660 Hz then 990 Hz 0.1 s later", () => {
    const { ctx, oscillators } = fakeContext();
    playTones(ctx, true);
    expect(oscillators.map((o) => [o.frequency.value, o.start.mock.calls[0][0], o.stop.mock.calls[0][0]])).toEqual([
      [660, 10, 10.32],
      [990, 10.1, 10.1 + 0.32],
    ]);
  });

  test("other priorities play one 880 Hz tone that rises and falls", () => {
    const { ctx, oscillators, ramps } = fakeContext();
    playTones(ctx, false);
    expect(oscillators.map((o) => o.frequency.value)).toEqual([880]);
    expect(ramps).toEqual([
      [0.12, 10.01],
      [0.0001, 10.3],
    ]);
  });
});
