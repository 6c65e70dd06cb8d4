// JSON shapes exchanged with the application. Keys are spelled exactly as on
// the wire; optional members are left out by the application when empty.

/** Any JSON value, as stored in a record or carried in a raw field. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// ---- Local store -----------------------------------------------------------

export type StoreName = "plans" | "kv" | "conversations" | "messages" | "shared";

export interface Entry {
  key: string;
  value: Json;
}

export interface Mutation {
  store: StoreName;
  key: string;
  value?: Json;
  deleted?: boolean;
}

export interface Snapshot {
  revision: number;
  plans: Entry[];
  kv: Entry[];
}

// ---- Plan records ----------------------------------------------------------

export type Priority = "low" | "mid" | "high";
export type Period = "morning" | "afternoon" | "evening" | "night";
export type BlockStatus = "planned" | "in_progress" | "completed" | "partial" | "cancelled" | "skipped";
export type BlockOrigin = "engine" | "fixed" | "manual";

export interface Plan {
  id?: string;
  title: string;
  horizon_start: string;
  horizon_days: number;
  timezone: string;
  status: string;
  version: number;
  source_template_id?: string;
  created_at: string;
  updated_at: string;
}

export interface Frequency {
  type: "once" | "daily" | "per_week" | (string & {});
  count?: number;
}

export interface TaskDef {
  key: string;
  title: string;
  category: string;
  duration_min: number;
  frequency: Frequency;
  priority?: Priority | (string & {});
  splittable: boolean;
  preferred_period?: Period;
  sort_order: number;
  notes?: string;
  deadline?: string;
  earliest_start?: string;
  depends_on?: string[];
  weekdays?: number[];
}

export interface MutexSubjects {
  kind: "task" | "category";
  values: string[];
}

export interface ConstraintPayload {
  type: string;
  weekday?: number;
  date?: string;
  start?: string;
  end?: string;
  label?: string;
  weekdays?: number[];
  include_quiet?: boolean;
  category?: string;
  max_minutes?: number;
  subjects?: MutexSubjects;
  mode?: string;
  strength?: "hard" | "soft";
  task_key?: string;
  period?: Period;
  minutes?: number;
  title?: string;
}

export interface Constraint {
  id: string;
  payload: ConstraintPayload;
  source: string;
  enabled: boolean;
}

export interface Block {
  id: string;
  task_key?: string;
  title: string;
  category: string;
  start_utc: string;
  end_utc: string;
  priority?: Priority;
  pinned: boolean;
  origin: BlockOrigin;
  notes?: string;
  recurrence_weekday?: number;
  unavailable_date?: string;
  status?: BlockStatus;
  completed_at?: string;
  actual_duration_min?: number;
  progress_updated_at?: string;
  parallel_with?: string[];
}

export type ManualBlock = Omit<Block, "id" | "origin"> & { origin?: BlockOrigin };

export interface PlanState {
  plan: Plan;
  task_defs: TaskDef[];
  constraints: Constraint[];
  blocks: Block[];
}

// ---- Solve -----------------------------------------------------------------

export interface SolveInput {
  engine_version: number;
  now_ms?: number;
  horizon_start: string;
  horizon_days: number;
  timezone: string;
  task_defs: TaskDef[];
  constraints: Constraint[];
  pinned_blocks: Block[];
}

export interface Violation {
  task_key?: string;
  constraint_id?: string;
  reason: string;
  suggestion: string;
}

export interface Compromise {
  block_id?: string;
  task_key?: string;
  constraint_id?: string;
  reason: string;
}

export interface UnplacedWork {
  task_key: string;
  title: string;
  target_minutes: number;
  placed_minutes: number;
  missing_minutes: number;
  reason: string;
}

export interface SolveStats {
  placed: number;
  unplaced: number;
  solve_ms: number;
}

export type Feasibility = "FEASIBLE" | "PARTIAL" | "INFEASIBLE" | "UNKNOWN";

export interface SolveOutput {
  blocks: Block[];
  violations: Violation[];
  compromises: Compromise[];
  feasibility: Feasibility;
  unplaced: UnplacedWork[];
  stats: SolveStats;
}

// ---- Patches, rescheduling, busy cuts, conflicts ---------------------------

export interface ApplyOp {
  op: string;
  key?: string;
  id?: string;
  client_id?: string;
  plan_id?: string;
  source?: string;
  enabled?: boolean;
  task_key?: string;
  date?: string;
  title?: string;
  allow_overlap?: boolean;
  start_utc?: string;
  end_utc?: string;
  origin?: string;
  recurrence_weekday?: number;
  unavailable_date?: string;
  scope?: "affected_only" | "all";
  keep_pinned?: boolean;
  value?: Json;
  /** Field changes: a member set to null removes that field. */
  patch?: { [key: string]: Json };
}

