// The speed-limit field's reading of what the user typed.

export const SPEED_LIMIT_MAX = 10_000_000;

/** An integer limit in KiB/s from 1 to 10,000,000, or null for text that is
 *  no usable number. Fractions are cut down; values above the maximum are
 *  clamped to it. */
export function parse_speed_limit(text: string): number | null {
  const t = text.trim();
  if (t === "") return null;
  // Number() takes decimal text with a fraction or an exponent; it also takes
  // "0x10" and "Infinity", which the finite check or the hex test below refuse.
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return null;
  const n = Math.floor(Number(t));
  if (!Number.isFinite(n) || n < 1) return null;
  return Math.min(n, SPEED_LIMIT_MAX);
}

export const MAX_CONCURRENT_OPTIONS = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"];
const CONNECTION_OPTIONS = ["1", "2", "4", "6", "8", "12", "16", "24", "32"];

/** The connection counts offered, with a stored value outside the list kept
 *  as one more option at the end so it shows unchanged. */
export function connection_options(current: number): string[] {
  const c = String(current);
  return CONNECTION_OPTIONS.includes(c) ? CONNECTION_OPTIONS : [...CONNECTION_OPTIONS, c];
}
