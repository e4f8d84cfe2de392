import { at_next_page_step, at_page_step } from "../lib/page_clock";

// True only when the page can query media features and the system asks for
// reduced motion.
export function prefers_reduced_motion(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/*
 * The endless animations of the theme that move in held steps (the glints
 * and the pings: each keyframe's value is held until the next one) are
 * stepped here, on the page's clock, instead of by the engine.
 *
 * While any animation of the engine runs, even one that holds its value for
 * four display frames or one that is paused, the engine asks for every
 * display refresh: at 60 Hz both the window process and the page wake,
 * exchange messages and check for work, with only 10 of those frames drawn.
 * Here the element's own animation hands over its keyframes and timing and
 * is switched off; its keyframe values are then written to the element at
 * the moments they change, and nothing is scheduled between them.
 *
 * The steps fall at the same moments as the theme's animation started at
 * the origin of the page's clock, so glints and pings still step together
 * in the same frames. Under reduced motion, where the engine has no
 * animation objects, or for an animation that is not held steps, the
 * theme's own animation runs as it is.
 */

type Step = { at: number; values: [string, string][] };

type Stepped = {
  node: HTMLElement;
  steps: Step[]; // by offset, the first at 0
  duration: number; // ms, one iteration
  shown: number; // the step written last, -1 for none
};

const stepped = new Set<Stepped>();
let cancel_step: (() => void) | null = null;
let listening = false;

const NOT_VALUES = new Set(["offset", "computedOffset", "easing", "composite"]);

function is_held(easing: unknown): boolean {
  return typeof easing === "string" && /^(step-end|steps\(1(, *(end|jump-end))?\))$/.test(easing);
}

// The keyframes and timing of one endless held-step animation, or null when
// the animation is anything else.
function steps_of(animation: Animation): Omit<Stepped, "node" | "shown"> | null {
  const effect = animation.effect as KeyframeEffect | null;
  if (!effect || typeof effect.getKeyframes !== "function") return null;
  const timing = effect.getTiming();
  const duration = typeof timing.duration === "number" ? timing.duration : Number.NaN;
  if (timing.iterations !== Infinity || !(duration > 0) || (timing.delay ?? 0) !== 0) return null;
  if ((timing.direction ?? "normal") !== "normal" || animation.playbackRate !== 1) return null;
  const frames = effect.getKeyframes();
  if (frames.length < 2) return null;
  const steps: Step[] = [];
  for (const [i, frame] of frames.entries()) {
    const at = frame.computedOffset;
    // Every keyframe but the last holds its value until the next one.
    if (typeof at !== "number" || (i < frames.length - 1 && !is_held(frame.easing))) return null;
    const values = Object.entries(frame)
      .filter(([key, value]) => !NOT_VALUES.has(key) && typeof value === "string")
      .map(([key, value]) => [key, value as string] as [string, string]);
    steps.push({ at, values });
  }
  // A last keyframe at the end is only reached where the next iteration
  // starts at the first.
  if (steps.at(-1)?.at === 1) steps.pop();
  if (steps[0]?.at !== 0) return null;
  return { steps, duration };
}

function write(item: Stepped, index: number): void {
  const step = item.steps[index];
  if (item.shown === index || !step) return;
  item.shown = index;
  const style = item.node.style as unknown as Record<string, string>;
  for (const [key, value] of step.values) style[key] = value;
}

// Writes every element's current step; the time of the next change.
function step_all(now: number): number {
  let next = Infinity;
  for (const item of stepped) {
    const into = ((now % item.duration) + item.duration) % item.duration;
    // The last step that has begun; the next one begins where this ends.
    let index = 0;
    let ends = item.duration;
    for (const [i, step] of item.steps.entries()) {
      const begins = step.at * item.duration;
      if (begins > into) {
        ends = begins;
        break;
      }
      index = i;
    }
    write(item, index);
    next = Math.min(next, now - into + ends);
  }
  return next;
}

/** A glide of `steps` steps written by the page on the page clock's steps:
 *  `write(1 / steps)` at once, then the next fraction at each next step up
 *  to `write(1)`. A transition of the engine would draw at the display's
 *  rate while it runs; these steps are drawn in the frames the glints and
 *  graphs draw anyway. Returns the function that ends it where it is. */
export function glide_on_page_clock(steps: number, write: (fraction: number) => void): () => void {
  let step = 0;
  let cancel: (() => void) | undefined;
  const next = () => {
    step += 1;
    write(Math.min(1, step / steps));
    cancel = step < steps ? at_next_page_step(next) : undefined;
  };
  next();
  return () => cancel?.();
}

function schedule(): void {
  cancel_step?.();
  cancel_step = null;
  if (stepped.size === 0) {
    if (listening) document.removeEventListener("visibilitychange", schedule);
    listening = false;
    return;
  }
  if (!listening) document.addEventListener("visibilitychange", schedule);
  listening = true;
  // A hidden page draws nothing: its elements catch up when it is shown.
  if (document.visibilityState === "hidden") return;
  // The page's clock, whose origin is the one the theme's animations start at.
  const now = performance.now();
  const next = step_all(now);
  cancel_step = at_page_step(next, schedule);
}

/** Steps the element's endless held-step animation (a glint, a ping) on the
 *  page's clock, as described above. A ref callback with its clean-up: the
 *  element is stepped until the clean-up, which gives it back to the theme.
 *  An element that is hidden with an ancestor is still stepped: give it
 *  back while it is hidden. */
export function step_on_page_clock(node: HTMLElement | null): (() => void) | undefined {
  if (!node || typeof node.getAnimations !== "function" || prefers_reduced_motion()) return undefined;
  // All of the element's animations or none: they are switched off together.
  const taken: Stepped[] = [];
  for (const animation of node.getAnimations()) {
    const found = steps_of(animation);
    if (!found) return undefined;
    taken.push({ node, ...found, shown: -1 });
  }
  if (taken.length === 0) return undefined;
  const own = node.style.animation;
  node.style.animation = "none";
  for (const item of taken) stepped.add(item);
  schedule();
  // The element is given back to the theme: a hidden element that is shown
  // again starts the theme's animation afresh, to be taken over again.
  return () => {
    for (const item of taken) {
      stepped.delete(item);
      for (const [key] of item.steps[0]?.values ?? []) (node.style as unknown as Record<string, string>)[key] = "";
    }
    node.style.animation = own;
    schedule();
  };
}