export interface ApplyPatchRequest {
  ops: ApplyOp[];
  state: PlanState;
}

export interface ApplyPatchResult {
  state: PlanState;
  inverse_ops: ApplyOp[];
  requires_reschedule: boolean;
  /** Unresolved targets: "block:" + id, "task:" + key or "constraint:" + id. */
  missing: string[];
}

export interface RescheduleRequest {
  ops: ApplyOp[];
  before: PlanState;
  after: PlanState;
}

export interface RescheduleResult {
  keep: Block[];
}

export interface BusyCutsRequest {
  blocks: Block[];
  timezone: string;
}

export interface NowPastCutRequest {
  timezone: string;
  horizon_start: string;
  horizon_days: number;
  now_ms: number;
}

export interface ScheduleConflictsRequest {
  proposed: Block[];
  constraints: Constraint[];
  existing: Block[];
  horizon_start: string;
  days: number;
  timezone: string;
}

export interface ScheduleConflict {
  proposed: Block;
  existing: Block;
  start_utc: string;
  end_utc: string;
}

export interface ConflictPlan {
  id: string;
  title: string;
  blocks: Block[];
}

export interface FindConflictsRequest {
  plans: ConflictPlan[];
  /** Plan id that every reported pair must involve; empty for all pairs. */
  focus: string;
}

export interface ConflictSide {
  planId: string;
  planTitle: string;
  block: Block;
}

export interface PlanConflict {
  key: string;
  a: ConflictSide;
  b: ConflictSide;
  overlap_min: number;
  start_utc: string;
  end_utc: string;
  merged_title: string;
}

// ---- Accounts and synchronisation ------------------------------------------

/** What the page sees of this computer's connection to the sync service. */
export interface SyncStatus {
  /** Kept after a logout or removal. */
  origin?: string;
  connected: boolean;
  /** Unix milliseconds of the last completed pull. */
  lastSync?: number;
  issue?: string;
  /** The signed-in e-mail; absent for a device connected without account. */
  account?: string;
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  revoked_at?: string;
}

export interface DeviceList {
  /** The id of this computer. */
  current: string;
  devices: Device[];
}

export interface Pairing {
  code: string;
  expires_at: string;
}

export type SignInMethod = "password" | "verify" | "register" | "reset";

// ---- Events ----------------------------------------------------------------

/** Where the page sends chat messages, and the bearer token it sends with them. */
export interface AgentEndpoint {
  url: string;
  token: string;
}

export interface UpdateProgress {
  stage: "downloading" | "verifying" | "installing" | "done" | "error";
  percent: number;
  downloaded: number;
  total: number;
  message?: string;
}

export interface AppEvents {
  "tarvo:storage": null;
  "tarvo:update-progress": UpdateProgress;
}

export type AppEventName = keyof AppEvents;

// ---- Updates -----------------------------------------------------------------

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  available: boolean;
  notes: string;
  downloadUrl: string;
  sha256: string;
  size: number;
  publishedAt: string;
}

