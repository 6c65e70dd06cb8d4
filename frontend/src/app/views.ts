// The screens reachable from the sidebar, with their keyboard shortcuts.

export type ViewId = "today" | "chat" | "calendar" | "review" | "settings";

export interface ViewInfo {
  id: ViewId;
  label: string;
  /** Shown beside the label, e.g. "Ctrl 1". */
  shortcut: string;
}

export const MAIN_VIEWS: readonly ViewInfo[] = [
  { id: "today", label: "今天", shortcut: "Ctrl 1" },
  { id: "chat", label: "对话", shortcut: "Ctrl 2" },
  { id: "calendar", label: "日历", shortcut: "Ctrl 3" },
  { id: "review", label: "回顾", shortcut: "Ctrl 4" },
];

export const SETTINGS_VIEW: ViewInfo = { id: "settings", label: "设置", shortcut: "Ctrl ," };

export function viewInfo(id: ViewId): ViewInfo {
  return MAIN_VIEWS.find((view) => view.id === id) ?? SETTINGS_VIEW;
}

type ShortcutKey = Pick<KeyboardEvent, "ctrlKey" | "altKey" | "metaKey" | "shiftKey" | "key" | "code">;

/** The view a key press switches to, or null when it is no view shortcut. */
export function viewForShortcut(event: ShortcutKey): ViewId | null {
  if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) {
    return null;
  }
  // Digits by physical key, so layouts that shift them still work.
  const digit = /^(?:Digit|Numpad)([1-4])$/.exec(event.code)?.[1] ?? (/^[1-4]$/.test(event.key) ? event.key : null);
  if (digit !== null) {
    return MAIN_VIEWS[Number(digit) - 1]!.id;
  }
  return event.key === "," ? "settings" : null;
}
