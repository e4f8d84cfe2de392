import { describe, expect, it } from "vitest";
import { format_date_time, history_filter, type HistoryFilter, type HistoryTask } from "./history_filter";

const now = 1_750_000_000_000;
const all: HistoryFilter = { query: "", provider: "all", period: "all", status: "all" };
let seq = 0;
const task = (over: Partial<HistoryTask>): HistoryTask & { id: number } => ({
  id: seq++,
  status: "completed",
  provider: "http",
  title: null,
  sourceUrl: "https://example.com/v.mp4",
  outputPath: "/home/u/RUROV/v.mp4",
  updatedAt: now,
  completedAt: now,
  ...over,
});

describe("history_filter", () => {
  it("keeps a task exactly one period old and drops one a millisecond older", () => {
    const edge = task({ completedAt: now - 86_400_000 });
    const older = task({ completedAt: now - 86_400_001 });
    expect(history_filter([edge, older], { ...all, period: "today" }, now)).toEqual([edge]);
  });

  it("dates a task without completion time by its update time and orders newest first", () => {
    const a = task({ status: "canceled", completedAt: null, updatedAt: now - 10 });
    const b = task({ completedAt: now - 20 });
    const c = task({ completedAt: now - 5 });
    const d = task({ completedAt: now - 20 }); // same time as b: stays after it
    expect(history_filter([b, a, d, c], all, now).map((t) => t.id)).toEqual([c.id, a.id, b.id, d.id]);
  });

  it("matches a trimmed, case-folded query across title, link and path", () => {
    const t = task({ title: "Лекция по физике", sourceUrl: "https://site.ru/x", outputPath: "/tmp/a.mp4" });
    const find = (query: string) => history_filter([t], { ...all, query }, now).length;
    expect(find("  ЛЕКЦИЯ ")).toBe(1);
    expect(find("физике https://site")).toBe(1); // joined by single spaces
    expect(find("a.mp4")).toBe(1);
    expect(find("химия")).toBe(0);
  });

  it("filters by result and source and drops unfinished tasks", () => {
    const ok = task({ provider: "ytdlp" });
    const bad = task({ status: "failed", provider: "http" });
    const running = task({ status: "downloading" });
    expect(history_filter([ok, bad, running], all, now)).toHaveLength(2);
    expect(history_filter([ok, bad, running], { ...all, status: "failed" }, now)).toEqual([bad]);
    expect(history_filter([ok, bad, running], { ...all, provider: "ytdlp" }, now)).toEqual([ok]);
  });
});

describe("format_date_time", () => {
  it("writes day, month, year and a 24-hour time with leading zeros", () => {
    expect(format_date_time(new Date(2025, 2, 5, 14, 7).getTime())).toBe("05.03.2025, 14:07");
    expect(format_date_time(new Date(2024, 11, 31, 0, 0).getTime())).toBe("31.12.2024, 00:00");
  });
});
