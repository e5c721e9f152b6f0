// Short messages at the bottom right. The stack stays small on purpose: a
// burst of failures must not bury the page.
import { signal } from "@preact/signals";
import { Icon } from "./icons";

export type ToastTone = "ok" | "info" | "bad";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
}

export const KEEP_BEFORE_NEW = 3;
const LIFETIME_MS: Record<ToastTone, number> = { ok: 3500, info: 3500, bad: 7000 };

export const toasts = signal<Toast[]>([]);
let counter = 0;

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

export function toast(text: string, tone: ToastTone = "ok"): void {
  const id = ++counter;
  toasts.value = [...toasts.value.slice(-KEEP_BEFORE_NEW), { id, text, tone }];
  setTimeout(() => dismissToast(id), LIFETIME_MS[tone]);
}

const ICONS: Record<ToastTone, string> = { ok: "check", info: "bell", bad: "warning" };

export function ToastHost() {
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast toast-${t.tone}`} data-testid="toast">
          <Icon name={ICONS[t.tone]} />
          <span class="toast-text">{t.text}</span>
        </div>
      ))}
    </div>
  );
}
