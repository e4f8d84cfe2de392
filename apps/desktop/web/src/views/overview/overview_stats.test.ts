import { describe, expect, it } from "vitest";
import { latest_completed, month_start, overview_stats, type StatsTask } from "./overview_stats";

const now = new Date(2025, 2, 15, 12, 0).getTime(); // 15 March 2025, local time
const task = (status: string, over: Partial<StatsTask> = {}): StatsTask => ({
  status,
  bytesDone: 0,
  bytesTotal: null,
  completedAt: null,
  ...over,
});

describe("overview_stats", () => {
  it("counts active, queued and completed tasks and sums the speeds", () => {
    const s = overview_stats(
      [task("downloading"), task("processing"), task("queued"), task("paused"), task("failed"), task("canceled")],
      [{ speed: 1000 }, { speed: null }, {}, { speed: 24 }],
      now,
    );
    expect(s).toEqual({ speed: 1024, active: 2, queued: 1, monthBytes: 0, historyCount: 0 });
  });

  it("adds to the month only files completed since local midnight of the 1st", () => {
    const start = new Date(2025, 2, 1).getTime();
    expect(month_start(now)).toBe(start);
    const s = overview_stats(
      [
        task("completed", { completedAt: start, bytesTotal: 100, bytesDone: 7 }),
        task("completed", { completedAt: start + 5, bytesDone: 50 }), // no total: the bytes done count
        task("completed", { completedAt: start - 1, bytesTotal: 1000 }), // last month
        task("completed", { bytesTotal: 9999 }), // no completion time: counted, not in the month
      ],
      [],
      now,
    );
    expect(s.monthBytes).toBe(150);
    expect(s.historyCount).toBe(4);
  });
});

describe("latest_completed", () => {
  // The plain definition: every completed task sorted latest first (a stable
  // sort keeps equal times in list order), then the first `count`.
  const by_sorting = (list: (StatsTask & { id: number })[], count: number) =>
    list
      .filter((t) => t.status === "completed")
      .sort((a, b) => (b.completedAt ?? 0) - (a.completedAt ?? 0))
      .slice(0, count);

  it.each<[string, (StatsTask & { id: number })[], number]>([
    ["none completed", [{ ...task("failed"), id: 1 }, { ...task("queued"), id: 2 }], 5],
    [
      "fewer than asked, ties and missing times",
      [
        { ...task("completed", { completedAt: 5 }), id: 1 },
        { ...task("completed"), id: 2 },
        { ...task("completed", { completedAt: 5 }), id: 3 },
        { ...task("failed", { completedAt: 9 }), id: 4 },
        { ...task("completed", { completedAt: 0 }), id: 5 },
      ],
      5,
    ],
    [
      "a long list with many equal times",
      Array.from({ length: 400 }, (_, i) => ({
        ...task(i % 7 === 0 ? "failed" : "completed", { completedAt: i % 5 === 0 ? null : (i * 7919) % 13 }),
        id: i,
      })),
      5,
    ],
    ["nothing asked", [{ ...task("completed", { completedAt: 1 }), id: 1 }], 0],
  ])("gives what sorting gives: %s", (_, list, count) => {
    expect(latest_completed(list, count).map((t) => t.id)).toEqual(by_sorting(list, count).map((t) => t.id));
  });
});
