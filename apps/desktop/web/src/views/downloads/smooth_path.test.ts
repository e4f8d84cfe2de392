import { describe, expect, it } from "vitest";
import { line_path, smooth_path, spark_geometry } from "./smooth_path";

describe("smooth_path", () => {
  it("is empty below two points", () => {
    expect(smooth_path([])).toBe("");
    expect(smooth_path([[1, 2]])).toBe("");
  });

  it("draws a straight line through collinear points", () => {
    expect(
      smooth_path([
        [0, 0],
        [3, 3],
      ]),
    ).toBe("M0.00,0.00 C0.50,0.50 2.50,2.50 3.00,3.00");
  });

  it("uses the neighbours for the control points of an inner segment", () => {
    const d = smooth_path([
      [0, 0],
      [6, 6],
      [12, 0],
    ]);
    // first segment: P(-1) is held at P(0); second control point uses P(2)
    expect(d).toBe("M0.00,0.00 C1.00,1.00 4.00,6.00 6.00,6.00 C8.00,6.00 11.00,1.00 12.00,0.00");
  });
});

describe("spark_geometry", () => {
  it("puts equal samples of 500 at the top and keeps a scale of 1 below one byte", () => {
    const high = spark_geometry(Array(60).fill(500), false);
    expect(high.points.every((p) => p[1] === 2)).toBe(true);
    const low = spark_geometry(Array(60).fill(0.5), false);
    expect(low.top).toBe(1);
    expect(low.points[0]?.[1]).toBe(16);
  });

  it("is idle while every sample is 0 and lies flat at the bottom", () => {
    const g = spark_geometry(Array(60).fill(0), true);
    expect(g.idle).toBe(true);
    expect(new Set(g.points.map((p) => p[1]))).toEqual(new Set([56]));
    expect(g.points[59]?.[0]).toBe(100);
  });

  it("writes the plain line with M and L", () => {
    expect(
      line_path([
        [0, 1],
        [50, 2.5],
      ]),
    ).toBe("M0.00 1.00 L50.00 2.50");
  });
});
