import { useEffect, useRef, useState } from "react";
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
// accessible value.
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
  const [shown, set_shown] = useState(value);
  const current = useRef(value);

  useEffect(() => {
    const jump = () => {
      current.current = value;
      set_shown(value);
    };
    if (current.current === value) return;
    if (prefers_reduced_motion() || typeof requestAnimationFrame !== "function" || duration <= 0) {
      jump();
      return;
    }
    const from = current.current;
    const start = performance.now();
    let frame = 0;
    const step = (now: number) => {
      const elapsed = now - start;
      const next = glide_value(from, value, elapsed, duration);
      current.current = next;
      set_shown(next);
      if (elapsed < duration) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value, duration]);

  return (
    <span
      aria-hidden="true"
      data-value={number_text(shown, suffix)}
      className={override_classes("tabular-nums before:content-[attr(data-value)]", className)}
    />
  );
}
