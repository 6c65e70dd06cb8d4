// One plan: its header and zone, tasks, rules, progress, and removal with undo.

import { useMemo, useState } from "react";
import { planHues } from "../../calendar/events";
import { constraintText, taskSummary, categoryLabel } from "../../cards/describe";
import type { Operations } from "../../app/operations";
import { removePlan, type PlanEngine, type PlanOpsContext } from "../../plan/apply";
import { alignPlanZone } from "../../plan/blocks";
import type { OpResult } from "../../plan/errors";
import { isDerivedConstraint } from "../../plan/save";
import type { StartState } from "../../records/settings";
import type { PlanRecord, RecordStore } from "../../records/types";
import "../../styles/calendar.css";
import { horizonText, planProgress } from "./progress";

export interface PlanViewProps {
  app: PlanEngine;
  store: RecordStore;
  data: StartState;
  /** The display time zone. */
  zone: string;
  planId: string;
  onBack: () => void;
  /** The page's notices and undo history. */
  operations: Operations;
}


export function PlanView({ app, store, data, zone, planId, onBack, operations }: PlanViewProps) {
  const ctx = useMemo<PlanOpsContext>(() => ({ app, store, now: () => new Date(), zone, appliedPreviews: new Set() }), [app, store, zone]);
  const plan = data.plans.find((p) => p.id === planId) ?? null;
  const hue = planHues(data.plans).get(planId) ?? 1;
  const [removed, setRemoved] = useState<{ title: string; noticeId: number } | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async <T,>(operation: () => Promise<OpResult<T>>, done: string) => {
    setBusy(true);
    try {
      return await operations.run(operation, () => done);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (target: PlanRecord) => {
    const result = await run(() => removePlan(ctx, target.id), `已删除计划「${target.title}」`);
    if (result.ok) setRemoved({ title: target.title, noticeId: result.noticeId });
  };

  const restore = async () => {
    if (!removed) return;
    setBusy(true);
    const back = await operations.undo(removed.noticeId);
    setBusy(false);
    if (back) setRemoved(null);
  };

  if (!plan) {
    return (
      <section className="plan-view" aria-label="计划">
        <button type="button" className="link-button" onClick={onBack}>
          ‹ 返回日历
        </button>
        <div className="card plan-gone" role={removed ? "status" : undefined}>
          <h2>{removed ? `已删除计划「${removed.title}」` : "计划不存在"}</h2>
          <p>{removed ? "它的安排和相关对话都已移除。" : "这个计划可能已在其他地方删除。"}</p>
          <div className="plan-actions">
            {removed && (
              <button type="button" className="button primary" disabled={busy} onClick={() => void restore()}>
                撤销删除
              </button>
            )}
            <button type="button" className="button" onClick={onBack}>
              返回日历
            </button>
          </div>
        </div>
      </section>
    );
  }

  const progress = planProgress(plan);
  const share = progress.totalBlocks === 0 ? 0 : Math.round((progress.doneBlocks / progress.totalBlocks) * 100);
  const zoneDiffers = plan.timezone !== zone;
  const rules = plan.constraints.filter((c) => c.enabled !== false && !isDerivedConstraint(c));

  return (
    <section className={`plan-view cal-hue-${hue}`} aria-labelledby="plan-title">
      <button type="button" className="link-button" onClick={onBack}>
        ‹ 返回日历
      </button>
      <header className="plan-head">
        <span className="plan-swatch" aria-hidden="true" />
        <div className="plan-head-text">
          <h2 id="plan-title">{plan.title}</h2>
          <p className="plan-meta">
            {horizonText(plan)} · {plan.timezone}
          </p>
        </div>
        <button type="button" className="button danger" disabled={busy} onClick={() => void remove(plan)}>
          删除计划
        </button>
      </header>

      {zoneDiffers && (
        <div className="card plan-zone" role="note">
          <p>
            这个计划按 {plan.timezone} 安排，当前显示时区是 {zone}。
          </p>
          <button type="button" className="button" disabled={busy} onClick={() => void run(() => alignPlanZone(ctx, plan.id), `已按 ${zone} 重排`)}>
            按当前时区重排
          </button>
        </div>
      )}

      <div className="card plan-progress">
        <h3>进度</h3>
        <div className="plan-bar" role="progressbar" aria-label="完成进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={share}>
          <span style={{ width: `${share}%` }} />
        </div>
        <dl className="plan-stats">
          <div>
            <dt>完成</dt>
            <dd>
              {progress.doneBlocks} / {progress.totalBlocks} 次
            </dd>
          </div>
          <div>
            <dt>用时</dt>
            <dd>
              {progress.doneMinutes} / {progress.totalMinutes} 分钟
            </dd>
          </div>
          <div>
            <dt>跳过</dt>
            <dd>{progress.skippedBlocks} 次</dd>
          </div>
        </dl>
      </div>

      <div className="card">
        <h3>任务</h3>
        {plan.task_defs.length === 0 ? (
          <p className="muted">这个计划没有任务。</p>
        ) : (
          <ul className="plan-list">
            {plan.task_defs.map((task) => (
              <li key={task.key}>
                <span className="plan-item-title">{task.title}</span>
                <span className="plan-item-meta">
                  {categoryLabel(task.category)} · {taskSummary(task)}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>

      <div className="card">
        <h3>约束</h3>
        {rules.length === 0 ? (
          <p className="muted">没有额外的约束。</p>
        ) : (
          <ul className="plan-list">
            {rules.map((c) => (
              <li key={c.id}>{constraintText(c.payload)}</li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
