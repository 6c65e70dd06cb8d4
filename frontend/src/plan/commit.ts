// Accepting a proposal card: the tasks and rules become a stored plan with
// blocks placed by the engine around everything already in the calendar.

import { DateTime } from "luxon";
import { readConstraintSet } from "../cards/payload";
import { isBlock, isPlanRecord } from "../records/guards";
import { DEFAULT_SETTINGS } from "../records/settings";
import type { ConversationRecord, MobileSettings, PlanRecord, RecordStore } from "../records/types";
import type { AppMethods } from "../runtime/app";
import type { Block, Compromise, Constraint, ConstraintPayload, Json, SolveOutput, TaskDef } from "../runtime/types";
import { assist, type Assistance, type Proposal } from "./assistant";
import {
  engineInfeasible,
  engineVersionMismatch,
  failure,
  guarded,
  type InfeasibleDetails,
  notFound,
  type OpResult,
  placementInvalid,
  success,
  validationFailed,
} from "./errors";
import { refreshLearnedProfile, systemZone } from "./profile";
import { addDays, FIXED_NOTE, localOf, materialiseBusyWindows, savePlan, sharedMutations, zoneOr } from "./save";
import { mostSimilarPlan } from "./similarity";

export const ENGINE_VERSION = 1;

export type CommitEngine = Pick<AppMethods, "Solve" | "BlockBusyCuts" | "ScheduleConflicts">;

export interface CommitRequest {
  /** The card's artifact. */
  card: Json;
  conversationId?: string | null;
  /** The user chose "不是改它，另建一个新计划" on the card. */
  newPlan?: boolean;
  settings: Pick<MobileSettings, "wakeAt" | "sleepAt">;
  displayZone: string;
  /** Engine version the request was made for; the page's own requests leave it out. */
  engineVersion?: number;
}

export interface CommitDeps {
  store: RecordStore;
  engine: CommitEngine;
  now?: () => Date;
  newId?: () => string;
  /** The zone for blocks that belong to no plan. */
  systemZone?: string;
}

export interface Committed {
  plan: PlanRecord;
  /** True when the commit made a new plan rather than updating one. */
  created: boolean;
  compromises: Compromise[];
}

/** The details of a failed commit that the assistant could look into. */
export interface CommitInfeasibleDetails extends InfeasibleDetails {
  assistance: Assistance | null;
}

/** The plan a card would update: the conversation's plan, or else the most similar one unless a new plan was asked for. */
export function commitTarget(
  plans: readonly PlanRecord[],
  boundPlanId: string | null,
  card: Json,
  newPlan = false,
): PlanRecord | null {
  const bound = boundPlanId === null ? undefined : plans.find((p) => p.id === boundPlanId);
  if (bound !== undefined) {
    return bound;
  }
  return newPlan ? null : mostSimilarPlan(plans, readConstraintSet(card).tasks.map((t) => t.title));
}

/** Quiet hours are needed to wake before 06:00, sleep after 23:00, or sleep past midnight. */
export function wakeWindow(settings: Pick<MobileSettings, "wakeAt" | "sleepAt">): ConstraintPayload | null {
  const { wakeAt, sleepAt } = settings;
  if (wakeAt === DEFAULT_SETTINGS.wakeAt && sleepAt === DEFAULT_SETTINGS.sleepAt) {
    return null;
  }
  const quiet = wakeAt < "06:00" || sleepAt > "23:00" || sleepAt <= wakeAt;
  return { type: "active_window", weekdays: [], start: wakeAt, end: sleepAt, ...(quiet ? { include_quiet: true } : {}) };
}

