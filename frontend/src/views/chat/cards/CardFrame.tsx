// The frame every proposal card shares: kind and title, the engine's verdict,
// a summary line, details the user can expand, and the actions or the state.
import { useId, useState, type ReactNode } from "react";
import type { Tone } from "../../../cards/describe";
import { ChevronIcon } from "../ChatIcons";

interface Props {
  kind: string;
  title: string;
  chip?: { label: string; tone: Tone } | null;
  summary?: ReactNode;
  details?: ReactNode;
  /** Shown open at first, e.g. a question card's questions. */
  body?: ReactNode;
  caption?: string | null;
  state?: { label: string; tone: Tone } | null;
  actions?: ReactNode;
  testId?: string;
}

export function CardFrame({ kind, title, chip, summary, details, body, caption, state, actions, testId }: Props) {
  const [open, setOpen] = useState(false);
  const detailsId = useId();
  return (
    <article className={`proposal${state ? ` proposal-${state.tone}` : ""}`} aria-label={`${kind}：${title}`} data-testid={testId}>
      <header className="proposal-head">
        <span className="proposal-kind">{kind}</span>
        {chip && <span className={`chip chip-${chip.tone}`}>{chip.label}</span>}
        {state && <span className={`proposal-state state-${state.tone}`}>{state.label}</span>}
      </header>
      <h3 className="proposal-title">{title}</h3>
      {summary && <p className="proposal-summary">{summary}</p>}
      {body}
      {caption && <p className="proposal-caption">{caption}</p>}
      {details && (
        <>
          <button
            type="button"
            className="text-button proposal-toggle"
            aria-expanded={open}
            aria-controls={detailsId}
            onClick={() => setOpen((o) => !o)}
          >
            <ChevronIcon open={open} />
            {open ? "收起详情" : "查看详情"}
          </button>
          <div id={detailsId} className="proposal-details" hidden={!open}>
            {details}
          </div>
        </>
      )}
      {actions && <footer className="proposal-footer">{actions}</footer>}
    </article>
  );
}
