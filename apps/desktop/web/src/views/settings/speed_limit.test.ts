import { describe, expect, it } from "vitest";
import { connection_options, parse_speed_limit } from "./speed_limit";

describe("parse_speed_limit", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["0", null],
    ["-5", null],
    ["abc", null],
    ["0x10", null],
    ["Infinity", null],
    ["1e400", null],
    ["12.9", 12],
    [" 2048 ", 2048],
    ["1e3", 1000],
    ["20000000", 10_000_000],
  ])("%j gives %j", (text, expected) => {
    expect(parse_speed_limit(text)).toBe(expected);
  });
});

describe("connection_options", () => {
  it("adds a stored value outside the list at the end", () => {
    expect(connection_options(16)).toHaveLength(9);
    expect(connection_options(10).at(-1)).toBe("10");
  });
});
