import { describe, expect, it } from "vitest";
import { mini_counts, mini_recent, mini_rows, type MiniTask } from "./mini_lists";

const t = (status: string, over: Partial<MiniTask> = {}): MiniTask & { name: string } => ({
  name: status,
  status,
  priority: 0,
  createdAt: 0,
  updatedAt: 0,
  completedAt: null,
  ...over,
});

describe("mini panel lists", () => {
  it("lists active and paused tasks in the order given and counts running and queued", () => {
    const tasks = [t("paused"), t("downloading"), t("queued"), t("completed")];
    expect(mini_rows(tasks).map((x) => x.name)).toEqual(["paused", "downloading"]);
    expect(mini_counts(tasks)).toEqual({ running: 1, queued: 1 });
  });

  it("keeps the three newest completed tasks, dated by completion else update", () => {
    const done = [1, 5, 3, 4, 2].map((n) => t("completed", { completedAt: n * 10, name: `c${n}` } as never));
    done.push(t("completed", { completedAt: null, updatedAt: 45, name: "u" } as never));
    expect(mini_recent(done).map((x) => (x as { name: string }).name)).toEqual(["c5", "u", "c4"]);
  });

  // What a sort of all completed tasks by time, newest first, kept three of
  // (ties in the order given) gives: with ties, fewer than three, and a long
  // history in no order.
  it.each<[string, number[]]>([
    ["ties", [20, 30, 30, 10, 30, 20]],
    ["two", [5, 7]],
    ["none", []],
    ["a long history", Array.from({ length: 500 }, (_, i) => (i * 7919) % 97)],
  ])("the three newest are those of a whole sort (%s)", (_case, times) => {
    const done = times.map((n, i) => t(i % 5 === 4 ? "failed" : "completed", { completedAt: n, name: `t${i}` } as never));
    const time = (x: MiniTask) => x.completedAt ?? x.updatedAt;
    const sorted = done.filter((x) => x.status === "completed").sort((a, b) => time(b) - time(a)).slice(0, 3);
    expect(mini_recent(done)).toEqual(sorted);
  });
});
