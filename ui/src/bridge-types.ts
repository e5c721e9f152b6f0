// The shapes the shell and the development mock share. Kept apart from
// bridge.ts, which loads the mock, so the mock can name them without an
// import cycle.

export interface CoreEvent {
  kind: string;
  data: any;
  ts: number;
}

/** What the shell puts on `window.vantore`. */
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: any) => void): () => void;
  ready(): void;
  /** The desktop's file dialog for one program file: its path, or null when cancelled. Only inside the program. */
  pickFile?(): Promise<string | null>;
}
