import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { whole_percent } from "../lib/format";
import { AnimatedNumber, ease_out_cubic } from "./AnimatedNumber";
import { join_classes, override_classes } from "./classes";
import { PAGE_STEP_MS } from "../lib/page_clock";
import { glide_on_page_clock, step_on_page_clock } from "./motion";
import { is_active_tone, type ProgressTone } from "./tones";

// A value is known when it is a finite number; known values are clamped.
export function known_fraction(value: number | null | undefined): number | null {
  if (value === null || value === undefined || !Number.isFinite(value)) return null;
  return Math.min(1, Math.max(0, value));
}

const BAR_FILL: Record<ProgressTone, string> = {
  download: "bg-accent",
  process: "bg-ok",
  paused: "bg-faint",
  done: "bg-ok",
  error: "bg-err",
};

const RING_STROKE: Record<ProgressTone, string> = {
  download: "stroke-accent",
  process: "stroke-ok",
  paused: "stroke-faint",
  done: "stroke-ok",
  error: "stroke-err",
};

const CELL_FILL: Record<ProgressTone, string> = {
  download: "bg-linear-to-b from-accent-light to-accent",
  process: "bg-ok/85",
  paused: "bg-text-3",
  done: "bg-ok",
  error: "bg-err/80",
};

// What every progress display takes.
interface ProgressProps {
  value: number | null | undefined;
  tone?: ProgressTone;
  label?: string;
  className?: string;
}

function known_percent(value: number | null | undefined): number | null {
  const fraction = known_fraction(value);
  return fraction === null ? null : fraction * 100;
}

// The element with the progressbar role; it carries no value attributes
// while the value is unknown. Its value is the whole percent the page's
// figures show (rounded down), so a screen reader reads what is on screen.
function Track({
  label,
  fraction,
  className,
  children,
}: {
  label: string | undefined;
  fraction: number | null;
  className: string;
  children: ReactNode;
}) {
  const values =
    fraction === null ? {} : { "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": whole_percent(fraction) };
  return (
    <div role="progressbar" aria-label={label} {...values} className={className}>
      {children}
    </div>
  );
}

function Indeterminate({ fill }: { fill: string }) {
  return <div className={join_classes("absolute inset-y-0 left-0 w-[40%] animate-indeterminate rounded-[inherit]", fill)} />;
}

// A move of a bar's end shorter than this, in pixels, is drawn at once: a
// glide that short cannot be seen (a large download moves its bar a
// fraction of a pixel on every progress report).
export const MIN_GLIDE_PX = 3;

// A bar's end glides only over a move this long (a resumed download, a new
// estimate); shorter ones are drawn at once, in the frame that draws the
// row's new figures anyway. A stream moves its bar a few pixels with each
// piece, twice a second or more: gliding over those, its bar would never
// rest.
export const BAR_MIN_GLIDE_PX = 24;

