// The page's only way to the application: bound calls, events and, in the
// desktop window, window operations. Without a bridge token (an ordinary
// browser tab opened by hand) every call fails with the same message.

import { bridgeCall, type FetchLike } from "./call";
import { BridgeEvents, type Backoff } from "./events";
import { takeBridgeToken } from "./token";
import type { AppEventName, AppEvents } from "./types";
import { findWindowControls, type WindowControls } from "./windowControls";

export const RUNTIME_MISSING = "Tarvo 桌面运行时未加载";

export interface Runtime {
  /** Whether a bridge to the application is present. */
  readonly available: boolean;
  call<T>(method: string, ...args: unknown[]): Promise<T>;
  subscribe<K extends AppEventName>(name: K, handler: (data: AppEvents[K]) => void): () => void;
  /** Present only when the window offers its own operations. */
  readonly windowControls: WindowControls | null;
}

export interface RuntimeOptions {
  token: string | null;
  origin: string;
  fetch: FetchLike;
  windowControls: WindowControls | null;
  backoff?: Backoff;
}

export function createRuntime({ token, origin, fetch, windowControls, backoff }: RuntimeOptions): Runtime {
  if (token === null) {
    return {
      available: false,
      call: () => Promise.reject(new Error(RUNTIME_MISSING)),
      subscribe: () => () => {},
      windowControls,
    };
  }
  const conn = { token, origin, fetch };
  const events = new BridgeEvents(conn, backoff);
  return {
    available: true,
    call: (method, ...args) => bridgeCall(conn, method, args),
    subscribe: (name, handler) => events.subscribe(name, handler as (data: unknown) => void),
    windowControls,
  };
}

/** The runtime of the page this code runs in. */
export function runtimeFromWindow(win: Window): Runtime {
  let storage: Storage | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    // Storage can be denied; the token then lasts for this load only.
  }
  return createRuntime({
    token: takeBridgeToken({ location: win.location, history: win.history, storage }),
    origin: win.location.origin,
    fetch: win.fetch.bind(win),
    windowControls: findWindowControls(win),
  });
}
