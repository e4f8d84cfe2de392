// A small graph of the last minute of speed, one sample a second.

import { memo, useEffect, useId, useRef, type RefObject } from "react";
import { PAGE_STEP_MS, at_page_step } from "../../lib/page_clock";
import { glide_on_page_clock, join_classes, prefers_reduced_motion, step_on_page_clock } from "../../ui";
import { line_path, smooth_path, spark_geometry } from "./smooth_path";

export const SPARK_SAMPLES = 60;
export const SPARK_TICK_MS = 1000;
// The smooth graph's dot moves to each newest point linearly, in 10 held
// steps on the page clock's steps (1/10 s): the first at once, the point
// reached after 0.9 s, before the next sample. The page writes the steps
// itself: a transition of the engine, held steps or not, would keep its
// display link waking both processes at every display refresh.
const GLIDE_STEPS = SPARK_TICK_MS / PAGE_STEP_MS;

const NUMBER = /-?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/gi;

// The value `fraction` of the way from one value (a position, a shape) to
// another with the same units and commands, number by number, as the
// engine interpolates them; another one is taken at once, as the engine
// does not interpolate between those.
export function glide_value(from: string, to: string, fraction: number): string {
  const a = from.match(NUMBER);
  const b = to.match(NUMBER);
  if (fraction >= 1 || !a || !b || a.length !== b.length || from.replace(NUMBER, "") !== to.replace(NUMBER, "")) {
    return to;
  }
  let i = 0;
  return to.replace(NUMBER, () => {
    const x = Number(a[i]) + (Number(b[i]) - Number(a[i])) * fraction;
    i += 1;
    return String(Math.round(x * 1000) / 1000);
  });
}

interface SparklineProps {
  speed: number;
  smooth?: boolean;
  className?: string;
}

// The paths and marks of one drawing of the samples.
function drawing(samples: readonly number[], smooth: boolean) {
  const g = spark_geometry(samples, smooth);
  const line = smooth ? smooth_path(g.points) : line_path(g.points);
  const newest = g.points[g.points.length - 1];
  return {
    h: g.h,
    idle: g.idle,
    line,
    area: `${line} L100 ${g.h} L0 ${g.h} Z`,
    stroke: g.idle ? "rgb(255 255 255 / 0.12)" : smooth ? "var(--color-accent)" : "var(--color-accent-light)",
    dotTop: newest ? `${(newest[1] / g.h) * 100}%` : "0%",
  };
}

// One clock for every graph on the page: all of them take their samples in
// the same task, so a second of several graphs costs the window one frame
// instead of one per graph. It ticks on the whole seconds of the page's
// clock, which are steps of the page's endless animations too (see
// step_on_page_clock), so the graphs move in a frame drawn anyway. The
// timer runs while a graph listens: a graph that is idle at zero speed does
// not (see Sparkline), so a window at rest has no timer for them.
const spark_listeners = new Set<() => void>();
let spark_tick: (() => void) | undefined;

function schedule_spark_tick() {
  const now = performance.now();
  spark_tick = at_page_step(Math.floor(now / SPARK_TICK_MS + 1e-6 + 1) * SPARK_TICK_MS, () => {
    for (const tick of [...spark_listeners]) tick();
    if (spark_listeners.size > 0) schedule_spark_tick();
    else spark_tick = undefined;
  });
}

export function on_spark_tick(listener: () => void): () => void {
  spark_listeners.add(listener);
  if (spark_tick === undefined) schedule_spark_tick();
  return () => {
    spark_listeners.delete(listener);
    if (spark_listeners.size === 0) {
      spark_tick?.();
      spark_tick = undefined;
    }
  };
}

