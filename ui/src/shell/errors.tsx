// Refusals shown next to what caused them. The action runner still raises its
// red toast; the sentence also stays beside the control until that control's
// next action succeeds, so the user can read it while fixing the input.
import { useRef, useState } from "preact/hooks";
import { errorField, errorText } from "../bridge";
import { run } from "./run";

export interface ActionErrors {
  errors: Record<string, string>;
  /** The field each kept failure names (see `errorField`); empty when none. */
  fields: Record<string, string>;
  /** Runs `action` through the action runner; a failure is kept under `key`. */
  act<T>(key: string, action: Promise<T> | (() => Promise<T>), success?: string | ((result: T) => string)): Promise<{ ok: true; value: T } | { ok: false; error: string }>;
  set(key: string, text: string | null): void;
}

export function useActionErrors(): ActionErrors {
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [fields, setFields] = useState<Record<string, string>>({});
  // Several actions may end in the same render; each updates the newest maps.
  const latest = useRef(errors);
  const latestFields = useRef(fields);
  const keep = (key: string, text: string | null, field: string) => {
    const next = { ...latest.current };
    const nextFields = { ...latestFields.current };
    if (text === null) {
      delete next[key];
      delete nextFields[key];
    } else {
      next[key] = text;
      nextFields[key] = field;
    }
    latest.current = next;
    latestFields.current = nextFields;
    setErrors(next);
    setFields(nextFields);
  };
  const set = (key: string, text: string | null) => keep(key, text, "");
  return {
    errors,
    fields,
    set,
    async act(key, action, success) {
      let failure: string | null = null;
      let field = "";
      const guarded = (async () => {
        try {
          return await (typeof action === "function" ? action() : action);
        } catch (err) {
          failure = errorText(err);
          field = errorField(err);
          throw err;
        }
      })();
      const value = await run(guarded, success);
      keep(key, failure, field);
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