// React draws the first `value` of an element that glides; every later
// value is written by `write`: in a glide when `moved_px` says the move is
// at least `glide_px`, at once otherwise. A move shorter than `least_px` is
// not written until the moves since the last one add up to that much.
//
// A glide is written by the page on the page clock's steps (see motion.ts),
// eased out over `glide_ms`, the first step at once: a transition of the
// engine would keep the window drawing frames at the display's rate while
// it runs, where the page's steps are drawn in the frames the glints and
// graphs draw anyway. A short move that comes during a glide is held until
// the glide's last step and drawn at once there: figures that move a
// little with every report would otherwise keep a glide going for as long
// as reports come. Returns the element's ref and the first value.
function useGlideOrJump<E extends HTMLElement | SVGElement>(
  value: number,
  glide_ms: number,
  moved_px: (element: E, from: number, to: number) => number,
  write: (element: E, value: number) => void,
  least_px = 0,
  glide_px = MIN_GLIDE_PX,
) {
  const node = useRef<E>(null);
  const first = useRef(value);
  // The value last taken (drawn, or the end of the glide under way), the
  // value drawn now, and the value held for a glide's end.
  const target = useRef(value);
  const drawn = useRef(value);
  const held = useRef<number | undefined>(undefined);
  const gliding = useRef<(() => void) | undefined>(undefined);
  useLayoutEffect(() => {
    const element = node.current;
    if (!element || target.current === value) return;
    const moved = moved_px(element, target.current, value);
    if (!gliding.current && moved > 0 && moved < least_px) return;
    const put = (to: number) => {
      drawn.current = to;
      write(element, to);
    };
    if (moved < glide_px) {
      if (gliding.current) held.current = value;
      else put(value);
      target.current = value;
      return;
    }
    gliding.current?.();
    held.current = undefined;
    target.current = value;
    const from = drawn.current;
    let ended = false;
    const end = glide_on_page_clock(Math.max(1, Math.round(glide_ms / PAGE_STEP_MS)), (fraction) => {
      if (fraction < 1) return put(from + (value - from) * ease_out_cubic(fraction));
      ended = true;
      gliding.current = undefined;
      put(held.current ?? value);
      held.current = undefined;
    });
    if (!ended) gliding.current = end;
    // Only a new value is drawn: the two functions do the same each render.
  }, [value]);
  useEffect(() => () => gliding.current?.(), []);
  return { node, first: first.current };
}

const BAR_GLIDE_MS = 500;

// A move of a bar's end shorter than this, in pixels, waits until later
// moves add up to it: the fill is drawn on whole pixels, and a large
// download moves it a third of a pixel per report, which the window would
// repaint without a pixel changing.
export const BAR_LEAST_MOVE_PX = 1;

// The fill of a known value. React writes only its first width; later
// widths are written here, after choosing between a glide and a jump.
function BarFill({ percent, className, children }: { percent: number; className: string; children: ReactNode }) {
  const { node, first } = useGlideOrJump<HTMLDivElement>(
    percent,
    BAR_GLIDE_MS,
    (fill, from, to) => (Math.abs(to - from) / 100) * (fill.parentElement?.clientWidth ?? 0),
    (fill, to) => {
      fill.style.width = `${to}%`;
    },
    BAR_LEAST_MOVE_PX,
    BAR_MIN_GLIDE_PX,
  );
  return (
    <div
      ref={node}
      className={join_classes(
        "relative h-full overflow-hidden rounded-[2px]",
        className,
      )}
      style={{ width: `${first}%` }}
    >
      {children}
    </div>
  );
}

// The track is laid out on its own (its size never depends on the fill), so
// a move of the fill repaints the fill alone, not the row or column around.
export function ProgressBar({ value, tone = "download", label, className }: ProgressProps) {
  const percent = known_percent(value);
  return (
    <Track
      label={label}
      fraction={known_fraction(value)}
      className={override_classes("relative h-[3px] overflow-hidden rounded-[2px] bg-white/8 contain-strict", className)}
    >
      {percent === null ? (
        <Indeterminate fill={BAR_FILL[tone]} />
      ) : (
        <BarFill percent={percent} className={BAR_FILL[tone]}>
          {is_active_tone(tone) && <div ref={step_on_page_clock} className="bar-glint absolute inset-0" />}
        </BarFill>
      )}
    </Track>
  );
}

export function ring_geometry(size: number, stroke: number, fraction: number) {
  const radius = (size - stroke) / 2;
  const circumference = 2 * Math.PI * radius;
  return { radius, circumference, offset: circumference * (1 - fraction) };
}

export function ring_label(label: string | undefined, value: number | null | undefined): string | undefined {
  if (label === undefined) return undefined;
  return `${label}: ${whole_percent(known_fraction(value) ?? 0)}%`;
}

const RING_GLIDE_MS = 700;

