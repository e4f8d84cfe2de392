// Value types shared by the UI kit and the stores.

export type BadgeTone = "neutral" | "accent" | "ok" | "warn" | "err";

// `download` and `process` are active: only they glint, pulse and wave.
export type ProgressTone = "download" | "process" | "paused" | "done" | "error";

export function is_active_tone(tone: ProgressTone): boolean {
  return tone === "download" || tone === "process";
}
