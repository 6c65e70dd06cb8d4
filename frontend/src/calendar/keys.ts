// The calendar's own keys: moving between days and weeks, switching views,
// and going back to today. Ctrl+Z belongs to the whole page.

export type CalendarMode = "day" | "week" | "month";

export type KeyAction =
  | { kind: "shift"; days: number }
  | { kind: "shiftMonths"; months: number }
  | { kind: "mode"; mode: CalendarMode }
  | { kind: "today" };

type KeyLike = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

const MODE_KEYS: Record<string, CalendarMode> = { d: "day", w: "week", m: "month" };

/** The action of a key press in the calendar, or null when it is not one of its keys. */
export function keyAction(event: KeyLike, mode: CalendarMode): KeyAction | null {
  const key = event.key;
  if (event.ctrlKey || event.metaKey || event.altKey) return null;
  const lower = key.toLowerCase();
  if (!event.shiftKey && MODE_KEYS[lower]) return { kind: "mode", mode: MODE_KEYS[lower] };
  if (!event.shiftKey && lower === "t") return { kind: "today" };
  // Arrows step a day in the day view and a whole page elsewhere; PageUp/PageDown a week, or a month in the month view.
  const page = mode === "day" ? 1 : mode === "week" ? 7 : 0;
  switch (key) {
    case "ArrowLeft":
      return page === 0 ? { kind: "shiftMonths", months: -1 } : { kind: "shift", days: -page };
    case "ArrowRight":
      return page === 0 ? { kind: "shiftMonths", months: 1 } : { kind: "shift", days: page };
    case "PageUp":
      return mode === "month" ? { kind: "shiftMonths", months: -1 } : { kind: "shift", days: -7 };
    case "PageDown":
      return mode === "month" ? { kind: "shiftMonths", months: 1 } : { kind: "shift", days: 7 };
    default:
      return null;
  }
}

/** Keys typed into a field or pressed on a control belong to that element. */
export function ownsKeys(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, select, [contenteditable='true'], [role='dialog']") !== null;
}
