import { useEffect } from "preact/hooks";
import type { CoreEvent } from "../bridge";
import { store } from "../store";

/** Runs `handler` for each `core` event while the calling component is shown. */
export function useCoreEvents(handler: (event: CoreEvent) => void, deps: unknown[] = []): void {
  useEffect(() => store().subscribe(handler), deps);
}
