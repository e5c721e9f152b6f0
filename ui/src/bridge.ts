// The one way the page talks to the back end. Inside the program the shell
// injects `window.vantore` before any page script runs; the development mock
// installs an object of the same shape, so everything above this module sees
// one interface.

import type { CallError, CoreEvent, ShellBridge } from "./bridge-types";

export type { CallError, CoreEvent, ShellBridge };

export interface Backend {
  invoke<T = any>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Hands every `core` event to `handler`; the result removes it. */
  listen(handler: (event: CoreEvent) => void): () => void;
  /** Tells the shell the page listens, so it releases the events it held back. */
  ready(): void;
  /** The shell's file dialog, when the page runs inside the program. */
  pickFile?: () => Promise<string | null>;
}

export const BRIDGE_MISSING = "VANTORE can't reach its back end. Close this window and open VANTORE again.";

const FALLBACK_ERROR = "Something went wrong";

/** The sentence of a failed call: shown unchanged to the user. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err && typeof (err as { message?: unknown }).message === "string") {
    const message = (err as { message: string }).message;
    if (message) return message;
  }
  return FALLBACK_ERROR;
}

/** The argument or form field a failed call names; empty when none. */
export function errorField(err: unknown): string {
  const field = err && typeof err === "object" ? (err as { field?: unknown }).field : undefined;
  return typeof field === "string" ? field : "";
}

export function fromShell(shell: ShellBridge): Backend {
  return {
    invoke: <T>(command: string, args: Record<string, unknown> = {}) =>
      shell.invoke(command, args) as Promise<T>,
    listen(handler) {
      // The shell registers synchronously, so the remover works at once.
      return shell.listen("core", handler);
    },
    ready: () => shell.ready(),
    ...(shell.pickFile ? { pickFile: () => shell.pickFile!() } : {}),
  };
}

let current: Backend | null = null;

/**
 * Finds the bridge. A production build has no fallback: without the shell's
 * object the page shows an error instead of pretending to work.
 */
export async function connect(win: { vantore?: ShellBridge } = window as never): Promise<Backend> {
  if (!win.vantore && import.meta.env.DEV) {
    const { installMock } = await import("./mock/install");
    installMock(win);
  }
  if (!win.vantore) throw new Error(BRIDGE_MISSING);
  current = fromShell(win.vantore);
  return current;
}

/** For tests and for the start-up code once `connect` succeeded. */
export function useBackend(backend: Backend | null): void {
  current = backend;
}

export function invoke<T = any>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!current) return Promise.reject(BRIDGE_MISSING);
  return current.invoke<T>(command, args);
}

/** The shell's file dialog for one program, or null outside the program. */
export function shellFilePicker(): (() => Promise<string | null>) | null {
  return current?.pickFile ?? null;
}

/** Sends one OBS request through the back end's allow-list. */
export const obsRequest = (request: string, data?: Record<string, unknown>) =>
  invoke("obs_request", data === undefined ? { request } : { request, data });
