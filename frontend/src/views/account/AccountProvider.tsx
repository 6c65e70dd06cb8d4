// Accounts, synchronisation and updates for the whole page: started once,
// shared by the sidebar line, the reminder, the settings and the dialogs.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { pageStorage } from "../../app/displayZone";
import type { Observable } from "../../account/observable";
import { serviceOrigin } from "../../account/origin";
import type { SignInDeps } from "../../account/signIn";
import { SyncMonitor } from "../../account/sync";
import { UpdateController } from "../../account/updates";
import type { AppMethods } from "../../runtime/app";
import type { Runtime } from "../../runtime/runtime";
import { SignInDialog } from "./SignInDialog";
import { UpdateDialog } from "./UpdateDialog";
import "../../styles/account.css";

export interface Account {
  app: AppMethods;
  monitor: SyncMonitor;
  updates: UpdateController;
  signIn: SignInDeps;
  openSignIn(): void;
}

const AccountContext = createContext<Account | null>(null);

/** The shared account state; null outside the provider (views rendered on their own). */
export function useAccount(): Account | null {
  return useContext(AccountContext);
}

export function useObserved<T>(source: Observable<T>): T {
  return useSyncExternalStore(source.subscribe, source.getState);
}

/** Reads the sync status every `ms` while the calling view is shown. */
export function usePolling(monitor: SyncMonitor | undefined, ms: number): void {
  useEffect(() => monitor?.watch(ms), [monitor, ms]);
}

export interface AccountProviderProps {
  app: AppMethods;
  runtime: Runtime;
  /** Plans on this computer: signing in asks first when there are any. */
  planCount: number;
  /** Whether a chat reply is streaming now. */
  streaming: () => boolean;
  children: ReactNode;
}

export function AccountProvider({ app, runtime, planCount, streaming, children }: AccountProviderProps) {
  const latestStreaming = useRef(streaming);
  latestStreaming.current = streaming;
  const monitor = useMemo(() => new SyncMonitor(app), [app]);
  const updates = useMemo(() => new UpdateController({ app, onProgress: (handler) => runtime.subscribe("tarvo:update-progress", handler) }), [app, runtime]);
  const [signingIn, setSigningIn] = useState(false);
  const openSignIn = useCallback(() => setSigningIn(true), []);

  useEffect(() => monitor.start(window), [monitor]);
  useEffect(() => updates.start(), [updates]);

  const account = useMemo<Account>(
    () => ({
      app,
      monitor,
      updates,
      signIn: { app, origin: serviceOrigin(pageStorage(window)), streaming: () => latestStreaming.current() },
      openSignIn,
    }),
    [app, monitor, updates, openSignIn],
  );

  return (
    <AccountContext.Provider value={account}>
      {children}
      {signingIn && <SignInDialog account={account} planCount={planCount} onClose={() => setSigningIn(false)} />}
      <UpdateDialog updates={updates} />
    </AccountContext.Provider>
  );
}
