// Times as the calendar shows and edits them: instants placed in the display zone.

import { DateTime } from "luxon";

/** "YYYY-MM-DDTHH:mm" of an instant in a zone, as a datetime-local field holds it. */
export function toLocalInput(instant: string, zone: string): string {
  const t = DateTime.fromISO(instant, { zone });
  return t.isValid ? t.toFormat("yyyy-MM-dd'T'HH:mm") : "";
}

const LOCAL_INPUT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/;

/** The instant of a datetime-local text in a zone, or null when the text is not one. */
export function fromLocalInput(text: string, zone: string): string | null {
  if (!LOCAL_INPUT.test(text)) return null;
  const t = DateTime.fromISO(text, { zone });
  return t.isValid ? t.toUTC().toISO() : null;
}

/** "09:00–10:30", or with the day for spans that run into another day. */
export function spanText(start: string, end: string, zone: string): string {
  const s = DateTime.fromISO(start, { zone });
  const e = DateTime.fromISO(end, { zone });
  if (!s.isValid || !e.isValid) return "";
  if (s.hasSame(e, "day")) return `${s.toFormat("HH:mm")}–${e.toFormat("HH:mm")}`;
  return `${s.toFormat("M月d日 HH:mm")}–${e.toFormat("M月d日 HH:mm")}`;
}

interface Clock {
  hour: number;
  minute: number;
}

const two = (n: number) => String(n).padStart(2, "0");

/**
 * "09:00" or "09:00–10:30" from the calendar's own wall-clock fields; built
 * by hand because a locale formatter per entry is costly with hundreds of entries.
 */
export function clockRange(arg: { start: Clock; end?: Clock }): string {
  const start = `${two(arg.start.hour)}:${two(arg.start.minute)}`;
  return arg.end ? `${start}–${two(arg.end.hour)}:${two(arg.end.minute)}` : start;
}
