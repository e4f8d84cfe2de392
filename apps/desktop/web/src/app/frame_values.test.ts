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
  it("sums speeds and weighs by bytes where totals are known, skipping records with neither", () => {
    const joined = speed_and_mean([
      record({ speed: 1000, partsDone: 1, partsTotal: 4, bytesDone: 90, bytesTotal: 100 }), // bytes: 90 of 100
      record({ speed: 500, bytesDone: 75, bytesTotal: 100 }),
      record({ speed: null, bytesDone: 10 }), // no total, no parts: not counted
    ]);
    expect(split_speed_and_mean(joined)).toEqual({ speed: 1500, mean: 0.825 });
  });

  it.each([
    // A stream of 78 parts whose small audio parts finish first: 17 parts,
    // but 78 % of its bytes, beside a small file at 20 %.
    [
      "a large download outweighs a small one",
      [
        { partsDone: 17, partsTotal: 78, bytesDone: 780, bytesTotal: 1000, totalEstimated: true },
        { bytesDone: 2, bytesTotal: 10 },
      ],
      782 / 1010,
    ],
    ["done past the total counts as the total", [{ bytesDone: 120, bytesTotal: 100 }], 1],
    [
      "parts without a total weigh as a download of the mean known size",
      [
        { bytesDone: 300, bytesTotal: 400 },
        { bytesDone: 0, bytesTotal: 200 },
        { partsDone: 1, partsTotal: 2, bytesDone: 50 },
      ],
      (300 + 0.5 * 300) / (600 + 300),
    ],
    [
      "parts alone average",
      [
        { partsDone: 1, partsTotal: 4 },
        { partsDone: 3, partsTotal: 4 },
      ],
      0.5,
    ],
  ] as const)("%s", (_name, records, mean) => {
    const { mean: got } = split_speed_and_mean(speed_and_mean(records.map((r) => record(r))));
    expect(got).toBeCloseTo(mean, 10);
  });

  it("has no mean when no record qualifies", () => {
    expect(split_speed_and_mean(speed_and_mean([record({ speed: 7 })]))).toEqual({ speed: 7, mean: null });
    expect(split_speed_and_mean(speed_and_mean([]))).toEqual({ speed: 0, mean: null });
  });
});
