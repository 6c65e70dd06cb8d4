// Typed access to the bound methods of the application object.

import type { Runtime } from "./runtime";
import type {
  AgentEndpoint,
  ApplyPatchRequest,
  ApplyPatchResult,
  BusyCutsRequest,
  Constraint,
  DeviceList,
  Entry,
  FindConflictsRequest,
  Mutation,
  NowPastCutRequest,
  Pairing,
  PlanConflict,
  RescheduleRequest,
  RescheduleResult,
  ScheduleConflict,
  ScheduleConflictsRequest,
  SignInMethod,
  Snapshot,
  SolveInput,
  SolveOutput,
  StoreName,
  SyncStatus,
  UpdateInfo,
} from "./types";

export interface AppMethods {
  List(store: StoreName): Promise<Entry[]>;
  Get(store: StoreName, key: string): Promise<Entry | null>;
  Snapshot(): Promise<Snapshot>;
  /** Applies all mutations at once; false when `base` is no longer the current revision. */
  Write(mutations: Mutation[], base: number | null): Promise<boolean>;
  Clear(): Promise<void>;
  Solve(input: SolveInput): Promise<SolveOutput>;
  AppVersion(): Promise<string>;
  AgentEndpoint(): Promise<AgentEndpoint>;
  ApplyPatch(request: ApplyPatchRequest): Promise<ApplyPatchResult>;
  /** The blocks of the patched plan that stay where they are in a new solve. */
  ReschedulePinnedBlocks(request: RescheduleRequest): Promise<RescheduleResult>;
  /** Busy windows, one per block and local day, for the solver. */
  BlockBusyCuts(request: BusyCutsRequest): Promise<Constraint[]>;
  /** The elapsed part of today as a busy window; empty when today is outside the horizon. */
  NowPastCut(request: NowPastCutRequest): Promise<Constraint[]>;
  ScheduleConflicts(request: ScheduleConflictsRequest): Promise<ScheduleConflict[]>;
  FindConflicts(request: FindConflictsRequest): Promise<PlanConflict[]>;
  CheckUpdate(): Promise<UpdateInfo>;
  /** Downloads, verifies and installs the latest version, then the app restarts into it. */
  ApplyUpdate(): Promise<void>;
  SyncStatus(): Promise<SyncStatus>;
  /** Joins a data space without account: a new one, or another device's through its pairing code. */
  Enroll(origin: string, deviceName: string, pairingCode: string): Promise<void>;
  RequestCode(origin: string, email: string): Promise<void>;
  /** Signs in with an e-mail code. */
  Login(origin: string, email: string, code: string, deviceName: string): Promise<void>;
  SignIn(origin: string, email: string, code: string, deviceName: string, method: SignInMethod, password: string): Promise<void>;
  Logout(): Promise<void>;
  DeviceName(): Promise<string>;
  Pairing(): Promise<Pairing>;
  Devices(): Promise<DeviceList>;
  RemoveDevice(id: string): Promise<void>;
  Sync(): Promise<void>;
}


export function bindApp(runtime: Runtime): AppMethods {
  const call = runtime.call.bind(runtime);
  return {
    List: (store) => call("List", store),
    Get: (store, key) => call("Get", store, key),
    Snapshot: () => call("Snapshot"),
    Write: (mutations, base) => call("Write", mutations, base),
    Clear: async () => {
      await call("Clear");
    },
    Solve: (input) => call("Solve", input),
    AppVersion: () => call("AppVersion"),
    AgentEndpoint: () => call("AgentEndpoint"),
    ApplyPatch: (request) => call("ApplyPatch", request),
    ReschedulePinnedBlocks: (request) => call("ReschedulePinnedBlocks", request),
    BlockBusyCuts: (request) => call("BlockBusyCuts", request),
    NowPastCut: (request) => call("NowPastCut", request),
    ScheduleConflicts: (request) => call("ScheduleConflicts", request),
    FindConflicts: (request) => call("FindConflicts", request),
    CheckUpdate: () => call("CheckUpdate"),
    ApplyUpdate: async () => {
      await call("ApplyUpdate");
    },
    SyncStatus: () => call("SyncStatus"),
    Enroll: async (origin, deviceName, pairingCode) => {
      await call("Enroll", origin, deviceName, pairingCode);
    },
    RequestCode: async (origin, email) => {
      await call("RequestCode", origin, email);
    },
    Login: async (origin, email, code, deviceName) => {
      await call("Login", origin, email, code, deviceName);
    },
    SignIn: async (origin, email, code, deviceName, method, password) => {
      await call("SignIn", origin, email, code, deviceName, method, password);
    },
    Logout: async () => {
      await call("Logout");
    },
    DeviceName: () => call("DeviceName"),
    Pairing: () => call("Pairing"),
    Devices: () => call("Devices"),
    RemoveDevice: async (id) => {
      await call("RemoveDevice", id);
    },
    Sync: async () => {
      await call("Sync");
    },
  };
}
