import type { ReactNode } from "react";
import { opText, previewFindings, verdict, type SchedulePreview } from "../../../cards/describe";
import { readPatch } from "../../../cards/payload";
import type { Json } from "../../../runtime/types";
import { CardFrame } from "./CardFrame";

interface Props {
  payload: Json;
  preview: SchedulePreview | null;
  caption: string | null;
  mark: "applied" | "undone" | null;
  titleOf?: (taskKey: string) => string;
  actions?: ReactNode;
}

export function PatchCard({ payload, preview, caption, mark, titleOf, actions }: Props) {
  const patch = readPatch(payload);
  const findings = preview ? previewFindings(preview) : [];
  return (
    <CardFrame
      testId="card-patch"
      kind="调整建议"
      title={patch.summary || "调整"}
      chip={verdict(preview?.feasibility)}
      summary={`${patch.ops.length} 项改动`}
      caption={caption}
      state={mark === "applied" ? { label: "已应用", tone: "good" } : mark === "undone" ? { label: "已撤销", tone: "neutral" } : null}
      details={
        <>
          <ol className="proposal-list">
            {patch.ops.map((op, i) => (
              <li key={i}>{opText(op, titleOf)}</li>
            ))}
          </ol>
          {findings.length > 0 && (
            <ul className="proposal-list proposal-findings">
              {findings.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          )}
        </>
      }
      actions={actions}
    />
  );
}
