import { render } from "preact";
import "./styles.css";
import { connect, errorText } from "./bridge";
import { App, BridgeError } from "./shell/App";
import { playSound } from "./shell/sound";
import { createStore, setStore } from "./store";

async function boot(root: HTMLElement) {
  try {
    const backend = await connect();
    const store = createStore({ backend, playSound });
    setStore(store);
    window.addEventListener("pagehide", () => store.close());
    render(<App />, root);
    void store.start();
  } catch (err) {
    render(<BridgeError text={errorText(err)} />, root);
  }
}

void boot(document.getElementById("root")!);
