import { describe, expect, it } from "vitest";
import { format_duration, format_size, format_speed, whole_percent } from "./format";

describe("format_size", () => {
  it.each([
    [undefined, "-"],
    [null, "-"],
    [-1, "-"],
    [Number.NaN, "-"],
    [Number.POSITIVE_INFINITY, "-"],
    [0, "0 Б"],
    [1.5, "1.5 Б"],
    [1023, "1023 Б"],
    [1024, "1.0 КБ"],
    [1280, "1.3 КБ"],
    [1_048_575, "1024.0 КБ"],
    [1_048_576, "1.0 МБ"],
    [1_073_741_824, "1.00 ГБ"],
    [1_099_511_627_776, "1.00 ТБ"],
    [1024 * 1_099_511_627_776, "1024.00 ТБ"],
    [1.125 * 1_073_741_824, "1.13 ГБ"],
  ])("%s → %s", (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});

describe("format_speed", () => {
  it.each([
    [0, null],
    [-5, null],
    [undefined, null],
    [Number.NaN, null],
    [0.4, "0 Б/с"],
    [1536, "1.5 КБ/с"],
    [1023.6, "1.0 КБ/с"],
  ])("%s → %s", (rate, text) => {
    expect(format_speed(rate)).toBe(text);
  });
});

describe("format_duration", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [90_000, "25:00:00"],
    [-1, null],
    [null, null],
    [Number.POSITIVE_INFINITY, null],
  ])("%s → %s", (secs, text) => {
    expect(format_duration(secs)).toBe(text);
  });
});

describe("whole_percent", () => {
  it.each([
    [0, 0],
    [29 / 100, 29],
    [0.29, 29],
    [0.57, 57],
    [0.1 + 0.2, 30],
    [0.456, 45],
    [0.999, 99],
    [0.99999, 99],
    [1, 100],
    [1.7, 100],
    [-0.2, 0],
    [Number.NaN, 0],
  ])("%s → %s", (fraction, percent) => {
    expect(whole_percent(fraction)).toBe(percent);
  });
});
