// Cards in words: what a proposal holds, said the way the assistant says it
// to the model, so the user and the model read the same sentences.

import { CATEGORY_LABELS } from "../plan/placement";
import type { ApplyOp, Json, Compromise, ConstraintPayload, Feasibility, TaskDef, UnplacedWork, Violation } from "../runtime/types";

const PERIOD: Record<string, string> = { morning: "早晨", afternoon: "下午", evening: "傍晚", night: "夜间" };
const WEEKDAY = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

export const categoryLabel = (c: string | undefined): string => (c === undefined ? "" : (CATEGORY_LABELS[c] ?? c));
export const periodLabel = (p: string | undefined): string => (p === undefined ? "" : (PERIOD[p] ?? p));
export const weekdayName = (d: number): string => WEEKDAY[d] ?? String(d);

function weekdaysText(days: readonly number[]): string {
  const set = [...new Set(days)].sort((a, b) => a - b);
  if (set.length === 7) return "每天";
  if (set.join() === "1,2,3,4,5") return "工作日";
  if (set.join() === "0,6") return "周末";
  return set.map(weekdayName).join("、");
}

function frequencyText(task: TaskDef): string {
  const f = task.frequency;
  const base = f.type === "once" ? "一次性" : f.type === "daily" ? "每天" : `每周 ${f.count ?? 1} 次`;
  const days = task.weekdays ?? [];
  if (days.length === 0) return base;
  if (f.type === "once" || (f.type === "per_week" && (f.count ?? 1) < new Set(days).size)) {
    return `${base}（${weekdaysText(days)}）`;
  }
  const text = weekdaysText(days);
  return text === "每天" ? text : text === "工作日" || text === "周末" ? `每个${text}` : `每${text}`;
}

/** "每周 3 次 · 45 分钟 · 可拆分" */
export function taskSummary(task: TaskDef): string {
  return `${frequencyText(task)} · ${task.duration_min} 分钟${task.splittable ? " · 可拆分" : ""}`;
}

/** Minutes a repeating task asks for in a full week; 0 for a one-off. */
export function weeklyMinutes(task: TaskDef): number {
  const days = new Set(task.weekdays ?? []).size;
  switch (task.frequency.type) {
    case "daily":
      return task.duration_min * (days === 0 ? 7 : days);
    case "per_week":
      return task.duration_min * (task.frequency.count ?? 1);
    default:
      return 0;
  }
}

const dayLabel = (c: ConstraintPayload): string => c.date ?? (c.weekday === undefined ? "" : `每${weekdayName(c.weekday)}`);
const hours = (minutes: number): string => String(Math.round((minutes / 60) * 10) / 10);

/** One rule in words; "" for a kind the page does not know. */
export function constraintText(c: ConstraintPayload): string {
  switch (c.type) {
    case "busy_window":
      return `${dayLabel(c)} ${c.start}–${c.end} 忙碌${c.label ? `（${c.label}）` : ""}`;
    case "fixed_block":
      return `${dayLabel(c)} ${c.start}–${c.end} 固定「${c.title ?? ""}」`;
    case "active_window":
      return `可安排时段 ${c.start}–${c.end}${c.weekdays?.length ? `（${c.weekdays.map(weekdayName).join("、")}）` : "，每天"}`;
    case "preferred_period": {
      const who = c.task_key ?? categoryLabel(c.category);
      const bounds = c.start || c.end ? `（${c.start ?? "…"}–${c.end ?? "…"}）` : "";
      return `${who} 偏好${periodLabel(c.period)}${bounds}`;
    }
    case "daily_cap":
      return `${categoryLabel(c.category)}每天不超过 ${hours(c.max_minutes ?? 0)} 小时`;
    case "buffer":
      return `任务之间至少间隔 ${c.minutes ?? 0} 分钟`;
    case "deadline":
      return `${c.date} ${c.label ?? ""}（截止）`;
    case "mutex": {
      const s = c.subjects;
      const name = (v: string) => (s?.kind === "task" ? v : categoryLabel(v));
      const [a = "", b = ""] = (s?.values ?? []).map(name);
      return `${a} 与 ${b} ${c.mode === "no_same_day" ? "不在同一天" : "不连续安排"}（${c.strength === "hard" ? "硬性" : "软性"}）`;
    }
    default:
      return "";
  }
}

