import { describe, expect, it } from "vitest";
import type { Task } from "../../lib/types";
import { group_tasks } from "./groups";

let seq = 0;
const task = (over: Partial<Task>): Task =>
  ({
    id: `t${++seq}`,
    sourceUrl: "https://e.example/v.mp4",
    pageUrl: null,
    provider: "http",
    title: null,
    plan: null,
    status: "queued",
    outputPath: "",
    bytesDone: 0,
    bytesTotal: null,
    error: null,
    priority: 0,
    createdAt: seq,
    updatedAt: seq,
    completedAt: null,
    ...over,
  }) as Task;

describe("group_tasks", () => {
  it("puts canceled tasks with the failed ones and processing with the active", () => {
    const g = group_tasks([task({ status: "canceled" }), task({ status: "failed" }), task({ status: "processing" })]);
    expect(g.failed.map((t) => t.status)).toEqual(["canceled", "failed"]);
    expect(g.active).toHaveLength(1);
    expect(g.queued).toEqual([]);
  });

  it("lists the queue by priority then age, and completed files newest first", () => {
    const old = task({ status: "queued", priority: 1, createdAt: 1 });
    const young = task({ status: "queued", priority: 1, createdAt: 5 });
    const high = task({ status: "queued", priority: 3, createdAt: 9 });
    const done1 = task({ status: "completed", completedAt: 100 });
    const done2 = task({ status: "completed", completedAt: 200 });
    const g = group_tasks([young, done1, old, high, done2]);
    expect(g.queued).toEqual([high, old, young]);
    expect(g.completed).toEqual([done2, done1]);
  });
});
