// Refusals shown next to what caused them. The action runner still raises its
// red toast; the sentence also stays beside the control until that control's
// next action succeeds, so the user can read it while fixing the input.
import { useRef, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { run } from "./run";

export interface ActionErrors {
  errors: Record<string, string>;
  /** Runs `action` through the action runner; a failure is kept under `key`. */
  act<T>(key: string, action: Promise<T> | (() => Promise<T>), success?: string | ((result: T) => string)): Promise<{ ok: true; value: T } | { ok: false; error: string }>;
  set(key: string, text: string | null): void;
}

export function useActionErrors(): ActionErrors {
  const [errors, setErrors] = useState<Record<string, string>>({});
  // Several actions may end in the same render; each updates the newest map.
  const latest = useRef(errors);
  const set = (key: string, text: string | null) => {
    const next = { ...latest.current };
    if (text === null) delete next[key];
    else next[key] = text;
    latest.current = next;
    setErrors(next);
  };
  return {
    errors,
    set,
    async act(key, action, success) {
      let failure: string | null = null;
      const guarded = (async () => {
        try {
          return await (typeof action === "function" ? action() : action);
        } catch (err) {
          failure = errorText(err);
          throw err;
        }
      })();
      const value = await run(guarded, success);
      set(key, failure);
      return failure === null ? { ok: true, value: value as never } : { ok: false, error: failure };
    },
  };
}

export function FieldError({ text, testid }: { text?: string | null; testid?: string }) {
  if (!text) return null;
  return (
    <p class="field-error" role="alert" data-testid={testid ?? "field-error"}>
      {text}
    </p>
  );
}