/** Keeps task dates inside the horizon [start, end); returns the tasks and a note for each date dropped. */
export function clampTaskDates(tasks: readonly TaskDef[], start: string, end: string): { tasks: TaskDef[]; notes: string[] } {
  const notes: string[] = [];
  const inside = (date: string) => date >= start && date < end;
  const clamped = tasks.map((task) => {
    const t = { ...task };
    if (t.earliest_start !== undefined && !inside(t.earliest_start)) {
      delete t.earliest_start;
      notes.push(`「${t.title}」的最早开始日期不在计划跨度内，已忽略`);
    }
    if (t.deadline !== undefined && !inside(t.deadline)) {
      delete t.deadline;
      notes.push(`「${t.title}」的截止日不在计划跨度内，已忽略`);
    }
    if (t.earliest_start !== undefined && t.deadline !== undefined && t.earliest_start > t.deadline) {
      delete t.earliest_start;
      notes.push(`「${t.title}」的最早开始晚于截止日，已按截止日安排`);
    }
    return t;
  });
  return { tasks: clamped, notes };
}

const active = (b: Block) => b.status !== "cancelled" && b.status !== "skipped";

async function loadConversation(store: RecordStore, id: string | null | undefined): Promise<ConversationRecord | null | undefined> {
  if (id === undefined || id === null) {
    return null;
  }
  // undefined: asked for one that is not there
  return (await store.get<ConversationRecord>("conversations", id)) ?? undefined;
}

/** Commits a constraint-set card as a new plan or over its target plan. */
export function commitConstraintSet(deps: CommitDeps, request: CommitRequest): Promise<OpResult<Committed>> {
  return guarded(() => commit(deps, request));
}

