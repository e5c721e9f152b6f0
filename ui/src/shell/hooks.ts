import { useEffect } from "preact/hooks";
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
