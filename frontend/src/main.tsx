import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/noto-sans-sc/wght.css";
import "./styles/theme.css";
import "./styles/app.css";
import "./styles/chat.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { pageStorage } from "./app/displayZone";
import { hostOf, paintLastTheme } from "./app/theme";
import { loadStartState } from "./records/settings";
import { BridgeRecordStore } from "./records/store";
import { bindApp } from "./runtime/app";
import { runtimeFromWindow } from "./runtime/runtime";

// The look of the last run, before anything is drawn, so there is no flash.
paintLastTheme(hostOf(window, pageStorage(window)));

const runtime = runtimeFromWindow(window);
const store = new BridgeRecordStore(bindApp(runtime));
// Local data is read while React loads and renders, not after.
const first = loadStartState(store);
// Handled by the app once it mounts; until then a failure is not unhandled.
first.catch(() => {});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App runtime={runtime} store={store} first={first} />
  </StrictMode>,
);