async function commit(deps: CommitDeps, request: CommitRequest): Promise<OpResult<Committed>> {
  const { store, engine } = deps;
  const clock = deps.now ?? (() => new Date());
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = clock();
  if (request.engineVersion !== undefined && request.engineVersion !== ENGINE_VERSION) {
    return failure(engineVersionMismatch());
  }
  const conversation = await loadConversation(store, request.conversationId);
  if (conversation === undefined) {
    return failure(notFound("对话不存在"));
  }
  const plans = (await store.list<unknown>("plans")).map((e) => e.value).filter(isPlanRecord);
  const shared = (await store.list<unknown>("shared")).map((e) => e.value).filter(isBlock);
  const boundId = conversation?.plan_id ?? null;
  const target = commitTarget(plans, boundId, request.card, request.newPlan);
  const bound = target !== null && target.id === boundId ? target : null;

  const card = readConstraintSet(request.card);
  const zone = zoneOr(bound?.timezone ?? request.displayZone);
  const horizonStart = /^\d{4}-\d{2}-\d{2}$/.test(card.horizonStart)
    ? card.horizonStart
    : DateTime.fromJSDate(now).setZone(zone).toISODate()!;
  const horizonDays = Math.max(1, Math.round(card.horizonDays));
  const payloads = [...card.constraints];
  const wake = wakeWindow(request.settings);
  if (wake !== null && !payloads.some((p) => p.type === "active_window")) {
    payloads.push(wake);
  }
  const constraints: Constraint[] = payloads.map((payload, i) => ({ id: `ai-${i}`, payload, source: "ai", enabled: true }));
  if (card.tasks.length === 0) {
    return failure(validationFailed("至少需要一个任务"));
  }
  const { tasks, notes } = clampTaskDates(card.tasks, horizonStart, addDays(horizonStart, horizonDays));

  const others = plans.filter((p) => p.id !== target?.id);
  const otherBlocks = others.flatMap((p) => p.blocks).filter(active);
  const calendar = shared.filter(active);
  const cuts = await engine.BlockBusyCuts({ blocks: [...otherBlocks, ...calendar], timezone: zone });
  const solve = (p: Proposal): Promise<SolveOutput> =>
    engine.Solve({
      engine_version: ENGINE_VERSION,
      now_ms: now.getTime(),
      horizon_start: horizonStart,
      horizon_days: p.horizon_days,
      timezone: zone,
      task_defs: p.task_defs,
      constraints: [...p.constraints, ...cuts],
      pinned_blocks: calendar,
    });
  const proposal: Proposal = { task_defs: tasks, constraints, horizon_days: horizonDays };
  const out = await solve(proposal);

  const sharedIds = new Set(shared.map((b) => b.id));
  const blocks = out.blocks.filter((b) => !sharedIds.has(b.id));
  const [conflict] = await engine.ScheduleConflicts({
    proposed: blocks,
    constraints,
    existing: [...otherBlocks, ...calendar],
    horizon_start: horizonStart,
    days: horizonDays,
    timezone: zone,
  });
  if (conflict !== undefined) {
    const { date, minutes } = localOf(conflict.start_utc, zone);
    const clockText = `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
    return failure(
      placementInvalid(`${date} ${clockText}「${conflict.proposed.title}」与「${conflict.existing.title}」冲突，请先确认调整哪项安排`),
    );
  }
  if (out.violations.length > 0) {
    const assistance = await assist(proposal, { solve, othersBusy: otherBlocks.length > 0 || calendar.some((b) => b.notes === FIXED_NOTE) });
    const details: CommitInfeasibleDetails = {
      violations: out.violations,
      compromises: out.compromises,
      feasibility: out.feasibility,
      unplaced: out.unplaced,
      assistance,
    };
    return failure({ ...engineInfeasible(details), details });
  }

  const stamp = now.toISOString();
  const { saved, previous, sharedChanges } = await store.transact((draft) => {
    const previous = target === null ? null : (draft.plans.get(target.id) ?? null);
    const record: PlanRecord = {
      id: previous?.id ?? newId(),
      title: (card.title || previous?.title || "新计划").slice(0, 60),
      horizon_start: horizonStart,
      horizon_days: horizonDays,
      timezone: zone,
      status: "active",
      version: previous === null ? 1 : previous.version + 1,
      created_at: previous?.created_at ?? stamp,
      updated_at: stamp,
      task_defs: tasks,
      constraints,
      blocks,
    };
    savePlan(draft, record, now, shared);
    const sharedChanges = materialiseBusyWindows(draft, shared, now, newId);
    return { saved: draft.plans.get(record.id)!, previous, sharedChanges };
  });
  await store.writeAll(sharedMutations(sharedChanges));

  const bindConversation = conversation !== null && (boundId === null || bound === null);
  if (bindConversation) {
    await store.put("conversations", conversation.id, { ...conversation, plan_id: saved.id, updated_at: stamp } as unknown as Json);
  }
  try {
    await refreshLearnedProfile(store, now, deps.systemZone ?? systemZone());
  } catch (error) {
    // The profile is derived and is recomputed on the next change; the plan is saved.
    console.error("Tarvo 画像更新失败", error);
  }

  const undo = () =>
    guarded(async (): Promise<OpResult<PlanRecord | null>> => {
      const at = clock().toISOString();
      if (previous !== null) {
        const restored = await store.transact((draft) => {
          const current = draft.plans.get(previous.id);
          const record = { ...previous, version: Math.max(previous.version, current?.version ?? 0) + 1, updated_at: at };
          draft.set("plans", record.id, record as unknown as Json);
          return record;
        });
        return success<PlanRecord | null>(restored);
      }
      const emptied = await store.transact((draft) => {
        draft.set("plans", saved.id, undefined);
        return draft.plans.size === 0;
      });
      if (emptied) {
        const fixed = (await store.list<unknown>("shared")).map((e) => e.value).filter(isBlock).filter((b) => b.notes === FIXED_NOTE);
        await store.writeAll(sharedMutations(fixed.map((b) => ({ remove: b.id }))));
      }
      // A conversation left bound to a plan that is gone would send that id with every message.
      if (bindConversation) {
        const current = await store.get<ConversationRecord>("conversations", conversation.id);
        if (current !== null && current.plan_id === saved.id) {
          await store.put("conversations", current.id, { ...current, plan_id: null, updated_at: at } as unknown as Json);
        }
      }
      return success<PlanRecord | null>(null);
    });

  return success<Committed>(
    { plan: saved, created: previous === null, compromises: out.compromises },
    [...notes, ...out.compromises.map((c) => c.reason)],
    undo,
  );
}
