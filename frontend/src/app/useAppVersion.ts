import { useEffect, useState } from "react";
import type { AppMethods } from "../runtime/app";
import { errorText } from "./errorText";

export type VersionState = { version: string } | { error: string } | null;

export function useAppVersion(app: AppMethods): VersionState {
  const [state, setState] = useState<VersionState>(null);
  useEffect(() => {
    let live = true;
    app.AppVersion().then(
      (version) => live && setState({ version }),
      (error: unknown) => live && setState({ error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [app]);
  return state;
}
