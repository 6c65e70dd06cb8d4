// Accepting a plan card, applying a patch card, and taking either back. The
// engine decides; an infeasible plan card opens the assistant's options.
import { useState, useSyncExternalStore } from "react";
import type { Operations } from "../../../app/operations";
import type { ChatItem } from "../../../chat/model";
import type { ChatSession } from "../../../chat/session";
import { readPatch } from "../../../cards/payload";
import { applyPatch, type PlanOpsContext } from "../../../plan/apply";
import type { AssistOption, Assistance } from "../../../plan/assistant";
import { commitConstraintSet, commitTarget, type CommitDeps, type CommitInfeasibleDetails } from "../../../plan/commit";
import type { OpResult } from "../../../plan/errors";
import { commitLabel } from "../../../plan/similarity";
import type { MobileSettings, PlanRecord } from "../../../records/types";
import type { Json } from "../../../runtime/types";

type CardItem = Extract<ChatItem, { type: "card" }>;

export interface CardActionsProps {
  card: CardItem;
  session: ChatSession;
  operations: Operations;
  plans: PlanRecord[];
  /** The plan the conversation is bound to, if any. */
  planId: string | null;
  settings: MobileSettings;
  zone: string;
  commitDeps: CommitDeps;
  patchContext: PlanOpsContext;
  /** Notice ids of this page run's changes, by card id, while they can be undone. */
  undoIds: Map<string, number>;
}

export function CardActions(props: CardActionsProps) {
  const { card, session, operations, undoIds } = props;
  const [busy, setBusy] = useState(false);
  const [assistance, setAssistance] = useState<Assistance | null>(null);
  // Re-render when notices change, so the undo button follows what can still be undone.
  useSyncExternalStore(operations.subscribe, operations.getNotices);
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const conversationId = state.ephemeral ? null : state.conversationId;

  if (card.kind === "question_card") return null;

  const marked = async <T,>(operation: () => Promise<OpResult<T>>): Promise<OpResult<T>> => {
    const result = await operation();
    if (!result.ok) return result;
    await session.setCardMark(card.id, "applied");
    const undo = result.undo;
    return {
      ...result,
      ...(undo
        ? {
            undo: async () => {
              const back = await undo();
              if (back.ok) await session.setCardMark(card.id, "undone");
              return back;
            },
          }
        : {}),
    };
  };

  const act = async <T,>(operation: () => Promise<OpResult<T>>, done: (value: T) => string) => {
    setBusy(true);
    setAssistance(null);
    try {
      const result = await operations.run(() => marked(operation), done);
      if (result.ok) {
        undoIds.set(card.id, result.noticeId);
      } else if (result.error.code === "engine_infeasible") {
        setAssistance((result.error.details as CommitInfeasibleDetails | undefined)?.assistance ?? null);
      }
    } finally {
      setBusy(false);
    }
  };

  const commit = (payload: Json, newPlan: boolean) =>
    act(
      () =>
        commitConstraintSet(props.commitDeps, {
          card: payload,
          conversationId,
          newPlan,
          settings: props.settings,
          displayZone: props.zone,
        }),
      (v) => (v.created ? `已排进日历：${v.plan.title}` : `已更新「${v.plan.title}」`),
    );

  const undoId = undoIds.get(card.id);
  const canUndo = card.mark === "applied" && undoId !== undefined && operations.canUndo(undoId);

  if (card.mark === "applied") {
    return canUndo ? (
      <button type="button" className="button" disabled={busy} onClick={() => void operations.undo(undoId)}>
        撤销
      </button>
    ) : null;
  }

  if (card.kind === "patch") {
    const patch = readPatch(card.payload);
    return (
      <button
        type="button"
        className="button primary"
        disabled={busy || patch.ops.length === 0}
        onClick={() =>
          void act(
            () =>
              applyPatch(props.patchContext, {
                ops: patch.ops,
                ...(props.planId ? { planId: props.planId } : {}),
                previewId: `${state.conversationId}:${card.seq}`,
                summary: patch.summary,
              }),
            () => (patch.summary ? `已应用：${patch.summary}` : "调整已应用"),
          )
        }
      >
        {card.mark === "undone" ? "重新应用" : "应用调整"}
      </button>
    );
  }

  const target = commitTarget(props.plans, props.planId, card.payload);
  return (
    <div className="card-actions">
      {assistance && <AssistantPanel assistance={assistance} busy={busy} onPick={(o) => void commit(withProposal(card.payload, o), false)} />}
      <div className="proposal-actions">
        {target && props.planId === null && (
          <button type="button" className="button" disabled={busy} onClick={() => void commit(card.payload, true)}>
            不是改它，另建一个新计划
          </button>
        )}
        <button type="button" className="button primary" disabled={busy} onClick={() => void commit(card.payload, false)}>
          {busy ? "正在排程…" : commitLabel(target)}
        </button>
      </div>
    </div>
  );
}

/** The card with the assistant's changed tasks and rules in place of its own. */
function withProposal(payload: Json, option: AssistOption): Json {
  const base = typeof payload === "object" && payload !== null && !Array.isArray(payload) ? payload : {};
  return {
    ...base,
    task_defs: option.proposal.task_defs as unknown as Json,
    constraints: option.proposal.constraints.map((c) => c.payload) as unknown as Json,
    horizon_days: option.proposal.horizon_days,
  };
}

function AssistantPanel({ assistance, busy, onPick }: { assistance: Assistance; busy: boolean; onPick: (o: AssistOption) => void }) {
  return (
    <section className="assistant" aria-label="排不下的原因和建议">
      <p className="assistant-summary">{assistance.summary}</p>
      {assistance.reasons.length > 0 && (
        <ul className="proposal-list">
          {assistance.reasons.map((r, i) => (
            <li key={i}>{r}</li>
          ))}
        </ul>
      )}
      {assistance.options.map((o) => (
        <div key={o.label} className="assistant-option">
          <div>
            <p className="assistant-option-label">{o.label}</p>
            <ul className="proposal-list">
              {o.changes.map((c, i) => (
                <li key={i}>{c}</li>
              ))}
            </ul>
          </div>
          <button type="button" className="button" disabled={busy} onClick={() => onPick(o)}>
            按这个方案排
          </button>
        </div>
      ))}
    </section>
  );
}
