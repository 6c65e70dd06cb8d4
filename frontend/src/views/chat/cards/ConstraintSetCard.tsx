import type { ReactNode } from "react";
import { constraintText, previewFindings, taskSummary, verdict, weeklyMinutes, type SchedulePreview } from "../../../cards/describe";
import { readConstraintSet } from "../../../cards/payload";
import type { Json } from "../../../runtime/types";
import { CardFrame } from "./CardFrame";

interface Props {
  payload: Json;
  preview: SchedulePreview | null;
  caption: string | null;
  mark: "applied" | "undone" | null;
  actions?: ReactNode;
}

const hoursText = (minutes: number) => (minutes % 60 === 0 ? `${minutes / 60} 小时` : `${(minutes / 60).toFixed(1)} 小时`);

export function ConstraintSetCard({ payload, preview, caption, mark, actions }: Props) {
  const set = readConstraintSet(payload);
  const weekly = set.tasks.reduce((sum, t) => sum + weeklyMinutes(t), 0);
  const rules = set.constraints.map(constraintText).filter((t) => t !== "");
  const findings = preview ? previewFindings(preview) : [];
  const summary = [`任务 ${set.tasks.length} 个`, weekly > 0 ? `每周约 ${hoursText(weekly)}` : null, `覆盖 ${set.horizonDays} 天`]
    .filter(Boolean)
    .join(" · ");
  return (
    <CardFrame
      testId="card-constraint_set"
      kind="新计划"
      title={set.title || "方案"}
      chip={verdict(preview?.feasibility)}
      summary={summary}
      caption={caption}
      state={mark === "applied" ? { label: "已生成", tone: "good" } : mark === "undone" ? { label: "已撤销", tone: "neutral" } : null}
      details={
        <>
          <h4>任务</h4>
          <ul className="proposal-list">
            {set.tasks.map((t) => (
              <li key={t.key}>
                <span className="proposal-item-title">{t.title}</span>
                <span className="proposal-item-meta">{taskSummary(t)}</span>
              </li>
            ))}
          </ul>
          {rules.length > 0 && (
            <>
              <h4>规则</h4>
              <ul className="proposal-list">
                {rules.map((r, i) => (
                  <li key={i}>{r}</li>
                ))}
              </ul>
            </>
          )}
          {findings.length > 0 && (
            <>
              <h4>引擎提示</h4>
              <ul className="proposal-list proposal-findings">
                {findings.map((f, i) => (
                  <li key={i}>{f}</li>
                ))}
              </ul>
            </>
          )}
          {set.clarifications.length > 0 && (
            <>
              <h4>还需确认</h4>
              <ul className="proposal-list">
                {set.clarifications.map((c, i) => (
                  <li key={i}>{c}</li>
                ))}
              </ul>
            </>
          )}
        </>
      }
      actions={actions}
    />
  );
}
