import { describe, expect, it } from "vitest";
import { failure, success, validationFailed, type OpResult } from "../plan/errors";
import { Operations } from "./operations";

describe("Operations", () => {
  it("reports success with its notes, failure with its message, and undoes the latest change first", async () => {
    const ops = new Operations();
    const undone: string[] = [];
    const change = (name: string) => () =>
      Promise.resolve(
        success(name, [`${name} 的提示`], async (): Promise<OpResult<unknown>> => {
          undone.push(name);
          return success(null);
        }),
      );

    const a = await ops.run(change("a"), (v) => `已完成 ${v}`);
    await ops.run(change("b"), (v) => `已完成 ${v}`);
    expect(ops.canUndo(a.noticeId)).toBe(true);
    await ops.run(() => Promise.resolve(failure(validationFailed("一次最多应用 30 条调整"))), () => "unused");
    expect(ops.notices.map((n) => [n.text, n.tone, n.details])).toEqual([
      ["已完成 a", "good", ["a 的提示"]],
      ["已完成 b", "good", ["b 的提示"]],
      ["一次最多应用 30 条调整", "bad", []],
    ]);

    expect(await ops.undo()).toBe(true);
    expect(undone).toEqual(["b"]);
    ops.notices.find((n) => n.text === "已完成 a")!.undo!();
    await Promise.resolve();
    await Promise.resolve();
    expect(undone).toEqual(["b", "a"]);
    expect(ops.canUndo(a.noticeId)).toBe(false);
    expect(await ops.undo()).toBe(false);
  });

  it("a failed undo says why", async () => {
    const ops = new Operations();
    await ops.run(() => Promise.resolve(success(1, [], async () => failure(validationFailed("计划已在其他地方更新")))), () => "好了");
    expect(await ops.undo()).toBe(false);
    expect(ops.notices.at(-1)).toMatchObject({ text: "计划已在其他地方更新", tone: "bad" });
  });
});
