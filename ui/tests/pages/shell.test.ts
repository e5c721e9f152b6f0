import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { calls, emit, startSession, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(() => session?.close());

describe("page shell", () => {
  test("the route survives a reload and every route has a page", async () => {
    const page = await session.open({ quiet: true });
    await page.locator('[data-route="settings"]').click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("vantore_route"))).toBe("settings");
    await page.reload();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    expect(await page.locator(".nav-item.active").getAttribute("data-route")).toBe("settings");

    await page.locator('[data-route="quorvane"]').click();
    await page.getByTestId("coming-soon").waitFor();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Quorvane apps");
    await page.context().close();
  });

  test("without a stored route the Dashboard opens", async () => {
    const page = await session.open({ quiet: true });
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    await page.context().close();
  });

  test.each([
    [150, "99+"],
    [7, "7"],
    [0, null],
  ])("unread %i shows badge %s", async (unread, badge) => {
    const page = await session.open({ quiet: true, unread });
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    const el = page.getByTestId("unread-badge");
    if (badge === null) expect(await el.count()).toBe(0);
    else expect(await el.textContent()).toBe(badge);
    await page.context().close();
  });

  test("five failures leave four toasts, each with the back end's sentence unchanged", async () => {
    const sentence = `<b>OBS</b> said "no" & hung up`;
    const page = await session.open({ quiet: true, failures: { notifications_test: sentence } });
    await page.locator('[data-route="notify"]').click();
    const button = page.getByRole("button", { name: "Send a test notification" });
    for (let i = 0; i < 5; i++) {
      await button.click();
      await page.waitForFunction((n) => (window as any).__vantoreMock.calls.filter((c: any) => c.command === "notifications_test").length === n, i + 1);
    }
    await page.waitForTimeout(150);
    const toasts = page.getByTestId("toast");
    expect(await toasts.count()).toBe(4);
    expect(await toasts.first().locator(".toast-text").textContent()).toBe(sentence);
    expect(await page.locator(".toast b").count()).toBe(0);
    await page.context().close();
  });

  test("a production build without the shell's bridge shows an error, not sample data", async () => {
    const page = await session.open({}, { mock: false });
    const error = page.getByTestId("bridge-error");
    await error.waitFor();
    expect(await error.textContent()).toContain("can't reach its back end");
    expect(await page.locator(".sidebar").count()).toBe(0);
    await page.context().close();
  });

  // Intervals the page keeps running, by their period.
  // The page's pending timers of a second or more, repeating or not (shorter
  // ones are a debounce or a reply on its way).
  const TRACK_TIMERS = `(() => {
    const active = new Map();
    const setI = window.setInterval.bind(window);
    const clearI = window.clearInterval.bind(window);
    const setT = window.setTimeout.bind(window);
    const clearT = window.clearTimeout.bind(window);
    window.setInterval = (fn, ms, ...rest) => { const id = setI(fn, ms, ...rest); active.set(id, ms); return id; };
    window.clearInterval = (id) => { active.delete(id); clearI(id); };
    window.setTimeout = (fn, ms, ...rest) => {
      const id = setT((...args) => { active.delete(id); fn(...args); }, ms, ...rest);
      active.set(id, ms);
      return id;
    };
    window.clearTimeout = (id) => { active.delete(id); clearT(id); };
    window.__timers = () => [...active.values()].filter((ms) => ms >= 1000).sort((a, b) => a - b);
  })();`;

  test.each([
    [false, [5000]],
    [true, [1000, 5000]],
  ])("live %s: the page runs only the timers of what can change (%j ms)", async (live, periods) => {
    const notBuilt = "This part of VANTORE isn't built yet.";
    const page = await session.open({ quiet: true, live, failures: { apps_list: notBuilt, profiles_list: notBuilt } });
    await page.context().addInitScript(TRACK_TIMERS);
    await page.reload();
    await page.locator('[data-widget="apps"]').getByText("No apps yet").waitFor();
    if (live) await page.getByTestId("live-strip").waitFor();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as any).__timers())).toEqual(periods);
    await page.context().close();
  });

  // Every audio context the page makes, with the states it went through and
  // when (page time) it was asked to suspend.
  const TRACK_AUDIO = `(() => {
    const Real = window.AudioContext;
    window.__audio = [];
    window.AudioContext = class extends Real {
      constructor(...args) {
        super(...args);
        this.seen = { states: [this.state], suspends: [] };
        this.addEventListener("statechange", () => this.seen.states.at(-1) !== this.state && this.seen.states.push(this.state));
        window.__audio.push(this.seen);
      }
      suspend() {
        this.seen.suspends.push(performance.now());
        return super.suspend();
      }
    };
  })();`;

  test("a notification sound runs the audio only while its tones play", async () => {
    const page = await session.open({ quiet: true });
    await page.context().addInitScript(TRACK_AUDIO);
    await page.reload();
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
    await page.getByRole("heading", { name: "Dashboard" }).click(); // a user gesture lets audio start
    const seen = () => page.evaluate(() => (window as any).__audio);
    const cycles = (states: string[]) => states.slice(states.indexOf("running"));

    await emit(page, "notification", { id: 90, title: "CPU at 100%", priority: "high", sound: true });
    await page.waitForFunction(() => (window as any).__audio.at(-1)?.states.at(-1) === "suspended" && (window as any).__audio.at(-1).states.includes("running"));

    // Two sounds 200 ms apart: the context runs until the later one's tone
    // (0.32 s) has ended, then rests again; timers in the page never fire early.
    const start = await page.evaluate(() => {
      const mock = (window as any).__vantoreMock;
      const t0 = performance.now();
      mock.emit("notification", { id: 91, title: "a", sound: true });
      setTimeout(() => mock.emit("notification", { id: 92, title: "b", sound: true }), 200);
      return t0;
    });
    await page.waitForFunction((t0) => performance.now() > t0 + 1500, start);
    await page.waitForFunction(() => (window as any).__audio.at(-1)?.states.at(-1) === "suspended");
    const [audio, ...more] = await seen();
    expect(more).toEqual([]);
    expect(cycles(audio.states)).toEqual(["running", "suspended", "running", "suspended"]);
    // One suspend for the pair, after the later tone ended.
    expect(audio.suspends).toHaveLength(2);
    expect(audio.suspends[1] - start).toBeGreaterThanOrEqual(200 + 320);
    await page.context().close();
  });

  // How often each endless animation on the page changes what is drawn, per
  // second: a smooth easing changes it every frame.
  const ENDLESS_ANIMATIONS = () =>
    document.getAnimations().flatMap((a) => {
      const effect = a.effect as KeyframeEffect | null;
      if (!effect || effect.getTiming().iterations !== Infinity) return [];
      const seconds = Number(effect.getTiming().duration) / 1000;
      const segments = effect.getKeyframes().slice(0, -1);
      const changes = segments.reduce((sum, k) => {
        const steps = /^steps\((\d+)/.exec(k.easing ?? "");
        return sum + (steps ? Number(steps[1]) : Infinity);
      }, 0);
      return [{ on: (effect.target as Element).className, perSecond: changes / seconds }];
    });

  test.each([
    ["the live strip", "dash", { live: true }],
    ["the program scene's dot", "obs", {}],
    ["OBS reconnecting", "obs", { obs: { status: "reconnecting" } }],
    ["live destinations", "multi", { live: true }],
  ])("%s pulses in steps, a few redraws a second", async (_what, route, fixture) => {
    const page = await session.open({ quiet: true, ...fixture });
    await page.locator(`[data-route="${route}"]`).click();
    await page.locator(".pulse").first().waitFor();
    const endless = await page.evaluate(ENDLESS_ANIMATIONS);
    expect(endless.length).toBeGreaterThan(0);
    for (const animation of endless) expect(animation.perSecond, animation.on).toBeLessThanOrEqual(3);
    await page.context().close();
  });

  test("the live strip shows while streaming", async () => {
    const page = await session.open({ quiet: true, live: true });
    const strip = page.getByTestId("live-strip");
    await strip.waitFor();
    expect(await strip.textContent()).toMatch(/^LIVE \d+:\d\d:\d\dREC/);
    expect((await calls(page)).some((c) => c.command === "sys_history" && c.args.hours === 1)).toBe(true);
    await page.context().close();
  });
});
