import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/noto-sans-sc/wght.css";
import "./styles/theme.css";
import "./styles/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { bindApp } from "./runtime/app";
import { runtimeFromWindow } from "./runtime/runtime";

const runtime = runtimeFromWindow(window);
// The store is read while React loads and renders, not after.
const firstSnapshot = bindApp(runtime).Snapshot();
// Handled by the app once it mounts; until then a failure is not unhandled.
firstSnapshot.catch(() => {});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App runtime={runtime} firstSnapshot={firstSnapshot} />
  </StrictMode>,
);
