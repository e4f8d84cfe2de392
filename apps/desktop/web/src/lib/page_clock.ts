// The page clock: one timer for everything on the page that changes at a
// moment, stepped at PAGE_STEP_MS. The theme's held-step animations (stepped
// in ui/motion.ts), a graph's samples and glides, a counting number and a
// progress report applied by the task store all change on its steps, so that
// the window draws them in the same frames instead of one frame each.
//
// The rule: what moves with the downloads or the theme (the held-step
// animations, a graph's samples and glides, a counting number, the progress
// reports and removals the task store takes in, a clearing's figures)
// changes at this clock's steps (at_next_page_step, or at_page_step for a
// moment of a stepped animation), from its one timer, never from a timer of
// its own.

import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";

/** The page clock's step, in ms: the theme's held-step animations change at
 *  its multiples (a glint's 12 moments in 1.6 s, a ping's 9 in 1 s), and
 *  what else moves on the page (a graph's dot, a counting number, the
 *  figures of a progress report) waits for the next one, so that all of it
 *  is drawn in the frames the glints draw anyway. */
export const PAGE_STEP_MS = 100;

/** The page clock's first step after `now` (never `now` itself). */
export function next_page_step(now: number = performance.now()): number {
  return (Math.floor(now / PAGE_STEP_MS + 1e-6) + 1) * PAGE_STEP_MS;
}

/*
 * One timer runs the page clock: all that is due at a step (the glints'
 * and pings' writes, a progress report applied, the totals that follow it,
 * the graphs' samples and glides) runs in the one task. Timers of their own,
 * each set for the same step, would run in tasks a millisecond or two
 * apart, and a display refresh between two of them would cost the window a
 * frame for each.
 */
type Due = { at: number; run: () => void };
const due = new Set<Due>();
let clock: ReturnType<typeof setTimeout> | null = null;
let clock_at = Infinity;

function arm(now: number): void {
  let first = Infinity;
  for (const item of due) first = Math.min(first, item.at);
  if (clock !== null && first === clock_at) return;
  if (clock !== null) clearTimeout(clock);
  clock = null;
  clock_at = first;
  if (first !== Infinity) clock = setTimeout(tick, delay_until(first, now));
}

function tick(): void {
  clock = null;
  clock_at = Infinity;
  const now = performance.now();
  const ready = [...due].filter((item) => item.at <= now).sort((a, b) => a.at - b.at);
  for (const item of ready) due.delete(item);
  for (const item of ready) {
    try {
      item.run();
    } catch (error) {
      // The others due at the step still run; the error is reported as
      // one thrown from a timer of its own would be.
      queueMicrotask(() => {
        throw error;
      });
    }
  }
  arm(performance.now());
}

/** Runs `run` at the page clock's time `at` (a step, or a moment of a
 *  stepped animation), in the one task that runs all else due then;
 *  returns the function that calls it off. */
export function at_page_step(at: number, run: () => void): () => void {
  const item = { at, run };
  due.add(item);
  const now = performance.now();
  // A timer long overdue was lost (a page's timers replaced under test).
  if (clock === null || at < clock_at || now > clock_at + 10 * PAGE_STEP_MS) {
    if (clock !== null) clearTimeout(clock);
    clock = null;
    arm(now);
  }
  return () => {
    // The timer goes with the last thing due at its time.
    if (due.delete(item) && item.at === clock_at) arm(performance.now());
  };
}

/** Runs `run` at the page clock's next step; returns the function that
 *  calls it off. */
export function at_next_page_step(run: () => void): () => void {
  return at_page_step(next_page_step(), run);
}

/** `value` as it was `steps` page clock steps ago: a new value is given back
 *  at the `steps`-th step after it came (a newer value before then is given
 *  back at the same step). Figures that repeat what the rows of a view show
 *  (a total speed, an overall share) take a progress report a frame or two
 *  after the rows do. The window paints a frame of more than ten separate
 *  changed rectangles as one rectangle around them all: with the rows, the
 *  sidebar's footer and a view's totals changed in one frame, that is most
 *  of the window, twice a second.
 *
 *  The new value is rendered within the step's own timer, beside the
 *  glints' and graphs' writes of that step. Left to React's scheduler, it
 *  would be rendered in a task of its own a few milliseconds later, and a
 *  display refresh between the two would cost the window one more frame. */
export function use_after_page_step<T>(value: T, steps = 1): T {
  const [shown, set_shown] = useState(value);
  // The step at which the value waiting to be shown is shown.
  const due_at = useRef<number | null>(null);
  useEffect(() => {
    if (Object.is(shown, value)) {
      due_at.current = null;
      return;
    }
    due_at.current ??= next_page_step() + (steps - 1) * PAGE_STEP_MS;
    return at_page_step(due_at.current, () => flushSync(() => set_shown(() => value)));
  }, [value, shown, steps]);
  return shown;
}

/** The timer delay that runs a little after the page's clock reaches `at`:
 *  timers are taken in whole milliseconds, and one that runs a fraction
 *  early would find the step not yet begun. */
export function delay_until(at: number, now: number = performance.now()): number {
  return Math.ceil(at - now) + 1;
}
