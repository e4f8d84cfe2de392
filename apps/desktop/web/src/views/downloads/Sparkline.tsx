// A small graph of the last minute of speed, one sample a second.

import { useEffect, useId, useRef, useState } from "react";
import { join_classes } from "../../ui";
import { line_path, smooth_path, spark_geometry } from "./smooth_path";

export const SPARK_SAMPLES = 60;
export const SPARK_TICK_MS = 1000;

interface SparklineProps {
  speed: number;
  smooth?: boolean;
  className?: string;
}

export function Sparkline({ speed, smooth = false, className }: SparklineProps) {
  const [samples, setSamples] = useState<number[]>(() => Array(SPARK_SAMPLES).fill(0));
  // The timer takes whatever speed was given last; updates between ticks add no samples.
  const latest = useRef(speed);
  latest.current = speed;
  const gradient = useId();

  useEffect(() => {
    const timer = window.setInterval(() => {
      setSamples((prev) => [...prev.slice(1), Math.max(0, latest.current || 0)]);
    }, SPARK_TICK_MS);
    return () => window.clearInterval(timer);
  }, []);

  const g = spark_geometry(samples, smooth);
  const line = smooth ? smooth_path(g.points) : line_path(g.points);
  const area = `${line} L100 ${g.h} L0 ${g.h} Z`;
  const newest = g.points[g.points.length - 1];
  const pathStyle = smooth ? { transition: "d 0.95s linear" } : undefined;
  const stroke = g.idle ? "rgb(255 255 255 / 0.12)" : smooth ? "var(--color-accent)" : "var(--color-accent-light)";

  return (
    <div aria-hidden className={join_classes("relative", className)}>
      <svg
        viewBox={`0 0 100 ${g.h}`}
        preserveAspectRatio="none"
        className="absolute inset-0 size-full overflow-visible"
      >
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor="var(--color-accent)" stopOpacity={smooth ? 0.32 : 0.35} />
            <stop offset="100%" stopColor="var(--color-accent)" stopOpacity={0} />
          </linearGradient>
        </defs>
        {smooth &&
          [0.33, 0.66].map((f) => (
            <line
              key={f}
              x1="0"
              x2="100"
              y1={g.h * f}
              y2={g.h * f}
              stroke="rgb(255 255 255 / 0.05)"
              strokeDasharray="2 3"
              vectorEffect="non-scaling-stroke"
            />
          ))}
        {!g.idle && <path d={area} fill={`url(#${gradient})`} style={pathStyle} />}
        <path
          d={line}
          fill="none"
          stroke={stroke}
          strokeWidth={smooth ? 2 : 1.5}
          strokeLinejoin="round"
          strokeLinecap="round"
          vectorEffect="non-scaling-stroke"
          style={pathStyle}
        />
      </svg>
      {smooth && !g.idle && newest && (
        <span
          className="absolute right-1 size-2 translate-x-1/2 -translate-y-1/2 rounded-full bg-accent ring-4 ring-[#0a84ff40]"
          style={{ top: `${(newest[1] / g.h) * 100}%`, transition: "top 950ms linear" }}
        >
          <span className="absolute inset-0 animate-ping rounded-full bg-accent/60" />
        </span>
      )}
    </div>
  );
}
