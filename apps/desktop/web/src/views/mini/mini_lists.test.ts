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
});
