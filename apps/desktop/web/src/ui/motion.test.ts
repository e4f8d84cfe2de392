// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PAGE_STEP_MS, at_next_page_step, at_page_step } from "../lib/page_clock";
import { step_on_page_clock } from "./motion";

type Frame = Record<string, unknown>;

// The ping's shape: four held values over a second, the last one held until
// the end (a keyframe at the end that is only reached where the next
// iteration starts).
const PING: Frame[] = [
  { offset: 0, computedOffset: 0, easing: "step-end", composite: "auto", opacity: "1", transform: "scale(1)" },
  { offset: 0.25, computedOffset: 0.25, easing: "step-end", composite: "auto", opacity: "0.5", transform: "scale(1.5)" },
  { offset: 0.5, computedOffset: 0.5, easing: "step-end", composite: "auto", opacity: "0", transform: "scale(2)" },
  { offset: 1, computedOffset: 1, easing: "step-end", composite: "auto", opacity: "0", transform: "scale(2)" },
];

function animation(frames: Frame[], timing: Partial<EffectTiming> = {}, playbackRate = 1): Animation {
  const effect = {
    getKeyframes: () => frames,
    getTiming: () => ({ duration: 1000, iterations: Infinity, delay: 0, direction: "normal", ...timing }),
  };
  return { effect, playbackRate } as unknown as Animation;
}

// An element whose engine runs the given animations.
function element(...animations: Animation[]): HTMLElement {
  const node = document.createElement("span");
  node.style.animation = "k-ping 1s step-end infinite";
  (node as unknown as { getAnimations: () => Animation[] }).getAnimations = () => animations;
  document.body.append(node);
  return node;
}

// Every element stepped in a test leaves the page's clock after it.
const releases: (() => void)[] = [];
function take(node: HTMLElement | null) {
  const release = step_on_page_clock(node);
  if (release) releases.push(release);
  return release;
}

const shown = (node: HTMLElement) => [node.style.opacity, node.style.transform];

