// When a proposal does not fit: why, by how much, and a few changed proposals
// that do fit, each tried with the engine before it is offered.

import { categoryLabel } from "../cards/describe";
import type { Constraint, SolveOutput, TaskDef, UnplacedWork } from "../runtime/types";

/** The parts of a proposal the assistant may change. */
export interface Proposal {
  task_defs: TaskDef[];
  constraints: Constraint[];
  horizon_days: number;
}

export interface AssistOption {
  label: string;
  changes: string[];
  proposal: Proposal;
}

export interface Assistance {
  summary: string;
  reasons: string[];
  shortfalls: UnplacedWork[];
  options: AssistOption[];
}

export interface AssistContext {
  /** Solves a proposal with everything else already in the calendar. */
  solve(proposal: Proposal): Promise<SolveOutput>;
  /** Whether other plans or fixed appointments take time in the horizon. */
  othersBusy: boolean;
}

const CAP_LIMIT = 960;
const OTHERS_BUSY_REASON = "可安排时段里已有其他计划或固定日程占用，只提高每日上限也排不下。";

/** "1 小时 30 分钟", "2 小时", "45 分钟" */
export function durationText(minutes: number): string {
  if (minutes < 60) {
    return `${minutes} 分钟`;
  }
  const rest = minutes % 60;
  return `${Math.floor(minutes / 60)} 小时${rest > 0 ? ` ${rest} 分钟` : ""}`;
}

const fits = (out: SolveOutput) => out.violations.length === 0 && out.unplaced.length === 0;
const isDaily = (t: TaskDef) => t.frequency.type === "daily";
const hasWeeklyCount = (t: TaskDef) => t.frequency.type !== "daily" && t.frequency.type !== "once";
const clockMinutes = (clock: string | undefined, fallback: number) => {
  const m = /^(\d{2}):(\d{2})$/.exec(clock ?? "");
  return m === null ? fallback : Number(m[1]) * 60 + Number(m[2]);
};

interface CapConflict {
  index: number;
  label: string;
  cap: number;
  need: number;
  tasks: TaskDef[];
}

/** Daily caps below the summed duration of their category's daily tasks; only the first cap of a category counts. */
function capConflicts(p: Proposal): CapConflict[] {
  const seen = new Set<string>();
  const out: CapConflict[] = [];
  p.constraints.forEach((c, index) => {
    const { type, category, max_minutes: cap } = c.payload;
    if (!c.enabled || type !== "daily_cap" || category === undefined || cap === undefined || seen.has(category)) {
      return;
    }
    seen.add(category);
    const tasks = p.task_defs.filter((t) => isDaily(t) && t.category === category);
    const need = tasks.reduce((sum, t) => sum + t.duration_min, 0);
    if (cap < need) {
      out.push({ index, label: categoryLabel(category), cap, need, tasks });
    }
  });
  return out;
}

function capReason({ label, cap, need, tasks }: CapConflict): string {
  const parts = tasks.map((t) => `${t.title} ${t.duration_min}`).join(" + ");
  return `「${label}」每天最多 ${durationText(cap)}，但每天固定要做 ${durationText(need)}（${parts} 分钟），每天差 ${durationText(need - cap)}。`;
}

function withCap(p: Proposal, index: number, max: number): Proposal {
  return {
    ...p,
    constraints: p.constraints.map((c, i) => (i === index ? { ...c, payload: { ...c.payload, max_minutes: max } } : c)),
  };
}

function raiseCaps(p: Proposal, conflicts: CapConflict[]): { proposal: Proposal; changes: string[] } {
  let proposal = p;
  const changes: string[] = [];
  for (const c of conflicts) {
    const raised = Math.min(c.need, CAP_LIMIT);
    proposal = withCap(proposal, c.index, raised);
    changes.push(`「${c.label}」每日上限 ${c.cap}→${raised} 分钟`);
  }
  return { proposal, changes };
}

function shortenDaily(p: Proposal, conflicts: CapConflict[]): { proposal: Proposal; changes: string[] } {
  const changes: string[] = [];
  const lengths = new Map<string, number>();
  for (const c of conflicts) {
    for (const t of c.tasks) {
      const shorter = Math.max(15, Math.floor((t.duration_min * c.cap) / c.need / 5) * 5);
      lengths.set(t.key, shorter);
      changes.push(`「${t.title}」每次 ${t.duration_min} → ${shorter} 分钟`);
    }
  }
  const task_defs = p.task_defs.map((t) => (lengths.has(t.key) ? { ...t, duration_min: lengths.get(t.key)! } : t));
  return { proposal: { ...p, task_defs }, changes };
}

