import { render } from "preact";
import { App } from "./App";
import { call } from "./rpc";
import "./style.css";

interface InitProperties {
  version?: string;
}

// The console mounts only once the server has answered its start-up call.
async function start(): Promise<void> {
  const root = document.getElementById("root")!;
  try {
    const props = await call<InitProperties>("GetWebInitProperties", {}, { anonymous: true, silent: true });
    render(<App version={props?.version ?? ""} />, root);
  } catch (e) {
    root.textContent = `The console cannot start: ${(e as Error).message}`;
  }
}

void start();
