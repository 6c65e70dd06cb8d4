// Incremental reader of a text/event-stream body. Chunks arrive as the network
// delivers them, so a line, a CR LF pair or a UTF-8 sequence may be split
// anywhere; the reader keeps what is incomplete until the next chunk.

export interface StreamEvent {
  event: string;
  data: string;
  id: string;
}

export const DEFAULT_MAX_EVENT_CHARS = 262_144;

export class EventStreamError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "EventStreamError";
  }
}

const CR = 13;
const LF = 10;
// Room for the field name and colon on a line whose value is at the limit.
const FIELD_SLACK = 8;

export class EventStreamReader {
  private readonly maxEventChars: number;
  private readonly decoder = new TextDecoder("utf-8");
  private partial = "";
  private skipLeadingLF = false;
  private eventName = "";
  private data: string[] = [];
  private dataChars = 0;
  private lastId = "";

  constructor(options: { maxEventChars?: number } = {}) {
    this.maxEventChars = options.maxEventChars ?? DEFAULT_MAX_EVENT_CHARS;
  }

  /** Feeds raw bytes; returns the events completed by them. */
  pushBytes(bytes: Uint8Array): StreamEvent[] {
    return this.push(this.decoder.decode(bytes, { stream: true }));
  }

  /** Feeds decoded text; returns the events completed by it. */
  push(text: string): StreamEvent[] {
    const events: StreamEvent[] = [];
    let start = 0;
    if (this.skipLeadingLF && text.charCodeAt(0) === LF) {
      start = 1;
    }
    this.skipLeadingLF = false;
    for (let i = start; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c !== CR && c !== LF) {
        continue;
      }
      const line = this.partial + text.slice(start, i);
      this.partial = "";
      if (c === CR) {
        if (i + 1 === text.length) {
          this.skipLeadingLF = true;
        } else if (text.charCodeAt(i + 1) === LF) {
          i++;
        }
      }
      start = i + 1;
      this.takeLine(line, events);
    }
    this.partial += text.slice(start);
    if (this.partial.length > this.maxEventChars + FIELD_SLACK) {
      throw new EventStreamError("sse_frame_too_large");
    }
    return events;
  }

  private takeLine(line: string, events: StreamEvent[]): void {
    if (line === "") {
      if (this.data.length > 0) {
        events.push({ event: this.eventName || "message", data: this.data.join("\n"), id: this.lastId });
      }
      this.eventName = "";
      this.data = [];
      this.dataChars = 0;
      return;
    }
    if (line.startsWith(":")) {
      return;
    }
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) {
      value = value.slice(1);
    }
    switch (field) {
      case "data": {
        this.dataChars += value.length + (this.data.length > 0 ? 1 : 0);
        if (this.dataChars > this.maxEventChars) {
          throw new EventStreamError("sse_frame_too_large");
        }
        this.data.push(value);
        break;
      }
      case "event":
        this.eventName = value;
        break;
      case "id":
        if (!value.includes("\0")) {
          this.lastId = value;
        }
        break;
      default:
        break;
    }
  }
}
