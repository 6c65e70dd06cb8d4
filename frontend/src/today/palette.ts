// The command palette's list: commands, plans and blocks scored against the
// query, and the entry that hands the query to the agent.

import type { PlanRecord } from "../records/types";
import type { ResolvedTheme } from "../app/theme";
import type { ViewId } from "../app/views";
import type { CalendarItem } from "./items";

const MINUTE_MS = 60_000;
const BLOCK_DAYS = 30;
const MAX_PLANS = 6;
const MAX_BLOCKS = 8;
const PLAN_BONUS = 5;
const LATEST_NEW_EVENT = 1380;

/** How well a label matches the query: 100 equal, 80 prefix, 60 contained, 40 every word contained, else 0. */
export function score(label: string, query: string): number {
  const q = query.trim().toLowerCase();
  if (q === "") return 1;
  const l = label.toLowerCase();
  if (l === q) return 100;
  if (l.startsWith(q)) return 80;
  if (l.includes(q)) return 60;
  const words = q.split(/\s+/);
  return words.length > 1 && words.every((w) => l.includes(w)) ? 40 : 0;
}

export type CommandAction =
  | { kind: "view"; view: ViewId }
  | { kind: "new-chat" }
  | { kind: "new-event" }
  | { kind: "theme"; theme: ResolvedTheme };

export type PaletteEntry =
  | { kind: "command"; key: string; label: string; shortcut?: string; action: CommandAction }
  | { kind: "plan"; key: string; label: string; score: number; plan: PlanRecord }
  | { kind: "block"; key: string; label: string; score: number; item: CalendarItem }
  | { kind: "ask"; key: string; label: string; text: string };

type Command = Extract<PaletteEntry, { kind: "command" }>;

export function commands(theme: ResolvedTheme): Command[] {
  const cmd = (key: string, label: string, action: CommandAction, shortcut?: string): Command =>
    shortcut === undefined ? { kind: "command", key, label, action } : { kind: "command", key, label, action, shortcut };
  return [
    cmd("today", "今天", { kind: "view", view: "today" }, "Ctrl 1"),
    cmd("chat", "对话", { kind: "view", view: "chat" }, "Ctrl 2"),
    cmd("calendar", "日历", { kind: "view", view: "calendar" }, "Ctrl 3"),
    cmd("review", "回顾", { kind: "view", view: "review" }, "Ctrl 4"),
    cmd("settings", "设置", { kind: "view", view: "settings" }, "Ctrl ,"),
    cmd("new-chat", "新对话", { kind: "new-chat" }, "Ctrl N"),
    cmd("new-event", "新建日程", { kind: "new-event" }),
    theme === "dark"
      ? cmd("theme", "切换到浅色", { kind: "theme", theme: "light" })
      : cmd("theme", "切换到深色", { kind: "theme", theme: "dark" }),
    cmd("account", "账号与同步", { kind: "view", view: "settings" }),
    cmd("shortcuts", "快捷键", { kind: "view", view: "settings" }),
  ];
}

/** The minute of today a new event starts at: the next half hour, at the latest 23:00. */
export function newEventMinute(nowMinute: number): number {
  return Math.min(LATEST_NEW_EVENT, Math.ceil((nowMinute + 1) / 30) * 30);
}

export const ASK_PREFIX = "问 Tarvo：";

export interface PaletteInput {
  query: string;
  plans: readonly PlanRecord[];
  items: readonly CalendarItem[];
  now: Date;
  theme: ResolvedTheme;
}

export function paletteEntries({ query, plans, items, now, theme }: PaletteInput): PaletteEntry[] {
  const q = query.trim();
  const found: Array<Extract<PaletteEntry, { kind: "plan" | "block" }>> = plans
    .map((plan) => ({ kind: "plan" as const, key: `plan:${plan.id}`, label: plan.title, score: score(plan.title, q), plan }))
    .filter((e) => e.score > 0)
    .sort((a, b) => b.score - a.score)
    .slice(0, MAX_PLANS);

  if (q !== "") {
    const t = now.getTime();
    const oldest = t - BLOCK_DAYS * 24 * 60 * MINUTE_MS;
    // A block that has ended counts three times as far from now.
    const distance = (i: CalendarItem) => {
      const d = Math.abs(Date.parse(i.start_utc) - t);
      return Date.parse(i.end_utc) <= t ? d * 3 : d;
    };
    const blocks = items
      .filter((i) => !i.busy && i.status !== "cancelled" && Date.parse(i.end_utc) > oldest)
      .map((item) => ({
        kind: "block" as const,
        key: `block:${item.id}`,
        label: item.title,
        score: score(item.title, q) + (score(item.planTitle, q) >= 60 ? PLAN_BONUS : 0),
        item,
      }))
      .filter((e) => e.score > PLAN_BONUS)
      .sort((a, b) => b.score - a.score || distance(a.item) - distance(b.item))
      .slice(0, MAX_BLOCKS);
    found.push(...blocks);
    found.sort((a, b) => b.score - a.score);
  }

  const list: PaletteEntry[] = [...found, ...commands(theme).filter((c) => score(c.label, q) > 0)];
  if (q !== "") list.push({ kind: "ask", key: "ask", label: `${ASK_PREFIX}${q}`, text: q });
  return list;
}
