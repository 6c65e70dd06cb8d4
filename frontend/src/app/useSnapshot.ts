// The page's view of local data: loaded at start (from a read begun before
// mounting, when given), and again whenever the application says that data
// changed behind the page's back.

import { useCallback, useEffect, useRef, useState } from "react";
import type { AppMethods } from "../runtime/app";
import type { Runtime } from "../runtime/runtime";
import type { Snapshot } from "../runtime/types";
import { errorText } from "./errorText";

export type SnapshotState =
  | { status: "loading" }
  | { status: "failed"; error: string }
  | { status: "ready"; snapshot: Snapshot; refreshError: string | null };

export function useSnapshot(
  runtime: Runtime,
  app: AppMethods,
  first?: Promise<Snapshot>,
): { state: SnapshotState; reload: () => void } {
  const [state, setState] = useState<SnapshotState>({ status: "loading" });
  // Only the answer to the latest request may land; older ones are stale.
  const latest = useRef(0);
  // Used once, by the first load.
  const pending = useRef(first);

  const load = useCallback(() => {
    const request = ++latest.current;
    const snapshot = pending.current ?? app.Snapshot();
    pending.current = undefined;
    snapshot.then(
      (snapshot) => {
        if (request === latest.current) {
          setState({ status: "ready", snapshot, refreshError: null });
        }
      },
      (error: unknown) => {
        if (request !== latest.current) {
          return;
        }
        // A failed refresh keeps what is already shown.
        setState((prev) =>
          prev.status === "ready" ? { ...prev, refreshError: errorText(error) } : { status: "failed", error: errorText(error) },
        );
      },
    );
  }, [app]);

  const reload = useCallback(() => {
    setState((prev) => (prev.status === "failed" ? { status: "loading" } : prev));
    load();
  }, [load]);

  useEffect(() => {
    load();
    return runtime.subscribe("tarvo:storage", () => load());
  }, [runtime, load]);

  return { state, reload };
}
