// Typed access to the bound methods of the application object.

import type { Runtime } from "./runtime";
import type {
  AgentEndpoint,
  ApplyPatchRequest,
  ApplyPatchResult,
  BusyCutsRequest,
  Constraint,
  Entry,
  FindConflictsRequest,
  Mutation,
  NowPastCutRequest,
  PlanConflict,
  RescheduleRequest,
  RescheduleResult,
  ScheduleConflict,
  ScheduleConflictsRequest,
  Snapshot,
  SolveInput,
  SolveOutput,
  StoreName,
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
  };
}
