import { describe, expect, it } from "vitest";
import { row_offsets, rows_in_band } from "./WindowedList";

describe("windowed list geometry", () => {
  it("offsets are the rows' tops and the whole height", () => {
    expect([...row_offsets([10, 20, 30])]).toEqual([0, 10, 30, 60]);
    expect([...row_offsets([])]).toEqual([0]);
  });

  const ten = row_offsets(Array(10).fill(50)); // rows of 50 px, 500 px in all
  it.each<[string, Float64Array, number, number, [number, number]]>([
    ["the band at the top", ten, 0, 120, [0, 3]],
    ["a band starting inside a row keeps that row", ten, 149, 151, [2, 4]],
    ["a band ending on a row's top leaves that row out", ten, 100, 200, [2, 4]],
    ["a band past the end", ten, 600, 900, [10, 10]],
    ["a band reaching above the list", ten, -300, 60, [0, 2]],
    ["the whole list", ten, -1, 1e9, [0, 10]],
    ["an empty list", row_offsets([]), 0, 500, [0, 0]],
    ["rows of other heights", row_offsets([100, 10, 10, 10, 100]), 105, 125, [1, 4]],
  ])("%s", (_name, offsets, top, bottom, range) => {
    expect(rows_in_band(offsets, top, bottom)).toEqual(range);
  });

  it("20,000 rows: a band of one view gives only the rows that meet it", () => {
    const offsets = row_offsets(Array(20_000).fill(62));
    const [start, end] = rows_in_band(offsets, 62 * 12_345 + 10, 62 * 12_345 + 10 + 700);
    expect(start).toBe(12_345);
    expect(end - start).toBe(12);
  });
});
