// Path geometry of the speed graph.

export type Point = readonly [number, number];

const f2 = (n: number) => n.toFixed(2);

/** A Catmull-Rom curve through all points, drawn as cubic Bézier segments. */
export function smooth_path(points: readonly Point[]): string {
  if (points.length < 2) return "";
  const at = (k: number): Point => points[Math.min(points.length - 1, Math.max(0, k))] as Point;
  const first = at(0);
  let d = `M${f2(first[0])},${f2(first[1])}`;
  for (let i = 0; i < points.length - 1; i++) {
    const p0 = at(i - 1);
    const p1 = at(i);
    const p2 = at(i + 1);
    const p3 = at(i + 2);
    const c1x = p1[0] + (p2[0] - p0[0]) / 6;
    const c1y = p1[1] + (p2[1] - p0[1]) / 6;
    const c2x = p2[0] - (p3[0] - p1[0]) / 6;
    const c2y = p2[1] - (p3[1] - p1[1]) / 6;
    d += ` C${f2(c1x)},${f2(c1y)} ${f2(c2x)},${f2(c2y)} ${f2(p2[0])},${f2(p2[1])}`;
  }
  return d;
}

/** The straight-segment path of the plain graph. */
export function line_path(points: readonly Point[]): string {
  return points.map((p, i) => `${i === 0 ? "M" : "L"}${f2(p[0])} ${f2(p[1])}`).join(" ");
}

export interface SparkGeometry {
  h: number;
  pad: number;
  top: number;
  points: Point[];
  idle: boolean;
}

/** Places 60 samples (oldest first) in a 100 × h drawing space. */
export function spark_geometry(samples: readonly number[], smooth: boolean): SparkGeometry {
  const h = smooth ? 60 : 32;
  const pad = smooth ? 4 : 2;
  const top = Math.max(1, ...samples) * (smooth ? 1.15 : 1);
  const last = Math.max(1, samples.length - 1);
  const points = samples.map((s, i) => [(i / last) * 100, h - pad - (s / top) * (h - 2 * pad)] as const);
  return { h, pad, top, points, idle: samples.every((s) => s === 0) };
}
