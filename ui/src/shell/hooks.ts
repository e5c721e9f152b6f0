import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, type CoreEvent } from "../bridge";
import { store } from "../store";

/** Runs `handler` for each `core` event while the calling component is shown. */
export function useCoreEvents(handler: (event: CoreEvent) => void, deps: unknown[] = []): void {
  useEffect(() => store().subscribe(handler), deps);
}

/** Tells the back end a page with live system data is on screen while the
 * calling component is shown, so the PC is sampled every second. */
export function useSystemVisible(): void {
  useEffect(() => {
    invoke("sys_visible", { on: true }).catch(() => {});
    return () => {
      invoke("sys_visible", { on: false }).catch(() => {});
    };
  }, []);
}

export interface Once {
  /** True from the start of `once(action)` until its answer comes. */
  busy: boolean;
  /** Runs `action` unless one is still out; a start while busy does nothing and gives undefined. */
  once<T>(action: () => Promise<T>): Promise<T | undefined>;
}

/** One save at a time for a form: its Save shows `busy` as disabled, and a
 * second click that lands before the re-render is dropped all the same. */
export function useOnce(): Once {
  const out = useRef(false);
  const [busy, setBusy] = useState(false);
  return {
    busy,
    async once<T>(action: () => Promise<T>) {
      if (out.current) return undefined;
      out.current = true;
      setBusy(true);
      try {
        return await action();
      } finally {
        out.current = false;
        setBusy(false);
      }
    },
  };
}
