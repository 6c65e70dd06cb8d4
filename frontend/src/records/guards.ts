// Shape checks for records read back from the store. Records arrive from other
// devices and older versions, so nothing stored is trusted to have its shape.

import type { Block, Json } from "../runtime/types";
import type { PlanRecord } from "./types";

export function isObject(value: unknown): value is { [key: string]: Json } {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A plan record with the members the page relies on when it shows or changes a plan. */
export function isPlanRecord(value: unknown): value is PlanRecord {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    value.id !== "" &&
    typeof value.title === "string" &&
    typeof value.horizon_start === "string" &&
    typeof value.horizon_days === "number" &&
    typeof value.timezone === "string" &&
    Array.isArray(value.task_defs) &&
    Array.isArray(value.constraints) &&
    Array.isArray(value.blocks)
  );
}

/** A block with an id, a title and its two instants. */
export function isBlock(value: unknown): value is Block {
  return (
    isObject(value) &&
    typeof value.id === "string" &&
    value.id !== "" &&
    typeof value.title === "string" &&
    typeof value.start_utc === "string" &&
    typeof value.end_utc === "string"
  );
}
