// Which existing plan a proposal most likely means, judged by its task titles.

import type { PlanRecord } from "../records/types";

/** A title without bracketed parts and without white space. */
export function titleKey(title: string): string {
  return title.replace(/（[^（）]*）|\([^()]*\)|【[^【】]*】|\[[^[\]]*\]/gu, "").replace(/\s+/gu, "");
}

function titleSet(titles: Iterable<string>): Set<string> {
  return new Set([...titles].map(titleKey).filter((t) => t !== ""));
}

/** Shared titles over the size of the smaller set; 0 when either has none. */
export function titleOverlap(a: Iterable<string>, b: Iterable<string>): number {
  const left = titleSet(a);
  const right = titleSet(b);
  if (left.size === 0 || right.size === 0) {
    return 0;
  }
  let shared = 0;
  for (const t of left) {
    if (right.has(t)) {
      shared++;
    }
  }
  return shared / Math.min(left.size, right.size);
}

/** The plan whose tasks share the most titles with the proposal, at least half; the first on a tie. */
export function mostSimilarPlan(plans: readonly PlanRecord[], titles: readonly string[]): PlanRecord | null {
  let best: PlanRecord | null = null;
  let bestRatio = 0.5;
  for (const plan of plans) {
    const ratio = titleOverlap(
      plan.task_defs.map((t) => t.title),
      titles,
    );
    if (ratio > bestRatio || (best === null && ratio === bestRatio)) {
      best = plan;
      bestRatio = ratio;
    }
  }
  return best;
}

/** What accepting the card says: updating the plan it will change, or a new entry in the calendar. */
export function commitLabel(target: Pick<PlanRecord, "title"> | null): string {
  return target === null ? "排进日历" : `更新「${target.title}」`;
}
