// An entry's box content as plain DOM: the calendar draws hundreds of these,
// and building them directly costs far less than a React tree per entry.

import type { CalendarEntry } from "../../calendar/events";
import { DEFAULT_EVENT_TITLE } from "../../plan/blocks";

const SVG = "http://www.w3.org/2000/svg";
const PIN_PATH = "M10.5 1.5 14.5 5.5 12 6.5 9.5 9 9.5 12.5 8 14 5 11 1.5 14.5 5 11 2 8 3.5 6.5 7 6.5 9.5 4Z";

function span(className: string, text: string, hidden: boolean): HTMLSpanElement {
  const el = document.createElement("span");
  el.className = className;
  el.textContent = text;
  if (hidden) el.setAttribute("aria-hidden", "true");
  return el;
}

function pin(): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "cal-pin");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "10");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", PIN_PATH);
  path.setAttribute("fill", "currentColor");
  svg.append(path);
  return svg;
}

/**
 * Title and time as drawn (hidden from screen readers), and the full label
 * as hover text and as the text read out. A dragged copy has no hover text.
 */
export function eventBody(entry: CalendarEntry, timeText: string, label: string, mirror: boolean): HTMLElement {
  const body = document.createElement("div");
  body.className = "cal-event-body";
  if (!mirror) body.title = label;
  if (entry.status === "done") body.append(span("cal-mark", "✓", true));
  body.append(span("cal-event-title", entry.title, true), span("cal-event-time", timeText, true));
  if (entry.pinned) body.append(pin());
  body.append(span("cal-sr", label, false));
  return body;
}

/** The box drawn while a stretch of empty time is being selected. */
export function selectionBody(timeText: string): HTMLElement {
  const body = document.createElement("div");
  body.className = "cal-event-body cal-selection";
  body.append(span("cal-event-title", DEFAULT_EVENT_TITLE, false), span("cal-event-time", timeText, false));
  return body;
}