function relax(p: Proposal): { proposal: Proposal; changes: string[] } {
  const changes: string[] = [];
  const task_defs = p.task_defs.map((t) => {
    if (t.duration_min > 90 && !t.splittable) {
      changes.push(`「${t.title}」改为可拆分`);
      return { ...t, splittable: true };
    }
    return t;
  });
  let proposal: Proposal = { ...p, task_defs };
  const raised = raiseCaps(proposal, capConflicts(proposal));
  proposal = raised.proposal;
  changes.push(...raised.changes);
  let widened = false;
  const constraints = proposal.constraints.map((c) => {
    if (c.payload.type !== "active_window") {
      return c;
    }
    if (clockMinutes(c.payload.start, 0) > 360 || clockMinutes(c.payload.end, 1440) < 1380) {
      widened = true;
      return { ...c, payload: { ...c.payload, start: "06:00", end: "23:00" } };
    }
    return c;
  });
  if (widened) {
    changes.push("可安排时段扩至 06:00–23:00");
  }
  const days = p.horizon_days;
  proposal = {
    ...proposal,
    constraints,
    task_defs: proposal.task_defs.map((t) => {
      if (hasWeeklyCount(t) && (t.frequency.count ?? 1) > days) {
        changes.push(`「${t.title}」每周次数调整为 ${days}`);
        return { ...t, frequency: { ...t.frequency, count: days } };
      }
      return t;
    }),
  };
  return { proposal, changes };
}

const PRIORITY_ORDER: Record<string, number> = { low: 0, mid: 1, high: 2 };

/** Lowers weekly counts, then puts off whole tasks, least important first, until the proposal fits. */
async function trim(
  start: Proposal,
  solve: (p: Proposal) => Promise<SolveOutput>,
): Promise<{ proposal: Proposal; changes: string[] } | null> {
  const order = start.task_defs
    .filter((t) => !isDaily(t))
    .sort(
      (a, b) =>
        (PRIORITY_ORDER[a.priority ?? "mid"] ?? 1) - (PRIORITY_ORDER[b.priority ?? "mid"] ?? 1) || b.sort_order - a.sort_order,
    )
    .map((t) => t.key);
  let proposal = start;
  const counts = new Map<string, string>();
  const taskOf = (key: string) => proposal.task_defs.find((t) => t.key === key)!;
  const changes = () => [...counts.values()];
  for (const key of order) {
    while (hasWeeklyCount(taskOf(key)) && (taskOf(key).frequency.count ?? 1) > 1) {
      const t = taskOf(key);
      const count = (t.frequency.count ?? 1) - 1;
      proposal = {
        ...proposal,
        task_defs: proposal.task_defs.map((d) => (d.key === key ? { ...d, frequency: { ...d.frequency, count } } : d)),
      };
      counts.set(key, `「${t.title}」每周次数降为 ${count}`);
      if (fits(await solve(proposal))) {
        return { proposal, changes: changes() };
      }
    }
  }
  const putOff: string[] = [];
  for (const key of order) {
    const t = taskOf(key);
    proposal = { ...proposal, task_defs: proposal.task_defs.filter((d) => d.key !== key) };
    counts.delete(key);
    putOff.push(`暂缓「${t.title}」（本周放不下，可下周补或调高优先级）`);
    if (proposal.task_defs.length > 0 && fits(await solve(proposal))) {
      return { proposal, changes: [...changes(), ...putOff] };
    }
  }
  return null;
}

/** Explains why the proposal does not fit and offers the changes that make it fit; null when it fits. */
export async function assist(proposal: Proposal, context: AssistContext): Promise<Assistance | null> {
  const base = await context.solve(proposal);
  if (fits(base)) {
    return null;
  }
  const conflicts = capConflicts(proposal);
  const reasons: string[] = [];
  const options: AssistOption[] = [];
  const offer = async (label: string, change: { proposal: Proposal; changes: string[] }) => {
    const ok = fits(await context.solve(change.proposal));
    if (ok) {
      options.push({ label, ...change });
    }
    return ok;
  };

  const missing = base.unplaced.reduce((sum, u) => sum + u.missing_minutes, 0);
  let summary: string;
  if (conflicts.length > 0) {
    reasons.push(...conflicts.map(capReason));
    summary = reasons[0]!;
    const raisedFits = await offer("任务量不变，只提高每日上限", raiseCaps(proposal, conflicts));
    await offer("每日上限不变，缩短每次时长", shortenDaily(proposal, conflicts));
    if (!raisedFits && context.othersBusy) {
      reasons.push(OTHERS_BUSY_REASON);
    }
  } else if (base.unplaced.length > 0) {
    reasons.push(
      ...base.unplaced.slice(0, 4).map(
        (u) =>
          `「${u.title}」需要 ${durationText(u.target_minutes)}，只排进 ${durationText(u.placed_minutes)}，差 ${durationText(u.missing_minutes)}${u.reason !== "" ? `（${u.reason}）` : ""}。`,
      ),
    );
    summary = `按你给的条件，总共还差 ${durationText(missing)} 排不进去。`;
  } else {
    reasons.push(...base.violations.slice(0, 3).map((v) => v.reason));
    summary = `按你给的条件排不下：${base.violations[0]?.reason || "没有足够的空档"}`;
  }

  if (options.length === 0) {
    const relaxed = relax(proposal);
    const relaxedFits = relaxed.changes.length > 0 && (await offer("放宽时间条件，任务量不变", relaxed));
    if (!relaxedFits) {
      const trimmed = await trim(proposal, context.solve);
      if (trimmed !== null) {
        options.push({ label: "时间条件不变，减少任务量", ...trimmed });
      } else if (relaxed.changes.length > 0) {
        const both = await trim(relaxed.proposal, context.solve);
        if (both !== null) {
          options.push({ label: "放宽时间并减少任务量", proposal: both.proposal, changes: [...relaxed.changes, ...both.changes] });
        }
      }
    }
  }
  return { summary, reasons, shortfalls: base.unplaced, options };
}
