// Small pure helpers of the main window frame: the address test of the
// mount step and the figures the sidebar shows.

import type { TaskProgress } from "../lib/types";

/** Total speed and overall fraction of the running downloads joined in one
 *  text ("speed|fraction", fraction empty when none), so a selector returning
 *  it changes only when one of the two figures does. The fraction weighs each
 *  download by its bytes where its total is known: a large download at 80 %
 *  and a small one at 20 % are nearly 80 % done, not 50 %. A download whose
 *  total is unknown but whose parts are counted weighs as much as the known
 *  ones on average (or all alike when none is known). */
export function speed_and_mean(progress: Iterable<TaskProgress>): string {
  let speed = 0;
  let done = 0;
  let total = 0;
  let sized = 0;
  let unsized_done = 0;
  let unsized = 0;
  for (const p of progress) {
    speed += p.speed ?? 0;
    const size = p.bytesTotal ?? 0;
    if (size > 0) {
      done += Math.min(p.bytesDone, size);
      total += size;
      sized += 1;
    } else if (p.partsTotal > 0) {
      unsized_done += Math.min(1, p.partsDone / p.partsTotal);
      unsized += 1;
    }
  }
  if (sized + unsized === 0) return `${speed}|`;
  const each = sized > 0 ? total / sized : 1;
  return `${speed}|${(done + unsized_done * each) / (total + unsized * each)}`;
}

export function split_speed_and_mean(joined: string): { speed: number; mean: number | null } {
  const [speed = "0", mean = ""] = joined.split("|");
  return { speed: Number(speed), mean: mean === "" ? null : Number(mean) };
}

/** True when the address asks for the mini panel ("index.html?view=mini"). */
export function is_mini_address(search: string): boolean {
  return new URLSearchParams(search).get("view") === "mini";
}
