// What the page shows of local data: loaded at start (from a read begun
// before mounting, when given), again after every write the page makes, and
// whenever the application says that data changed behind the page's back.

import { useCallback, useEffect, useRef, useState } from "react";
import type { StartState } from "../records/settings";
import type { RecordStore } from "../records/types";
import type { Runtime } from "../runtime/runtime";
import { errorText } from "./errorText";

export type PageDataState =
  | { status: "loading" }
  | { status: "failed"; error: string }
  | { status: "ready"; data: StartState; refreshError: string | null };

export function usePageData(
  runtime: Runtime,
  store: RecordStore,
  load: () => Promise<StartState>,
  first?: Promise<StartState>,
): { state: PageDataState; reload: () => void } {
  const [state, setState] = useState<PageDataState>({ status: "loading" });
  // Only the answer to the latest request may land; older ones are stale.
  const latest = useRef(0);
  // Used once, by the first load.
  const pending = useRef(first);

  const refresh = useCallback(() => {
    const request = ++latest.current;
    const data = pending.current ?? load();
    pending.current = undefined;
    data.then(
      (data) => {
        if (request === latest.current) {
          setState({ status: "ready", data, refreshError: null });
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
  }, [load]);

  const reload = useCallback(() => {
    setState((prev) => (prev.status === "failed" ? { status: "loading" } : prev));
    refresh();
  }, [refresh]);

  useEffect(() => {
    refresh();
    const offStorage = runtime.subscribe("tarvo:storage", () => refresh());
    const offWrites = store.onChange(() => refresh());
    return () => {
      offStorage();
      offWrites();
    };
  }, [runtime, store, refresh]);

  return { state, reload };
}
