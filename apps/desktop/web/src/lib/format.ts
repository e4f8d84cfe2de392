// Sizes, speeds, durations and percentages as every view writes them.

const UNITS = ["Б", "КБ", "МБ", "ГБ", "ТБ"];

// Rounds half up on the value's exact decimal expansion (toFixed would round
// the binary value, so 1.005 could become "1.00").
function fixed_half_up(value: number, digits: number): string {
  const scale = 10 ** digits;
  const scaled = value * scale;
  let whole = Math.floor(scaled);
  // The exact remainder decides the tie; a tiny epsilon would move real ties.
  if (scaled - whole >= 0.5) whole += 1;
  const text = String(whole).padStart(digits + 1, "0");
  if (digits === 0) return text;
  return `${text.slice(0, -digits)}.${text.slice(-digits)}`;
}

export function format_size(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "-";
  let value = bytes;
  let step = 0;
  while (value >= 1024 && step < UNITS.length - 1) {
    value /= 1024;
    step += 1;
  }
  if (step === 0) return `${String(value)} ${UNITS[0]}`;
  return `${fixed_half_up(value, step <= 2 ? 1 : 2)} ${UNITS[step]}`;
}

export function format_speed(bytes_per_second: number | null | undefined): string | null {
  if (bytes_per_second === null || bytes_per_second === undefined) return null;
  if (!Number.isFinite(bytes_per_second) || bytes_per_second <= 0) return null;
  return `${format_size(Math.floor(bytes_per_second + 0.5))}/с`;
}

export function format_duration(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null;
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = whole % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  if (hours > 0) return `${hours}:${two(minutes)}:${two(secs)}`;
  return `${minutes}:${two(secs)}`;
}

// The whole percent of a fraction, rounded down and clamped to 0-100; the
// small bias keeps products such as 0.29 × 100 = 28.999… at 29. Every
// percentage the page writes out goes through here.
export function whole_percent(fraction: number): number {
  if (!Number.isFinite(fraction)) return 0;
  return Math.min(100, Math.max(0, Math.floor(fraction * 100 + 1e-9)));
}
