import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Backend, CoreEvent } from "../../src/bridge";
import { effect } from "@preact/signals";
import { createStore, HISTORY_LIMIT, keepUnchanged, reduceSample } from "../../src/store";

// A back end whose `snapshot` answers at once with the next system time.
function fakeBackend(opts: { failSnapshot?: boolean; history?: any[]; fixedTs?: number } = {}) {
  let listener: ((e: CoreEvent) => void) | null = null;
  let snapshots = 0;
  const backend: Backend = {
    invoke: vi.fn(async (command: string) => {
      if (command === "snapshot") {
        snapshots++;
        if (opts.failSnapshot) throw "nope";
        const ts = opts.fixedTs ?? 1000 + snapshots;
        return { system: { ts, cpu: 10, ram_used: 50, ram_total: 100, vram_used: null, vram_total: 8 }, obs: {} };
      }
      if (command === "sys_history") return { live: opts.history ?? [] };
      throw `unexpected ${command}`;
    }) as Backend["invoke"],
    listen: vi.fn((handler) => {
      listener = handler;
      return () => {
        listener = null;
      };
    }),
    ready: vi.fn(),
  };
  return {
    backend,
    emit: (kind: string, data: unknown = {}) => listener?.({ kind, data, ts: 0 }),
    listening: () => listener !== null,
    snapshotCalls: () => snapshots,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("snapshot refresh rules", () => {
  test("start asks once after 250 ms, then every 5 s", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    await store.start();
    expect(fake.backend.ready).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(249);
    expect(fake.snapshotCalls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.snapshotCalls()).toBe(1);
    expect(store.snap.value?.system.ts).toBe(1001);
    // The 5 s tick asks for a refresh, which goes out 250 ms later.
    await vi.advanceTimersByTimeAsync(4999);
    expect(fake.snapshotCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.snapshotCalls()).toBe(2);
    expect(store.snap.value?.system.ts).toBe(1002);
    store.close();
  });

  test("ten events within 100 ms cause one call, 250 ms after the first", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300); // the start-up call
    const before = fake.snapshotCalls();
    for (let i = 0; i < 10; i++) {
      fake.emit("obs.state");
      await vi.advanceTimersByTimeAsync(10);
    }
    // 100 ms after the first event; the delay is not restarted by the others.
    await vi.advanceTimersByTimeAsync(149);
    expect(fake.snapshotCalls()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.snapshotCalls()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.snapshotCalls()).toBe(before + 1);
    store.close();
  });

  test("obs.meters reaches subscribers but asks for nothing", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    const seen: string[] = [];
    const off = store.subscribe((e) => seen.push(e.kind));
    fake.emit("obs.meters", { inputs: [] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual(["obs.meters"]);
    expect(store.last.value?.kind).toBe("obs.meters");
    expect(fake.snapshotCalls()).toBe(1);
    off();
    fake.emit("obs.state");
    expect(seen).toEqual(["obs.meters"]);
    store.close();
  });

  test("samples every 5 s leave the tick nothing to do: one call per sample", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.snapshotCalls()).toBe(1);
    for (let i = 0; i < 12; i++) {
      await vi.advanceTimersByTimeAsync(4700);
      fake.emit("system.sample");
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(fake.snapshotCalls()).toBe(13);
    // Without events the tick takes over again, 5 s after the last request.
    await vi.advanceTimersByTimeAsync(4699 + 250);
    expect(fake.snapshotCalls()).toBe(13);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.snapshotCalls()).toBe(14);
    store.close();
  });

  test("while the page is hidden nothing is asked; shown again, it catches up at once", async () => {
    const page = Object.assign(new EventTarget(), { visibilityState: "visible" });
    vi.stubGlobal("document", page);
    const show = (state: string) => {
      page.visibilityState = state;
      page.dispatchEvent(new Event("visibilitychange"));
    };
    try {
      const fake = fakeBackend();
      const store = createStore({ backend: fake.backend });
      await store.start();
      await vi.advanceTimersByTimeAsync(300);
      expect(fake.snapshotCalls()).toBe(1);
      show("hidden");
      for (let i = 0; i < 6; i++) {
        fake.emit("system.sample");
        await vi.advanceTimersByTimeAsync(5000);
      }
      expect(fake.snapshotCalls()).toBe(1);
      // Subscribers still hear every event while hidden.
      expect(store.last.value?.kind).toBe("system.sample");
      show("visible");
      await vi.advanceTimersByTimeAsync(250);
      expect(fake.snapshotCalls()).toBe(2);
      await vi.advanceTimersByTimeAsync(5000);
      expect(fake.snapshotCalls()).toBe(3);
      store.close();
      show("hidden");
      show("visible");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(fake.snapshotCalls()).toBe(3);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("a failed snapshot keeps the old one and the next tick tries again", async () => {
    const fake = fakeBackend({ failSnapshot: true });
    const store = createStore({ backend: fake.backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    expect(store.snap.value).toBeNull();
    await vi.advanceTimersByTimeAsync(5250);
    expect(fake.snapshotCalls()).toBe(2);
    store.close();
  });

  test("close stops the timer, the listener and a scheduled call", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    await store.start();
    store.close();
    expect(fake.listening()).toBe(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.snapshotCalls()).toBe(0);
  });
});

describe("measured bit rate", () => {
  test("without system.ts the snapshot's arrival time measures the rate", async () => {
    let bytes = 0;
    let duration = 0;
    const backend: Backend = {
      invoke: vi.fn(async (command: string) => {
        if (command !== "snapshot") return { live: [] };
        return { system: null, obs: { streaming: true, stream_stats: { outputBytes: bytes, outputDuration: duration } } };
      }) as Backend["invoke"],
      listen: vi.fn(() => () => {}),
      ready: vi.fn(),
    };
    vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
    const store = createStore({ backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    expect(store.rate.value.kbps).toBeNull();
    // 750 kB more every 5 s tick: 1200 kb/s.
    for (let i = 0; i < 3; i++) {
      bytes += 750_000;
      duration += 5000;
      await vi.advanceTimersByTimeAsync(5000);
      expect(store.rate.value.kbps).toBeCloseTo(1200);
    }
    store.close();
  });
});

describe("notification sound", () => {
  test.each([
    [{ sound: true, priority: "high" }, [[true]]],
    [{ sound: true, priority: "normal" }, [[false]]],
    [{ sound: false, priority: "high" }, []],
    [{ priority: "high" }, []],
  ])("%j plays %j", async (data, expected) => {
    const fake = fakeBackend();
    const playSound = vi.fn();
    const store = createStore({ backend: fake.backend, playSound });
    await store.start();
    fake.emit("notification", data);
    expect(playSound.mock.calls).toEqual(expected);
    store.close();
  });

  test("a failing sound changes nothing else", async () => {
    const fake = fakeBackend();
    const store = createStore({
      backend: fake.backend,
      playSound: () => {
        throw new Error("no audio");
      },
    });
    await store.start();
    fake.emit("notification", { sound: true });
    await vi.advanceTimersByTimeAsync(250);
    expect(fake.snapshotCalls()).toBe(1);
    store.close();
  });
});

describe("sample history", () => {
  test("a snapshot with the same system time adds nothing", async () => {
    const fake = fakeBackend({ fixedTs: 500 });
    const store = createStore({ backend: fake.backend });
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    fake.emit("obs.state");
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.snapshotCalls()).toBe(2);
    expect(store.history.value.map((s) => s.ts)).toEqual([500]);
    store.close();
  });

  test("history starts from the last 300 live samples and stays bounded", async () => {
    const live = Array.from({ length: 400 }, (_, i) => ({ ts: i, cpu: i % 100 }));
    const fake = fakeBackend({ history: live });
    const store = createStore({ backend: fake.backend });
    await store.start();
    expect(store.history.value).toHaveLength(HISTORY_LIMIT);
    expect(store.history.value[0].ts).toBe(100);
    await vi.advanceTimersByTimeAsync(300);
    expect(store.history.value).toHaveLength(HISTORY_LIMIT);
    expect(store.history.value.at(-1)!.ts).toBe(1001);
    expect(store.history.value[0].ts).toBe(101);
    store.close();
  });

  test.each([
    [{ ts: 1, ram_used: 8, ram_total: 16, vram_used: 2, vram_total: 8 }, { ram: 50, vram: 25 }],
    [{ ts: 1, ram_used: 8, ram_total: 0, vram_used: 2, vram_total: 0 }, { ram: 800, vram: null }],
    [{ ts: 1, ram_used: null, vram_used: null, vram_total: 8 }, { ram: null, vram: null }],
    [{ ts: 1, vram_used: 2 }, { vram: null }],
  ])("reduces %j", (sample, expected) => {
    expect(reduceSample(sample)).toMatchObject(expected);
  });
});

describe("unchanged parts keep their identity", () => {
  test("a part that a new snapshot leaves as it was is not signalled again", async () => {
    const fake = fakeBackend();
    const store = createStore({ backend: fake.backend });
    const seen = { obs: 0, system: 0 };
    const stops = [effect(() => void (store.pick("obs").value, seen.obs++)), effect(() => void (store.pick("system").value, seen.system++))];
    await store.start();
    await vi.advanceTimersByTimeAsync(300);
    const obs = store.pick("obs").value;
    fake.emit("obs.state");
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.snapshotCalls()).toBe(2);
    // Each effect ran once at first (undefined), once for the first snapshot;
    // only the system time moved in the second.
    expect(seen).toEqual({ obs: 2, system: 3 });
    expect(store.pick("obs").value).toBe(obs);
    expect(store.snap.value?.system.ts).toBe(1002);
    stops.forEach((stop) => stop());
    store.close();
  });

  test("keepUnchanged keeps equal parts and takes every change", () => {
    const old = { a: { x: 1, list: [1, { y: 2 }] }, b: [1, 2], c: "s", d: null };
    const same = keepUnchanged(old, JSON.parse(JSON.stringify(old)));
    expect(same).toBe(old);

    const cases: [string, any, string[]][] = [
      // changed value, and the parts that must keep their identity
      ["nested value", { ...clone(old), a: { x: 2, list: [1, { y: 2 }] } }, ["b"]],
      ["array grows", { ...clone(old), b: [1, 2, 3] }, ["a"]],
      ["array shrinks", { ...clone(old), b: [1] }, ["a"]],
      ["key removed", { a: clone(old.a), b: [1, 2], c: "s" }, ["a", "b"]],
      ["key added", { ...clone(old), e: 0 }, ["a", "b"]],
      ["null to object", { ...clone(old), d: {} }, ["a", "b"]],
      ["object to array", { ...clone(old), a: [] }, ["b"]],
    ];
    for (const [name, next, kept] of cases) {
      const out = keepUnchanged(old, next);
      expect(out, name).not.toBe(old);
      expect(out, name).toEqual(next);
      for (const key of kept) expect((out as any)[key], `${name}: ${key}`).toBe((old as any)[key]);
    }
    // Inside a changed part, the unchanged pieces are still the old ones.
    const deeper = keepUnchanged(old, { ...clone(old), a: { x: 9, list: [1, { y: 2 }] } });
    expect(deeper.a.list).toBe(old.a.list);
  });
});

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value));
}
