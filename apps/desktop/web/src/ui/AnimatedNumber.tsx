import { useEffect, useRef } from "react";
import { override_classes } from "./classes";
import { prefers_reduced_motion } from "./motion";

export function ease_out_cubic(p: number): number {
  return 1 - (1 - p) ** 3;
}

// The value shown `elapsed` ms into a glide from `from` to `to`.
export function glide_value(from: number, to: number, elapsed: number, duration: number): number {
  const p = duration > 0 ? Math.min(1, Math.max(0, elapsed / duration)) : 1;
  return from + (to - from) * ease_out_cubic(p);
}

/** When, in ms into a glide from `from` to `to`, the whole number shown
 *  `elapsed` ms into it next changes: the end of the glide when nothing
 *  changes before it. A glide downwards is followed frame by frame. */
export function next_change_ms(from: number, to: number, elapsed: number, duration: number): number {
  if (to <= from || duration <= 0) return elapsed;
  const next = Math.floor(glide_value(from, to, elapsed, duration)) + 1;
  if (next >= to) return duration;
  // The inverse of the ease-out: 1 - (1 - p)^3 = share of the way.
  return (1 - Math.cbrt(1 - (next - from) / (to - from))) * duration;
}

// About one display frame, in ms.
const FRAME_MS = 16;

export function number_text(shown: number, suffix: string): string {
  return `${Math.floor(shown)}${suffix}`;
}

// A number that glides to each new value. The text is drawn from an
// attribute so it cannot be selected; the widget around it carries the
// accessible value. The glide writes that attribute itself, frame by frame,
// so it costs no rendering of the component.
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
  const show = (shown: number) => {
    current.current = shown;
    // Most frames of a glide show the same whole number: only a new text is
    // written, so those frames draw nothing.
    const text = number_text(shown, suffix);
    if (node.current && node.current.getAttribute("data-value") !== text) node.current.setAttribute("data-value", text);
  };

  useEffect(() => {
    if (current.current === value) return;
    if (prefers_reduced_motion() || typeof requestAnimationFrame !== "function" || duration <= 0) {
      show(value);
      return;
    }
    const from = current.current;
    const start = performance.now();
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The number is drawn on animation frames, but only frames that can
    // show another whole number are asked for: a glide by one shows the
    // old number for all but its last frame, and a frame per display
    // refresh that draws nothing still costs the window its timing work.
    const step = (now: number) => {
      const elapsed = now - start;
      show(glide_value(from, value, elapsed, duration));
      if (elapsed >= duration) return;
      const wait = next_change_ms(from, value, elapsed, duration) - elapsed - FRAME_MS;
      if (wait > FRAME_MS) timer = setTimeout(() => (frame = requestAnimationFrame(step)), wait);
      else frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [value, duration, suffix]);

  return (
    <span
      ref={node}
      aria-hidden="true"
      data-value={number_text(current.current, suffix)}
      className={override_classes("tabular-nums before:content-[attr(data-value)]", className)}
    />
  );
}
