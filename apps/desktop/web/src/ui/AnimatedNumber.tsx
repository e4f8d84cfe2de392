import { useLayoutEffect, useRef } from "react";
import { override_classes } from "./classes";
import { PAGE_STEP_MS, at_page_step, next_page_step } from "../lib/page_clock";
import { prefers_reduced_motion } from "./motion";

export function ease_out_cubic(p: number): number {
  return 1 - (1 - p) ** 3;
}

// The value shown `elapsed` ms into a glide from `from` to `to`.
export function glide_value(from: number, to: number, elapsed: number, duration: number): number {
  const p = duration > 0 ? Math.min(1, Math.max(0, elapsed / duration)) : 1;
  return from + (to - from) * ease_out_cubic(p);
}

/** The whole number a glide from `from` to `to` shows at the value `v`:
 *  rounded toward the target, so that the glide never holds a number that
 *  the figure it follows (which jumps to the target's whole number at once)
 *  has already left, and ends on that whole number. */
export function glide_whole(from: number, to: number, v: number): number {
  const end = Math.floor(to);
  if (to > from) return Math.min(end, Math.max(Math.floor(from) + 1, Math.ceil(v)));
  if (to < from) return Math.max(end, Math.min(Math.ceil(from) - 1, Math.floor(v)));
  return end;
}

/** When, in ms into a glide from `from` to `to`, the whole number shown
 *  `elapsed` ms into it next changes: the end of the glide when nothing
 *  changes before it. A glide downwards is followed frame by frame. */
export function next_change_ms(from: number, to: number, elapsed: number, duration: number): number {
  if (to <= from || duration <= 0) return elapsed;
  // The number shown goes up once the glide passes it.
  const shown = glide_whole(from, to, glide_value(from, to, elapsed, duration));
  if (shown >= Math.floor(to)) return duration;
  // The inverse of the ease-out: 1 - (1 - p)^3 = share of the way.
  return (1 - Math.cbrt(1 - (shown - from) / (to - from))) * duration;
}

export function number_text(shown: number, suffix: string): string {
  return `${Math.floor(shown)}${suffix}`;
}

// The page clock's first step at or after `at` that is later than `now`.
function step_at_or_after(at: number, now: number): number {
  return Math.max(next_page_step(now), Math.ceil(at / PAGE_STEP_MS - 1e-6) * PAGE_STEP_MS);
}

// A number that glides to each new value. The text is drawn from an
// attribute so it cannot be selected; the widget around it carries the
// accessible value. The glide writes that attribute itself, so it costs no
// rendering of the component, on the page clock's steps (see motion.ts):
// the numbers between are drawn in the frames the glints and graphs draw
// anyway, each at the first step after the glide reaches it. Its first step
// is written before the new value is painted, so that the number moves in
// the same frame as the figures beside it.
export function AnimatedNumber({
  value,
  suffix = "",
  duration = 700,
  className,
}: {
  value: number;
  suffix?: string;
  duration?: number;
  className?: string;
}) {
  const node = useRef<HTMLSpanElement>(null);
  const current = useRef(value);
  // The text last written, which a render in the middle of a glide keeps.
  const shown = useRef(number_text(value, suffix));
  const write = (whole: number) => {
    // Most frames of a glide show the same whole number: only a new text is
    // written, so those frames draw nothing.
    shown.current = number_text(whole, suffix);
    if (node.current && node.current.getAttribute("data-value") !== shown.current)
      node.current.setAttribute("data-value", shown.current);
  };

  useLayoutEffect(() => {
    if (current.current === value) return;
    const from = current.current;
    const end = glide_whole(from, value, value);
    // Nothing to count through: the new whole number at once.
    const jump =
      prefers_reduced_motion() ||
      typeof requestAnimationFrame !== "function" ||
      duration <= 0 ||
      glide_whole(from, value, from) === end;
    current.current = jump ? value : from;
    write(glide_whole(from, value, from));
    if (jump) return;
    const start = performance.now();
    let cancel: (() => void) | undefined;
    // Only the steps at which another whole number is due are asked for.
    const step = () => {
      const now = performance.now();
      const elapsed = now - start;
      const v = glide_value(from, value, elapsed, duration);
      const whole = glide_whole(from, value, v);
      current.current = whole === end ? value : v;
      write(whole);
      if (whole === end) return;
      const change = start + next_change_ms(from, value, elapsed, duration);
      cancel = at_page_step(step_at_or_after(change, now), step);
    };
    cancel = at_page_step(step_at_or_after(start + next_change_ms(from, value, 0, duration), start), step);
    return () => cancel?.();
  }, [value, duration, suffix]);

  return (
    <span
      ref={node}
      aria-hidden="true"
      data-value={shown.current}
      className={override_classes("tabular-nums before:content-[attr(data-value)]", className)}
    />
  );
}
