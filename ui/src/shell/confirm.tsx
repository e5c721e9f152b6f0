// The shared confirmation dialog. Every way out other than the ok button
// answers false, so a stray key or click never starts a stream.
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Icon } from "./icons";

interface Request {
  title: string;
  body: string;
  ok: string;
  danger: boolean;
  answer: (yes: boolean) => void;
}

const pending = signal<Request | null>(null);

export function confirm(title: string, body: string, ok = "Confirm", danger = false): Promise<boolean> {
  pending.value?.answer(false);
  return new Promise((resolve) => {
    pending.value = {
      title,
      body,
      ok,
      danger,
      answer: (yes) => {
        pending.value = null;
        resolve(yes);
      },
    };
  });
}

export function ConfirmHost() {
  const request = pending.value;
  const okButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!request) return;
    okButton.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") request.answer(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [request]);
  if (!request) return null;
  return (
    <div class="backdrop" data-testid="confirm-backdrop" onClick={(e) => e.target === e.currentTarget && request.answer(false)}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-title">
        <div class="dialog-head">
          <h2 id="confirm-title">{request.title}</h2>
          <button class="icon-button" aria-label="Close" title="Close" onClick={() => request.answer(false)}>
            <Icon name="close" />
          </button>
        </div>
        <p class="dialog-body">{request.body}</p>
        <div class="dialog-actions">
          <button class="button" onClick={() => request.answer(false)}>
            Cancel
          </button>
          <button ref={okButton} class={`button ${request.danger ? "danger" : "primary"}`} onClick={() => request.answer(true)}>
            {request.ok}
          </button>
        </div>
      </div>
    </div>
  );
}
