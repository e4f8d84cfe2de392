// Small pure helpers of the main window frame: the address test of the
// mount step and the figures the sidebar shows.

import type { TaskProgress } from "../lib/types";

/** Total speed and mean fraction of the running downloads joined in one text
 *  ("speed|mean", mean empty when none), so a selector returning it changes
 *  only when one of the two figures does. */
export function speed_and_mean(progress: Iterable<TaskProgress>): string {
  let speed = 0;
  let sum = 0;
  let count = 0;
  for (const p of progress) {
    speed += p.speed ?? 0;
    if (p.partsTotal > 0) {
      sum += p.partsDone / p.partsTotal;
      count += 1;
    } else if ((p.bytesTotal ?? 0) > 0) {
      sum += p.bytesDone / (p.bytesTotal as number);
      count += 1;
    }
  }
  return `${speed}|${count > 0 ? sum / count : ""}`;
}

export function split_speed_and_mean(joined: string): { speed: number; mean: number | null } {
  const [speed = "0", mean = ""] = joined.split("|");
  return { speed: Number(speed), mean: mean === "" ? null : Number(mean) };
}

/** True when the address asks for the mini panel ("index.html?view=mini"). */
export function is_mini_address(search: string): boolean {
  return new URLSearchParams(search).get("view") === "mini";
}
