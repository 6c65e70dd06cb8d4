// A question card: options as choices plus "我自己说". One question sends on
// the first pick; several send together once each has an answer.
import { useId, useState } from "react";
import {
  DEFAULT_CARD_TITLE,
  OWN_ANSWER_LABEL,
  OWN_ANSWER_LIMIT,
  SEND_ANSWERS_LABEL,
  cleanPart,
  missingAnswers,
  readQuestionCard,
  remainingLabel,
} from "../../../chat/questions";
import type { Json } from "../../../runtime/types";
import { CardFrame } from "./CardFrame";

interface Props {
  payload: Json;
  /** Per question, the answers read back once the card was answered. */
  answered: string[][] | null;
  onAnswer: (answers: string[]) => void;
}

interface Choice {
  option: string | null;
  own: string | null; // null: the own-words field is closed
}

export function QuestionCard({ payload, answered, onAnswer }: Props) {
  const card = readQuestionCard(payload) ?? { title: DEFAULT_CARD_TITLE, questions: [] };
  const [choices, setChoices] = useState<Choice[]>(() => card.questions.map(() => ({ option: null, own: null })));
  const baseId = useId();
  const answerOf = (c: Choice | undefined) => (c?.own !== null && c?.own !== undefined ? c.own : (c?.option ?? ""));
  const answers = card.questions.map((_, i) => answerOf(choices[i]));
  const missing = missingAnswers(card, answers);
  const single = card.questions.length === 1;

  const update = (index: number, next: Choice) => {
    const all = choices.map((c, i) => (i === index ? next : c));
    setChoices(all);
    if (single && next.option !== null && next.own === null) onAnswer([next.option]);
  };

  if (answered !== null) {
    return (
      <CardFrame
        testId="card-question_card"
        kind="追问"
        title={card.title}
        state={{ label: "已回答", tone: "neutral" }}
        body={
          <dl className="question-readback">
            {card.questions.map((q, i) => (
              <div key={i}>
                <dt>{q.text}</dt>
                <dd>{(answered[i] ?? []).map(cleanPart).join("；") || "—"}</dd>
              </div>
            ))}
          </dl>
        }
      />
    );
  }

  const needsButton = !single || choices[0]?.own !== null || (card.questions[0]?.options.length ?? 0) === 0;
  return (
    <CardFrame
      testId="card-question_card"
      kind="追问"
      title={card.title}
      body={
        <div className="questions">
          {card.questions.map((q, i) => {
            const c = choices[i] ?? { option: null, own: null };
            const labelId = `${baseId}-q${i}`;
            const ownOpen = c.own !== null || q.options.length === 0;
            return (
              <fieldset key={i} className="question" aria-labelledby={labelId}>
                <legend id={labelId} className="question-text">
                  {q.text}
                </legend>
                <div className="question-options">
                  {q.options.map((o) => (
                    <button
                      key={o}
                      type="button"
                      className="option"
                      aria-pressed={c.option === o && c.own === null}
                      onClick={() => update(i, { option: o, own: null })}
                    >
                      {o}
                    </button>
                  ))}
                  {q.options.length > 0 && (
                    <button
                      type="button"
                      className="option option-own"
                      aria-pressed={c.own !== null}
                      onClick={() => update(i, { option: null, own: c.own ?? "" })}
                    >
                      {OWN_ANSWER_LABEL}
                    </button>
                  )}
                </div>
                {ownOpen && (
                  <textarea
                    className="question-own"
                    aria-label={`${q.text}（自己回答）`}
                    maxLength={OWN_ANSWER_LIMIT}
                    rows={2}
                    value={c.own ?? ""}
                    autoFocus={q.options.length > 0}
                    onChange={(e) => setChoices(choices.map((x, j) => (j === i ? { option: null, own: e.target.value } : x)))}
                  />
                )}
              </fieldset>
            );
          })}
        </div>
      }
      actions={
        needsButton ? (
          <button
            type="button"
            className="button primary"
            disabled={missing > 0}
            onClick={() => onAnswer(answers)}
          >
            {missing > 0 ? remainingLabel(missing) : SEND_ANSWERS_LABEL}
          </button>
        ) : null
      }
    />
  );
}
