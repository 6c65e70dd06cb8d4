// The last few calendar changes, newest on top, each with the way back.

import { failure, failureOf, type OpResult } from "../plan/errors";

export interface UndoItem {
  /** What was done, in a few words: "已完成「晨跑」". */
  label: string;
  undo: () => Promise<OpResult<unknown>>;
}

export const UNDO_LIMIT = 20;
export const NOTHING_TO_UNDO = "没有可以撤销的操作";

export class UndoStack {
  private items: UndoItem[] = [];

  constructor(private readonly limit: number = UNDO_LIMIT) {}

  push(item: UndoItem): void {
    this.items.push(item);
    if (this.items.length > this.limit) this.items.shift();
  }

  get size(): number {
    return this.items.length;
  }

  peek(): UndoItem | null {
    return this.items.at(-1) ?? null;
  }

  /**
   * Undoes the newest change. It leaves the stack either way: a failed undo
   * is reported, and the changes below it stay available.
   */
  async undoLast(): Promise<OpResult<unknown> & { label?: string }> {
    const item = this.items.pop();
    if (!item) return failure({ code: "nothing_to_undo", status: 404, message: NOTHING_TO_UNDO });
    try {
      return { ...(await item.undo()), label: item.label };
    } catch (error) {
      return { ...failure(failureOf(error)), label: item.label };
    }
  }

  /** Drops a change whose undo was offered elsewhere and used there. */
  remove(item: UndoItem): void {
    this.items = this.items.filter((i) => i !== item);
  }
}
