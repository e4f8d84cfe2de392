import { describe, expect, it } from "vitest";
import { make_progress } from "../lib/test_support";
import type { TaskProgress } from "../lib/types";
import { is_mini_address, speed_and_mean, split_speed_and_mean } from "./frame_values";

const record = (over: Partial<TaskProgress>): TaskProgress => make_progress("t", over);

describe("is_mini_address", () => {
  it.each([
    ["?view=mini", true],
    ["?x=1&view=mini", true],
    ["", false],
    ["?view=main", false],
    ["?view=MINI", false],
  ])("%j gives %s", (search, mini) => {
    expect(is_mini_address(search)).toBe(mini);
  });
});

describe("speed_and_mean", () => {
  it("sums speeds and averages parts first, then bytes, skipping records with neither", () => {
    const joined = speed_and_mean([
      record({ speed: 1000, partsDone: 1, partsTotal: 4, bytesDone: 90, bytesTotal: 100 }), // parts win: 0.25
      record({ speed: 500, bytesDone: 75, bytesTotal: 100 }), // 0.75
      record({ speed: null, bytesDone: 10 }), // no total, no parts: not counted
    ]);
    expect(split_speed_and_mean(joined)).toEqual({ speed: 1500, mean: 0.5 });
  });

  it("has no mean when no record qualifies", () => {
    expect(split_speed_and_mean(speed_and_mean([record({ speed: 7 })]))).toEqual({ speed: 7, mean: null });
    expect(split_speed_and_mean(speed_and_mean([]))).toEqual({ speed: 0, mean: null });
  });
});
