import { describe, expect, it } from "vitest";
import { failure, success } from "../plan/errors";
import { NOTHING_TO_UNDO, UndoStack } from "./undo";

describe("UndoStack", () => {
  it("undoes the newest change first and keeps only the last few", async () => {
    const done: string[] = [];
    const stack = new UndoStack(2);
    for (const name of ["a", "b", "c"]) stack.push({ label: name, undo: async () => (done.push(name), success(null)) });
    expect(stack.size).toBe(2);
    expect((await stack.undoLast()).label).toBe("c");
    expect((await stack.undoLast()).label).toBe("b");
    const empty = await stack.undoLast();
    expect(empty.ok ? null : empty.error.message).toBe(NOTHING_TO_UNDO);
    expect(done).toEqual(["c", "b"]);
  });

  it("reports a failed or throwing undo and drops it", async () => {
    const stack = new UndoStack();
    stack.push({ label: "x", undo: async () => failure({ code: "c", status: 500, message: "撤销失败" }) });
    stack.push({ label: "y", undo: () => Promise.reject(new Error("坏了")) });
    const thrown = await stack.undoLast();
    expect(thrown.ok ? null : thrown.error.message).toBe("坏了");
    const failed = await stack.undoLast();
    expect(failed.ok ? null : failed.error.message).toBe("撤销失败");
    expect(stack.size).toBe(0);
  });
});
