// What the page does with the result of a plan operation: a short message for
// the user, and the way back. The last undo is also reachable with Ctrl+Z.

import type { OpResult } from "../plan/errors";

export interface Notice {
  id: number;
  text: string;
  details: string[];
  tone: "good" | "bad";
  /** Present while the change can still be undone from this notice. */
  undo?: () => void;
}

type Undo = () => Promise<OpResult<unknown>>;

/**
 * The page's undo history and notices. Not tied to React: a view subscribes
 * and reads `notices`; state objects are replaced, never changed.
 */
export class Operations {
  notices: readonly Notice[] = [];
  private undos: { id: number; undo: Undo }[] = [];
  private next = 1;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly limit = 20) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getNotices = (): readonly Notice[] => this.notices;

  /** Whether the change reported under this id can still be undone. */
  canUndo(id: number): boolean {
    return this.undos.some((u) => u.id === id);
  }

  /**
   * Runs an operation and reports how it went; the result is passed on with
   * the id of its notice, which `undo` takes.
   */
  async run<T>(operation: () => Promise<OpResult<T>>, done: (value: T) => string): Promise<OpResult<T> & { noticeId: number }> {
    const result = await operation();
    const id = this.next++;
    if (result.ok) {
      if (result.undo) this.undos = [...this.undos, { id, undo: result.undo }].slice(-this.limit);
      this.show({ id, text: done(result.value), details: result.notes, tone: "good", ...(result.undo ? { undo: () => void this.undo(id) } : {}) });
    } else {
      this.show({ id, text: result.error.message, details: [], tone: "bad" });
    }
    return { ...result, noticeId: id };
  }

  /** Undoes the change of that notice, or the latest one that can still be undone. */
  async undo(id?: number): Promise<boolean> {
    const at = id === undefined ? this.undos.length - 1 : this.undos.findIndex((u) => u.id === id);
    const entry = this.undos[at];
    if (entry === undefined) return false;
    this.undos = this.undos.filter((u) => u !== entry);
    this.dismiss(entry.id);
    const result = await entry.undo();
    this.show({ id: this.next++, text: result.ok ? "已撤销" : result.error.message, details: [], tone: result.ok ? "good" : "bad" });
    return result.ok;
  }

  dismiss(id: number): void {
    this.set(this.notices.filter((n) => n.id !== id));
  }

  private show(notice: Notice): void {
    // A few at a time: the newest matter.
    this.set([...this.notices, notice].slice(-3));
  }

  private set(notices: readonly Notice[]): void {
    this.notices = notices;
    for (const l of this.listeners) l();
  }
}