/** A patch operation in words, for the card's list of changes. */
export function opText(op: ApplyOp, titleOf: (key: string) => string = (k) => k): string {
  const value = (op.value ?? {}) as Record<string, unknown>;
  const blockName = String(op.title ?? value["title"] ?? (op.task_key ? titleOf(op.task_key) : "日程"));
  const where = op.plan_id === "calendar" ? "共享日历" : "";
  switch (op.op) {
    case "add_task_def":
      return `新增任务「${String(value["title"] ?? op.key ?? "")}」`;
    case "update_task_def":
      return `调整任务「${titleOf(op.key ?? "")}」`;
    case "remove_task_def":
      return `删除任务「${titleOf(op.key ?? "")}」`;
    case "add_constraint": {
      const text = constraintText(value as unknown as ConstraintPayload);
      return text ? `新增规则：${text}` : "新增规则";
    }
    case "update_constraint":
      return "调整一条规则";
    case "remove_constraint":
      return "删除一条规则";
    case "add_block":
      return `${where}新增日程「${blockName}」`;
    case "update_block":
      return `修改${where}日程「${blockName}」`;
    case "move_block":
      return `移动${where}日程「${blockName}」`;
    case "remove_block":
      return `删除${where}日程「${blockName}」`;
    case "update_plan":
      return "修改计划信息";
    case "clear_plan":
      return "清空计划里的安排";
    case "reschedule":
      return op.scope === "all" ? "整体重新排程" : "重排受影响的安排";
    case "delete_plan":
      return "删除整个计划";
    default:
      return op.op;
  }
}

export type Tone = "good" | "warn" | "bad" | "neutral";

/** The engine's verdict as the card's chip. */
export function verdict(feasibility: Feasibility | undefined): { label: string; tone: Tone } | null {
  switch (feasibility) {
    case "FEASIBLE":
      return { label: "可行", tone: "good" };
    case "PARTIAL":
      return { label: "部分可行", tone: "warn" };
    case "INFEASIBLE":
      return { label: "不可行", tone: "bad" };
    default:
      return null;
  }
}

export interface SchedulePreview {
  feasibility: Feasibility;
  unplaced: UnplacedWork[];
  violations: Violation[];
  compromises: Compromise[];
  notes?: string[];
}

/** The engine's own sentences about a preview: shortfalls, violations, compromises. */
export function previewFindings(preview: SchedulePreview): string[] {
  return [
    ...preview.unplaced.map((u) => `「${u.title}」还差 ${u.missing_minutes} 分钟：${u.reason}`),
    ...preview.violations.map((v) => (v.suggestion ? `${v.reason}（${v.suggestion}）` : v.reason)),
    ...preview.compromises.map((c) => c.reason),
  ].filter((s) => s.trim() !== "");
}

/** A preview from outside (the reply stream), or null when it is not one. */
export function readPreview(value: Json | undefined): SchedulePreview | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const f = value["feasibility"];
  if (f !== "FEASIBLE" && f !== "PARTIAL" && f !== "INFEASIBLE" && f !== "UNKNOWN") return null;
  const list = <T,>(v: Json | undefined): T[] =>
    (Array.isArray(v) ? v.filter((x) => typeof x === "object" && x !== null && !Array.isArray(x)) : []) as unknown as T[];
  const notes = value["notes"];
  return {
    feasibility: f,
    unplaced: list<UnplacedWork>(value["unplaced"]).filter((u) => typeof u.title === "string" && typeof u.missing_minutes === "number"),
    violations: list<Violation>(value["violations"]).filter((v) => typeof v.reason === "string"),
    compromises: list<Compromise>(value["compromises"]).filter((c) => typeof c.reason === "string"),
    ...(Array.isArray(notes) ? { notes: notes.filter((n): n is string => typeof n === "string") } : {}),
  };
}
