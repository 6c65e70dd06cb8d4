// Reading a card's artifact defensively: it comes from the model through the
// agent, and back from storage written by any device, so nothing is assumed.

import type { ApplyOp, ConstraintPayload, Json, TaskDef } from "../runtime/types";

export interface ConstraintSetView {
  title: string;
  horizonStart: string;
  horizonDays: number;
  tasks: TaskDef[];
  constraints: ConstraintPayload[];
  clarifications: string[];
}

export interface PatchView {
  summary: string;
  ops: ApplyOp[];
}

type Obj = { [key: string]: Json };

const isObj = (v: Json | undefined): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: Json | undefined): string => (typeof v === "string" ? v : "");
const list = (v: Json | undefined): Json[] => (Array.isArray(v) ? v : []);
const objects = <T,>(v: Json | undefined): T[] => list(v).filter(isObj) as unknown as T[];

export function readConstraintSet(payload: Json): ConstraintSetView {
  const p = isObj(payload) ? payload : {};
  const tasks = objects<TaskDef>(p["task_defs"]).filter(
    (t) => typeof t.title === "string" && typeof t.duration_min === "number" && isObj(t.frequency as unknown as Json),
  );
  return {
    title: str(p["plan_title"]),
    horizonStart: str(p["horizon_start"]),
    horizonDays: typeof p["horizon_days"] === "number" ? p["horizon_days"] : 7,
    tasks,
    constraints: objects<ConstraintPayload>(p["constraints"]).filter((c) => typeof c.type === "string"),
    clarifications: list(p["clarifications_needed"]).filter((c): c is string => typeof c === "string"),
  };
}

export function readPatch(payload: Json): PatchView {
  const p = isObj(payload) ? payload : {};
  return { summary: str(p["summary"]), ops: objects<ApplyOp>(p["ops"]).filter((op) => typeof op.op === "string") };
}
