// Every user-triggered command goes through here: the user always learns
// the outcome, and a back-end sentence reaches them word for word.
import { errorText } from "../bridge";
import { toast } from "./toasts";

export async function run<T>(action: Promise<T> | (() => Promise<T>), success?: string | ((result: T) => string)): Promise<T | undefined> {
  try {
    const result = await (typeof action === "function" ? action() : action);
    if (success !== undefined) toast(typeof success === "function" ? success(result) : success, "ok");
    return result;
  } catch (err) {
    toast(errorText(err), "bad");
    return undefined;
  }
}
