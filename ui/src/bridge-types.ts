// The shapes the shell and the development mock share. Kept apart from
// bridge.ts, which loads the mock, so the mock can name them without an
// import cycle.

export interface CoreEvent {
  kind: string;
  data: any;
  ts: number;
}

/**
 * What a refused call rejects with: the sentence the user sees, the error's
 * code ("obs.not_connected", "args.invalid", …) and the argument or form
 * field that caused it; both empty when the error has none.
 */
export interface CallError {
  message: string;
  code: string;
  field: string;
}

/** What the shell puts on `window.vantore`. */
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: any) => void): () => void;
  ready(): void;
  /** The desktop's file dialog for one program file: its path, or null when cancelled. Only inside the program. */
  pickFile?(): Promise<string | null>;
}
