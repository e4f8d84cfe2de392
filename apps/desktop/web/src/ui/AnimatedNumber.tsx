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
    const step = (now: number) => {
      const elapsed = now - start;
      show(glide_value(from, value, elapsed, duration));
      if (elapsed < duration) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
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