// The progress arc. As with a bar's fill, React writes only the first dash
// offset; a later one glides when the arc's end moves at least
// MIN_GLIDE_PX along the circle and is drawn at once otherwise.
function RingArc({
  centre,
  radius,
  stroke,
  circumference,
  offset,
  className,
}: {
  centre: number;
  radius: number;
  stroke: number;
  circumference: number;
  offset: number;
  className: string;
}) {
  const { node, first } = useGlideOrJump<SVGCircleElement>(
    offset,
    RING_GLIDE_MS,
    (_arc, from, to) => Math.abs(to - from),
    (arc, to) => arc.setAttribute("stroke-dashoffset", String(to)),
  );
  return (
    <circle
      ref={node}
      cx={centre}
      cy={centre}
      r={radius}
      fill="none"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeDasharray={circumference}
      strokeDashoffset={first}
      className={className}
    />
  );
}

export function ProgressRing({
  value,
  tone = "download",
  size = 76,
  stroke = 6,
  label,
  className,
}: ProgressProps & { size?: number; stroke?: number }) {
  const fraction = known_fraction(value) ?? 0;
  const { radius, circumference, offset } = ring_geometry(size, stroke, fraction);
  const centre = size / 2;
  return (
    <div
      role="img"
      aria-label={ring_label(label, value)}
      className={override_classes("relative inline-flex shrink-0 items-center justify-center", className)}
      style={{ width: size, height: size }}
    >
      <svg aria-hidden="true" width={size} height={size} className="absolute inset-0 -rotate-90">
        <circle cx={centre} cy={centre} r={radius} fill="none" strokeWidth={stroke} className="stroke-white/8" />
        <RingArc
          centre={centre}
          radius={radius}
          stroke={stroke}
          circumference={circumference}
          offset={offset}
          className={RING_STROKE[tone]}
        />
      </svg>
      <AnimatedNumber value={whole_percent(fraction)} suffix="%" className="relative text-[15px] font-semibold" />
    </div>
  );
}

export function linear_percent(value: number | null | undefined): number {
  if (value === null || value === undefined || !Number.isFinite(value)) return 0;
  return Math.round(Math.min(1, Math.max(0, value)) * 100);
}

export function LinearProgress({
  value,
  indeterminate = false,
  className,
  label,
}: {
  value?: number | null;
  indeterminate?: boolean;
  className?: string;
  label?: string;
}) {
  const percent = linear_percent(value);
  const fill = "bg-linear-to-r from-accent to-accent-light";
  return (
    <Track
      label={label}
      fraction={indeterminate ? null : (known_fraction(value) ?? 0)}
      className={override_classes("relative h-[3px] overflow-hidden rounded-full bg-white/6", className)}
    >
      {indeterminate ? (
        <Indeterminate fill={fill} />
      ) : (
        <div
          className={join_classes("h-full rounded-full transition-[width] duration-300 ease-(--ease-k)", fill)}
          style={{ width: `${percent}%` }}
        />
      )}
    </Track>
  );
}

export type CellState = "filled" | "leading" | "wave" | "empty";

// What each cell of a CellBar shows.
export function cell_states(value: number | null | undefined, tone: ProgressTone, cells: number): CellState[] {
  const fraction = known_fraction(value);
  const active = is_active_tone(tone);
  const filled = fraction === null ? 0 : Math.floor(fraction * cells);
  return Array.from({ length: cells }, (_, i): CellState => {
    if (fraction === null) return active ? "wave" : "empty";
    if (i < filled) return "filled";
    if (active && i === filled && filled < cells) return "leading";
    return "empty";
  });
}

export function CellBar({ value, tone = "download", cells = 32, label, className }: ProgressProps & { cells?: number }) {
  return (
    <Track
      label={label}
      fraction={known_fraction(value)}
      className={override_classes("flex gap-0.5", className)}
    >
      {cell_states(value, tone, cells).map((state, i) => (
        <div
          key={i}
          className={join_classes(
            "h-2 flex-1 rounded-[2px] transition-colors duration-300",
            state === "filled" && CELL_FILL[tone],
            state === "leading" && `${CELL_FILL[tone]} animate-cell`,
            state === "wave" && "animate-cell bg-accent/45",
            state === "empty" && "bg-white/7",
          )}
          style={state === "wave" ? { animationDelay: `${i * 45}ms` } : undefined}
        />
      ))}
    </Track>
  );
}
