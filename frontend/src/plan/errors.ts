// How plan operations report their outcome. An operation never throws to the
// screen: it returns a value with notes to show, or one error with a code, a
// status in the manner of HTTP and a message for the user.

import type { PlanRecord } from "../records/types";
import type { Compromise, Feasibility, UnplacedWork, Violation } from "../runtime/types";

export interface OpError {
  code: string;
  status: number;
  message: string;
  details?: unknown;
}

export type OpResult<T> =
  | { ok: true; value: T; notes: string[]; undo?: () => Promise<OpResult<unknown>> }
  | { ok: false; error: OpError };

export const FALLBACK_MESSAGE = "操作失败，请重试";

/** What an infeasible solve carries along with its message. */
export interface InfeasibleDetails {
  violations: Violation[];
  compromises: Compromise[];
  feasibility: Feasibility;
  unplaced: UnplacedWork[];
}

export function success<T>(value: T, notes: string[] = [], undo?: () => Promise<OpResult<unknown>>): OpResult<T> {
  return undo === undefined ? { ok: true, value, notes } : { ok: true, value, notes, undo };
}

export function failure<T = never>(error: OpError): OpResult<T> {
  return { ok: false, error };
}

export const engineVersionMismatch = (): OpError => ({
  code: "engine_version_mismatch",
  status: 409,
  message: "排程引擎版本不一致",
});

export const validationFailed = (message: string): OpError => ({ code: "validation_failed", status: 422, message });

export const notFound = (message: string): OpError => ({ code: "not_found", status: 404, message });

export const versionConflict = (plan: PlanRecord): OpError => ({
  code: "version_conflict",
  status: 409,
  message: "计划已在其他地方更新",
  details: plan,
});

export const patchTargetMissing = (targets: string[]): OpError => ({
  code: "patch_target_missing",
  status: 422,
  message: "调整目标已不存在",
  details: targets,
});

export const placementInvalid = (message: string): OpError => ({ code: "placement_invalid", status: 422, message });

export function engineInfeasible(details: InfeasibleDetails): OpError {
  const first = details.violations[0]?.reason;
  return {
    code: "engine_infeasible",
    status: 422,
    message: `当前约束下排不下全部任务：${first !== undefined && first !== "" ? first : "无可安排时段"}`,
    details,
  };
}

/** An error that is not one of the table above, shown with its own text. */
export function failureOf(error: unknown): OpError {
  let message = "";
  if (error instanceof Error) {
    message = error.message;
  } else if (typeof error === "string") {
    message = error;
  }
  return { code: "operation_failed", status: 500, message: message.trim() === "" ? FALLBACK_MESSAGE : message };
}

/** Runs an operation so that anything it throws becomes a failure. */
export async function guarded<T>(operation: () => Promise<OpResult<T>>): Promise<OpResult<T>> {
  try {
    return await operation();
  } catch (error) {
    return failure(failureOf(error));
  }
}
