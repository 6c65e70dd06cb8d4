// Window operations exist only in the desktop window, where the shell installs
// a script message handler named "tarvoWindow". In a plain browser there is
// none, and the page draws no window buttons.

export type WindowOp = "minimise" | "toggleMaximise" | "close" | "drag";

export interface WindowControls {
  minimise(): void;
  toggleMaximise(): void;
  close(): void;
  startDrag(): void;
  /** Whether the window fills the screen's work area. */
  isMaximised(): boolean;
}

interface MessageHandler {
  postMessage(message: { op: WindowOp }): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarvoWindow?: MessageHandler } };
  }
}

type WindowLike = Pick<Window, "webkit" | "outerWidth" | "outerHeight"> & {
  screen: Pick<Screen, "availWidth" | "availHeight">;
};

export function findWindowControls(win: WindowLike): WindowControls | null {
  const handler = win.webkit?.messageHandlers?.tarvoWindow;
  if (!handler || typeof handler.postMessage !== "function") {
    return null;
  }
  const send = (op: WindowOp) => {
    void handler.postMessage({ op });
  };
  return {
    minimise: () => send("minimise"),
    toggleMaximise: () => send("toggleMaximise"),
    close: () => send("close"),
    startDrag: () => send("drag"),
    // The handler answers nothing, so the state is read off the geometry.
    isMaximised: () => win.outerWidth >= win.screen.availWidth && win.outerHeight >= win.screen.availHeight,
  };
}