// The samples live outside React's state: each tick redraws the graph's
// nodes directly, so a graph costs no rendering while it runs.
export function Sparkline({ speed, smooth = false, className }: SparklineProps) {
  const samples = useRef<number[]>(Array(SPARK_SAMPLES).fill(0));
  // The timer takes whatever speed was given last; updates between ticks add no samples.
  const latest = useRef(speed);
  latest.current = speed;
  const areaRef = useRef<SVGPathElement>(null);
  const lineRef = useRef<SVGPathElement>(null);
  const dotRef = useRef<HTMLSpanElement>(null);
  const pingRef = useRef<HTMLSpanElement>(null);
  // Ends the glide under way where it is.
  const gliding = useRef<(() => void) | undefined>(undefined);

  // The dot's ping steps on the page's clock while the dot is shown; a
  // hidden dot's ping is given back, or it would still be stepped.
  const pinging = useRef<(() => void) | undefined>(undefined);
  const ping = (shown: boolean) => {
    if (shown && !pinging.current) pinging.current = step_on_page_clock(pingRef.current);
    if (!shown) {
      pinging.current?.();
      pinging.current = undefined;
    }
  };

  // What the nodes show now: a tick that would write the same again (an
  // idle graph, second after second) leaves them alone.
  const shown = useRef("");

  const look = useRef(smooth);
  look.current = smooth;

  // While every sample is zero and the speed is zero, another sample would
  // only shift in a zero: the graph then takes none and leaves the timer,
  // until a speed comes. The timer keeps the page clock's seconds, so the
  // samples fall where they would have fallen. The graph joins the timer
  // once and stays until it is idle again, whatever the renders between.
  const listening = useRef<(() => void) | undefined>(undefined);
  const moving = Math.max(0, speed || 0) > 0;
  useEffect(() => {
    if (listening.current || (!moving && samples.current.every((s) => s === 0))) return;
    const stop = on_spark_tick(() => {
      samples.current = [...samples.current.slice(1), Math.max(0, latest.current || 0)];
      const d = drawing(samples.current, look.current);
      const key = `${d.line}|${d.stroke}|${d.idle}|${d.dotTop}`;
      if (key !== shown.current) {
        shown.current = key;
        lineRef.current?.setAttribute("stroke", d.stroke);
        areaRef.current?.setAttribute("visibility", d.idle ? "hidden" : "visible");
        if (dotRef.current) {
          dotRef.current.hidden = d.idle;
          ping(!d.idle);
        }
        // The line and the area take the new shape at once: the window's
        // engine has no transition for a path's shape, and stepping the
        // whole graph by script would repaint it 10 times a second. The
        // smooth graph's dot glides to the newest point; under reduced
        // motion it moves at once.
        lineRef.current?.setAttribute("d", d.line);
        areaRef.current?.setAttribute("d", d.area);
        gliding.current?.();
        gliding.current = undefined;
        const dot = dotRef.current;
        if (dot) {
          const from = dot.style.top;
          const write = (fraction: number) => void (dot.style.top = glide_value(from, d.dotTop, fraction));
          if (look.current && !prefers_reduced_motion()) gliding.current = glide_on_page_clock(GLIDE_STEPS, write);
          else write(1);
        }
      }
      if (d.idle && !(latest.current > 0)) {
        stop();
        listening.current = undefined;
      }
    });
    listening.current = stop;
  }, [moving]);
  useEffect(() => {
    if (dotRef.current && !dotRef.current.hidden) ping(true);
    return () => {
      listening.current?.();
      listening.current = undefined;
      gliding.current?.();
      gliding.current = undefined;
      ping(false);
    };
    // The ping's first state is the drawing's; the ticks keep it after.
  }, []);

  return (
    <SparkDrawing
      samples={samples}
      smooth={smooth}
      className={className}
      areaRef={areaRef}
      lineRef={lineRef}
      dotRef={dotRef}
      pingRef={pingRef}
    />
  );
}

interface SparkDrawingProps {
  samples: RefObject<number[]>;
  smooth: boolean;
  className: string | undefined;
  areaRef: RefObject<SVGPathElement | null>;
  lineRef: RefObject<SVGPathElement | null>;
  dotRef: RefObject<HTMLSpanElement | null>;
  pingRef: RefObject<HTMLSpanElement | null>;
}

// The graph's nodes, drawn by React only when they are made (and when the
// look changes): a new speed, several a second, leaves them alone, and only
// the timer writes their shapes.
const SparkDrawing = memo(function SparkDrawing({
  samples,
  smooth,
  className,
  areaRef,
  lineRef,
  dotRef,
  pingRef,
}: SparkDrawingProps) {
  const gradient = useId();
  const d = drawing(samples.current, smooth);

  return (
    <div aria-hidden className={join_classes("relative", className)}>
      <svg
        viewBox={`0 0 100 ${d.h}`}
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
              y1={d.h * f}
              y2={d.h * f}
              stroke="rgb(255 255 255 / 0.05)"
              strokeDasharray="2 3"
              vectorEffect="non-scaling-stroke"
            />
          ))}
        <path
          ref={areaRef}
          d={d.area}
          fill={`url(#${gradient})`}
          visibility={d.idle ? "hidden" : "visible"}
        />
        <path
          ref={lineRef}
          d={d.line}
          fill="none"
          stroke={d.stroke}
          strokeWidth={smooth ? 2 : 1.5}
          strokeLinejoin="round"
          strokeLinecap="round"
          vectorEffect="non-scaling-stroke"
        />
      </svg>
      {smooth && (
        <span
          ref={dotRef}
          hidden={d.idle}
          className="absolute right-1 size-2 translate-x-1/2 -translate-y-1/2 rounded-full bg-accent ring-4 ring-accent/25"
          style={{ top: d.dotTop }}
        >
          <span ref={pingRef} className="absolute inset-0 animate-ping rounded-full bg-accent/60" />
        </span>
      )}
    </div>
  );
});
