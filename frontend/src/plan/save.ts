// Saving a plan: block ids made unique across plans and the shared calendar,
// and busy windows turned into appointments of the shared calendar.

import type { TransactionDraft, PlanRecord } from "../records/types";
import type { Block, Json, Mutation } from "../runtime/types";

/** A write to the shared calendar: a block put under its id, or an id removed. */
export type SharedChange = { put: Block } | { remove: string };

export function sharedMutations(changes: readonly SharedChange[]): Mutation[] {
  return changes.map((c) =>
    "put" in c ? { store: "shared", key: c.put.id, value: c.put as unknown as Json } : { store: "shared", key: c.remove, deleted: true },
  );
}

/**
 * Gives every block of the plan an id of its own: one taken by another plan
 * or the shared calendar, repeated within the plan, or handed out by the
 * solver ("eng-…", numbered afresh on every solve) is replaced by a new UUID,
 * and parallel references follow the block they name.
 */
export function normaliseBlockIds(
  plan: PlanRecord,
  others: Iterable<PlanRecord>,
  shared: readonly Block[],
  newId: () => string = () => crypto.randomUUID(),
): PlanRecord {
  const taken = new Set<string>(shared.map((b) => b.id));
  for (const other of others) {
    if (other.id !== plan.id) {
      for (const b of other.blocks) {
        taken.add(b.id);
      }
    }
  }
  const seen = new Set<string>();
  // Parallel references name the block's old id; when that id was repeated the
  // first holder keeps the name, as it is the one the reference was made for.
  const renamed = new Map<string, string>();
  const blocks = plan.blocks.map((block) => {
    if (!taken.has(block.id) && !seen.has(block.id) && !block.id.startsWith("eng-")) {
      seen.add(block.id);
      return block;
    }
    const id = newId();
    if (!renamed.has(block.id) && !seen.has(block.id)) {
      renamed.set(block.id, id);
    }
    seen.add(id);
    return { ...block, id };
  });
  const withRefs = blocks.map((block) =>
    block.parallel_with === undefined
      ? block
      : { ...block, parallel_with: block.parallel_with.map((ref) => renamed.get(ref) ?? ref) },
  );
  return { ...plan, blocks: withRefs };
}

/**
 * Writes the plan into the draft with its block ids normalised and updated_at
 * set to now. The caller sets the version. `shared` is the shared calendar as
 * it will stand after the save.
 */
export function savePlan(draft: TransactionDraft, plan: PlanRecord, now: Date, shared: readonly Block[] = []): void {
  const saved = { ...normaliseBlockIds(plan, draft.plans.values(), shared), updated_at: now.toISOString() };
  draft.set("plans", saved.id, saved as unknown as Json);
}

/**
 * Turns the plans' weekly and dated busy windows into fixed appointments of
 * the shared calendar and strips them from the plans in the draft. Returns
 * the shared-calendar writes for the caller to apply.
 */
export function materialiseBusyWindows(draft: TransactionDraft, shared: readonly Block[], now: Date): SharedChange[] {
  void draft;
  void shared;
  void now;
  throw new Error("materialiseBusyWindows: not built yet");
}