function set_visibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  set_visibility("visible");
});
afterEach(() => {
  for (const release of releases.splice(0)) release();
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("step_on_page_clock", () => {
  it("writes each held value when it begins on the page's clock, with nothing scheduled between, until given back", () => {
    vi.advanceTimersByTime(2100); // 100 ms into the third second of the page
    const node = element(animation(PING));
    const release = take(node);
    expect(release).toBeTypeOf("function");
    // The engine's own animation is off; the first value is written at once.
    expect(node.style.animation).toContain("none");
    expect(shown(node)).toEqual(["1", "scale(1)"]);
    // One wake-up, at the next step (2250 ms).
    expect(vi.getTimerCount()).toBe(1);
    // Written a millisecond after the step begins (timers take whole ones).
    vi.advanceTimersByTime(149);
    expect(shown(node)).toEqual(["1", "scale(1)"]);
    vi.advanceTimersByTime(2);
    expect(shown(node)).toEqual(["0.5", "scale(1.5)"]);
    vi.advanceTimersByTime(250);
    expect(shown(node)).toEqual(["0", "scale(2)"]);
    // Held to the end of the second, then the next iteration starts over.
    vi.advanceTimersByTime(499);
    expect(shown(node)).toEqual(["0", "scale(2)"]);
    vi.advanceTimersByTime(1);
    expect(shown(node)).toEqual(["1", "scale(1)"]);
    expect(vi.getTimerCount()).toBe(1);
    // Given back, the element has the theme's animation again and none of
    // the written values.
    for (const release of releases.splice(0)) release();
    expect(vi.getTimerCount()).toBe(0);
    expect(node.style.animation).toBe("k-ping 1s step-end infinite");
    expect(shown(node)).toEqual(["", ""]);
  });

  it("steps elements of different lengths in one wake-up each, at the earliest next step", () => {
    const ping = element(animation(PING));
    const glint = element(
      animation(
        [0, 0.1, 0.2, 1].map((at) => ({ computedOffset: at, easing: "steps(1, end)", backgroundPosition: `${at * 100}% 0` })),
        { duration: 1600 },
      ),
    );
    take(ping);
    take(glint);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(161); // the glint's second step; the ping still holds its first
    expect(glint.style.backgroundPosition).toBe("10% 0px");
    expect(shown(ping)).toEqual(["1", "scale(1)"]);
    vi.advanceTimersByTime(90);
    expect(shown(ping)).toEqual(["0.5", "scale(1.5)"]);
    expect(glint.style.backgroundPosition).toBe("10% 0px");
  });

  it("rests while the page is hidden and catches up when it is shown", () => {
    const node = element(animation(PING));
    take(node);
    set_visibility("hidden");
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(300);
    expect(shown(node)).toEqual(["1", "scale(1)"]);
    set_visibility("visible");
    expect(shown(node)).toEqual(["0.5", "scale(1.5)"]);
    expect(vi.getTimerCount()).toBe(1);
  });

  const smooth = PING.map((frame) => ({ ...frame, easing: "ease-in-out" }));
  it.each<[string, () => HTMLElement]>([
    ["a smooth animation", () => element(animation(smooth))],
    ["a finite one", () => element(animation(PING, { iterations: 3 }))],
    ["a delayed one", () => element(animation(PING, { delay: 200 }))],
    ["one that runs backwards", () => element(animation(PING, { direction: "reverse" }))],
    ["one at another rate", () => element(animation(PING, {}, 2))],
    ["one without a first keyframe", () => element(animation(PING.slice(1)))],
    ["an element with a held and a smooth one", () => element(animation(PING), animation(smooth))],
    ["an element without animations", () => element()],
  ])("leaves %s to the theme", (_, make) => {
    const node = make();
    expect(take(node)).toBeUndefined();
    expect(node.style.animation).toBe("k-ping 1s step-end infinite");
    expect(node.style.opacity).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("leaves the theme's animation alone under reduced motion and where the engine has none", () => {
    const media = vi
      .spyOn(window, "matchMedia")
      .mockImplementation((query: string) => ({ matches: query.includes("reduce") }) as MediaQueryList);
    const node = element(animation(PING));
    expect(take(node)).toBeUndefined();
    expect(node.style.animation).toBe("k-ping 1s step-end infinite");
    media.mockRestore();
    const bare = document.createElement("span");
    expect(take(bare)).toBeUndefined();
    expect(take(null)).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the page clock with stepped elements", () => {
  it("runs all that is due at a step in the one timer, the stepped elements too, and keeps none once nothing is due", () => {
    vi.advanceTimersByTime(2030); // 30 ms into a step
    const ran: string[] = [];
    const node = element(animation(PING)); // its next step at 2250
    take(node);
    at_page_step(2250, () => ran.push("report"));
    at_next_page_step(() => ran.push("totals")); // 2100
    at_page_step(2100, () => {
      ran.push("graph");
      at_next_page_step(() => ran.push("graph again")); // 2200
    });
    const off = at_page_step(2300, () => ran.push("called off"));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(72); // 2102
    expect(ran).toEqual(["totals", "graph"]);
    vi.advanceTimersByTime(147); // 2249: the one timer is set for 2250
    expect(ran).toEqual(["totals", "graph", "graph again"]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(3); // 2252
    expect(ran).toEqual(["totals", "graph", "graph again", "report"]);
    expect(shown(node)).toEqual(["0.5", "scale(1.5)"]);
    off();
    expect(vi.getTimerCount()).toBe(1); // the element's next step
    for (const release of releases.splice(0)) release();
    expect(vi.getTimerCount()).toBe(0);
  });
});

// The theme's held-step animations change only on the page clock's steps,
// the moments at which the graphs and the progress figures change too: a
// keyframe between two steps would make the window draw one more frame.
describe("the theme's held-step animations", () => {
  it("change only on the page clock's steps", () => {
    const theme = readFileSync(join(__dirname, "../theme/theme.css"), "utf8");
    const held = [...theme.matchAll(/(k-[\w-]+) ([\d.]+)s step-end infinite/g)];
    expect(held.map((m) => m[1]).sort()).toEqual(["k-glint", "k-ping"]);
    for (const [, name, seconds] of held) {
      const block = theme.match(new RegExp(`@keyframes ${name} \\{([\\s\\S]*?)\\n  \\}`))![1]!;
      const offsets = [...block.matchAll(/([\d.]+)% \{/g)].map((m) => Number(m[1]));
      expect(offsets.length, name).toBeGreaterThan(2);
      for (const offset of offsets) {
        const at = (offset / 100) * Number(seconds) * 1000;
        expect(Math.abs(at - Math.round(at / PAGE_STEP_MS) * PAGE_STEP_MS), `${name} at ${offset}%`).toBeLessThan(0.5);
      }
    }
  });
});
