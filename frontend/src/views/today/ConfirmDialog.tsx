// A small modal question: its lines, a confirming and a cancelling button.
// Escape and the scrim cancel; focus starts on the confirming button.

import { useEffect, useRef } from "react";
import type { Confirmation } from "../../today/overdue";

interface Props {
  confirmation: Confirmation;
  onConfirm: () => void;
  onCancel: () => void;
  /** Disables confirming, e.g. when nothing would change. */
  confirmDisabled?: boolean;
}

export function ConfirmDialog({ confirmation, onConfirm, onCancel, confirmDisabled = false }: Props) {
  const confirm = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    (confirmDisabled ? cancel : confirm).current?.focus();
    return () => before?.focus?.();
  }, [confirmDisabled]);

  return (
    <div className="confirm-scrim" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        className="confirm-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          } else if (e.key === "Tab" && !confirmDisabled) {
            // Two buttons: Tab and Shift+Tab move between them and stay inside.
            e.preventDefault();
            (document.activeElement === confirm.current ? cancel : confirm).current?.focus();
          }
        }}
      >
        <h2 id="confirm-title">{confirmation.title}</h2>
        <ul className="confirm-lines">
          {confirmation.lines.map((line, n) => (
            <li key={n} className={n === confirmation.lines.length - 1 ? "confirm-note" : undefined}>
              {line}
            </li>
          ))}
        </ul>
        <div className="confirm-actions">
          <button ref={cancel} type="button" className="button" onClick={onCancel}>
            {confirmation.cancel}
          </button>
          <button ref={confirm} type="button" className="button primary" onClick={onConfirm} disabled={confirmDisabled}>
            {confirmation.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
