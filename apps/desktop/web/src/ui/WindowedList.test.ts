import { describe, expect, it } from "vitest";
import { RowGeometry, assign_slots, page_key_offset, row_offsets, rows_in_band } from "./WindowedList";

describe("page keys", () => {
  // A view 700 px high over 10,000 px of content: a page is 660 px (all of
  // the view but 40 px, more than seven eighths of it).
  it.each<[string, number, number | null]>([
    ["PageDown", 0, 660],
    ["PageDown", 9000, 9300],
    ["PageUp", 1000, 340],
    ["PageUp", 300, 0],
    ["Home", 5000, 0],
    ["End", 0, 9300],
    ["ArrowDown", 0, null],
    [" ", 0, null],
  ])("%s from %i", (key, top, to) => {
    expect(page_key_offset(key, top, 700, 10_000)).toBe(to);
  });

  it("a small view steps by seven eighths of it; content shorter than the view does not move", () => {
    expect(page_key_offset("PageDown", 0, 200, 10_000)).toBe(175);
    expect(page_key_offset("End", 0, 700, 500)).toBe(0);
    expect(page_key_offset("PageDown", 0, 700, 500)).toBe(0);
  });
});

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

describe("row geometry", () => {
  // Rows 0-5: estimates 50, except row 2 (a taller kind of row, 80); row 4
  // was drawn before at 40.
  const make = (learned?: Map<number, number>) =>
    new RowGeometry(6, (i) => (i === 4 ? 40 : undefined), (i) => (i === 2 ? 80 : 50), learned);

  it("starts from known heights and estimates", () => {
    expect([...make().offsets()]).toEqual([0, 50, 100, 180, 230, 270, 320]);
  });

  it("a drawn row moves the rows after it, and rows of its estimate not yet drawn take its height", () => {
    const g = make();
    expect(g.measure(1, 60)).toBe(true);
    // Rows 0, 3 and 5 are of the same estimate and not drawn; row 4 was.
    expect([...g.offsets()]).toEqual([0, 60, 120, 200, 260, 300, 360]);
    // A row drawn as it was taken changes nothing.
    expect(g.measure(3, 60)).toBe(false);
    expect(g.measure(2, 90)).toBe(true);
    expect([...g.offsets()]).toEqual([0, 60, 120, 210, 270, 310, 370]);
    // A row unlike the first of its kind moves only the rows after it.
    expect(g.measure(0, 75)).toBe(true);
    expect([...g.offsets()]).toEqual([0, 75, 135, 225, 285, 325, 385]);
  });

  it("what was learned of an estimate carries over to the next list", () => {
    const learned = new Map<number, number>();
    make(learned).measure(0, 62);
    expect([...make(learned).offsets()]).toEqual([0, 62, 124, 204, 266, 306, 368]);
  });

  it("20,000 rows: a row drawn deep in the list keeps the tops above it", () => {
    const g = new RowGeometry(20_000, () => undefined, () => 62);
    g.measure(0, 62);
    g.offsets();
    const before = g.offsets().slice(0, 12_346);
    g.measure(12_345, 70);
    const after = g.offsets();
    expect(after.slice(0, 12_346)).toEqual(before);
    expect(after[20_000]).toBe(62 * 20_000 + 8);
  });
});

describe("row slots", () => {
  const slots = (entries: [string, number][]) => new Map(entries);
  it.each<[string, Map<string, number>, string[], [string, number][]]>([
    ["a first drawing numbers the rows", slots([]), ["a", "b", "c"], [["a", 0], ["b", 1], ["c", 2]]],
    [
      "scrolled down: rows still drawn keep their slots, the new row takes the one that left",
      slots([["a", 0], ["b", 1], ["c", 2]]),
      ["b", "c", "d"],
      [["b", 1], ["c", 2], ["d", 0]],
    ],
    [
      "scrolled up two rows",
      slots([["b", 1], ["c", 2], ["d", 0]]),
      ["x", "y", "b"],
      [["x", 0], ["y", 2], ["b", 1]],
    ],
    [
      "more rows than before: the freed slots first, then unused numbers",
      slots([["a", 3], ["b", 0]]),
      ["b", "c", "d", "e"],
      [["b", 0], ["c", 3], ["d", 1], ["e", 2]],
    ],
    ["an empty list", slots([["a", 0]]), [], []],
  ])("%s", (_name, before, keys, after) => {
    expect(Object.fromEntries(assign_slots(before, keys))).toEqual(Object.fromEntries(after));
  });

  it("a long scroll reuses the same few slots", () => {
    let s = new Map<string, number>();
    const seen = new Set<number>();
    for (let top = 0; top < 1000; top += 3) {
      s = assign_slots(s, Array.from({ length: 30 }, (_, i) => `row ${top + i}`));
      for (const slot of s.values()) seen.add(slot);
    }
    expect(seen.size).toBe(30);
  });
});
