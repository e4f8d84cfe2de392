// @vitest-environment happy-dom
import { Profiler, act, type ReactNode } from "react";
import { expect, it, vi } from "vitest";
import { mounted_root } from "../../lib/dom_test_support";
import { after_page_step, fresh_host, make_progress, make_task } from "../../lib/test_support";
import type { Task } from "../../lib/types";
import { TaskStore } from "../../stores/tasks";
import { PAGE_STEP_MS } from "../../lib/page_clock";
import { SPARK_TICK_MS, Sparkline, glide_value } from "./Sparkline";
import { TaskListRow } from "./TaskRow";

const host = fresh_host();
const { container, root } = mounted_root("each");


it("a progress update draws again only the rows whose figures changed", async () => {
  const tasks = ["a", "b", "c"].map((id) => make_task(id, { status: "downloading", bytesTotal: 1000 }));
  host.answer("list_tasks", tasks).answer("task_progress", []);
  await TaskStore.getState().init();

  const drawn: string[] = [];
  const row = (task: Task): ReactNode => (
    <Profiler key={task.id} id={task.id} onRender={(id) => drawn.push(id)}>
      <TaskListRow task={task} />
    </Profiler>
  );
  await act(async () => root.render(<ul>{tasks.map(row)}</ul>));
  expect(container.querySelectorAll("li")).toHaveLength(3);

  const emit = async (a: number, b: number, c: number) => {
    drawn.length = 0;
    await act(async () => {
      host.emit("downloads://progress", [
        make_progress("a", { bytesDone: a, bytesTotal: 1000 }),
        make_progress("b", { bytesDone: b, bytesTotal: 1000 }),
        make_progress("c", { bytesDone: c, bytesTotal: 1000 }),
      ]);
      await after_page_step();
    });
    return [...drawn].sort();
  };
  expect(await emit(100, 100, 100)).toEqual(["a", "b", "c"]);
  expect(await emit(200, 100, 100)).toEqual(["a"]);
  expect(await emit(200, 100, 300)).toEqual(["c"]);
  expect(await emit(200, 100, 300)).toEqual([]);
  expect(container.textContent).toContain("200 Б из 1000 Б");
});

// The page clock runs what is due at a step a millisecond or two after it
// begins (timers take whole milliseconds): past the next sample.
const PAST_TICK_MS = SPARK_TICK_MS + 2;

it("the speed graph takes its samples without drawing the component again", async () => {
  vi.useFakeTimers();
  try {
    let draws = 0;
    await act(async () =>
      root.render(
        <Profiler id="graph" onRender={() => (draws += 1)}>
          <Sparkline speed={5000} />
        </Profiler>,
      ),
    );
    const line = () => container.querySelector("path[fill='none']")!.getAttribute("d");
    const idle = line();
    draws = 0;
    await act(async () => void vi.advanceTimersByTime(3 * SPARK_TICK_MS));
    expect(draws).toBe(0);
    expect(line()).not.toBe(idle);
    expect(container.querySelectorAll("path")).toHaveLength(2);
  } finally {
    vi.useRealTimers();
  }
});

it("the speed graphs of a page share one timer, which stops with the last graph", async () => {
  vi.useFakeTimers();
  try {
    const before = vi.getTimerCount();
    await act(async () =>
      root.render(
        <>
          <Sparkline speed={1000} />
          <Sparkline speed={2000} smooth />
          <Sparkline speed={3000} />
        </>,
      ),
    );
    expect(vi.getTimerCount() - before).toBe(1);
    const lines = () => [...container.querySelectorAll("path[fill='none']")].map((p) => p.getAttribute("d"));
    const idle = lines();
    await act(async () => void vi.advanceTimersByTime(PAST_TICK_MS));
    lines().forEach((line, i) => expect(line).not.toBe(idle[i]));
    await act(async () => root.render(null));
    expect(vi.getTimerCount()).toBe(before);
  } finally {
    vi.useRealTimers();
  }
});

it("a new speed leaves the graph's nodes alone until the next sample", async () => {
  vi.useFakeTimers();
  try {
    await act(async () => root.render(<Sparkline speed={1000} smooth />));
    await act(async () => void vi.advanceTimersByTime(SPARK_TICK_MS));
    const paths = [...container.querySelectorAll("path")];
    const drawn = paths.map((p) => p.getAttribute("d"));
    const writes = paths.map((p) => vi.spyOn(p, "setAttribute"));
    await act(async () => root.render(<Sparkline speed={4000} smooth />));
    writes.forEach((write) => expect(write).not.toHaveBeenCalled());
    expect(paths.map((p) => p.getAttribute("d"))).toEqual(drawn);
  } finally {
    vi.useRealTimers();
  }
});

it("an idle graph's nodes are not written again tick after tick, and a speed is drawn at the next tick", async () => {
  vi.useFakeTimers();
  try {
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    await act(async () => void vi.advanceTimersByTime(SPARK_TICK_MS));
    const paths = [...container.querySelectorAll("path")];
    const writes = paths.map((p) => vi.spyOn(p, "setAttribute"));
    await act(async () => void vi.advanceTimersByTime(5 * SPARK_TICK_MS));
    writes.forEach((write) => expect(write).not.toHaveBeenCalled());

    const idle = paths.map((p) => p.getAttribute("d"));
    await act(async () => root.render(<Sparkline speed={4000} smooth />));
    await act(async () => void vi.advanceTimersByTime(PAST_TICK_MS));
    expect(paths.map((p) => p.getAttribute("d"))).not.toEqual(idle);
  } finally {
    vi.useRealTimers();
  }
});

it("an idle graph at zero speed keeps no timer: a speed starts one, which ends once the graph is idle again", async () => {
  vi.useFakeTimers();
  try {
    const before = vi.getTimerCount();
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    const line = () => container.querySelector("path[fill='none']")!.getAttribute("d");
    const idle = line();
    await act(async () => void vi.advanceTimersByTime(3 * SPARK_TICK_MS));
    expect(vi.getTimerCount()).toBe(before);

    await act(async () => root.render(<Sparkline speed={4000} smooth />));
    expect(vi.getTimerCount()).toBe(before + 1);
    await act(async () => void vi.advanceTimersByTime(PAST_TICK_MS));
    expect(line()).not.toBe(idle);

    // The sample scrolls out of the minute; the last tick draws the idle
    // graph, which glides there within the second (the glide's timer ends
    // with it).
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    await act(async () => void vi.advanceTimersByTime(59 * SPARK_TICK_MS + 950));
    expect(line()).not.toBe(idle);
    expect(vi.getTimerCount()).toBe(before + 1);
    await act(async () => void vi.advanceTimersByTime(SPARK_TICK_MS));
    expect(line()).toBe(idle);
    expect(vi.getTimerCount()).toBe(before);
  } finally {
    vi.useRealTimers();
  }
});

it("the smooth graph's dot glides to a new sample in held steps on the page clock that the page writes, the paths at once", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  try {
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    const [area, line] = [...container.querySelectorAll<SVGPathElement>("path")];
    const dot = line!.parentElement!.nextElementSibling as HTMLElement;
    const paths = () => [line!.getAttribute("d"), area!.getAttribute("d")];
    const idle = paths();
    const from = dot.style.top;
    await act(async () => root.render(<Sparkline speed={4000} smooth />));
    // The tick at the page clock's whole second writes the new paths and
    // the dot's first step.
    await act(async () => void vi.advanceTimersByTime(PAST_TICK_MS - (performance.now() % SPARK_TICK_MS)));
    const drawn = paths();
    expect(drawn).not.toEqual(idle);
    const tick = performance.now();
    const to_time = (at: number) => act(async () => void vi.advanceTimersByTime(at - performance.now()));
    const count = SPARK_TICK_MS / PAGE_STEP_MS;
    const steps = [dot.style.top];
    for (let i = 1; i < count; i += 1) {
      await to_time(tick + i * PAGE_STEP_MS - 2);
      expect(dot.style.top).toBe(steps[i - 1]); // held between steps
      await to_time(tick + i * PAGE_STEP_MS + 3);
      steps.push(dot.style.top);
    }
    const to = steps[count - 1]!;
    expect(to).not.toBe(from);
    steps.forEach((step, i) => expect(step).toBe(glide_value(from, to, (i + 1) / count)));
    expect(paths()).toEqual(drawn);
    // No transition of the engine on the nodes.
    for (const node of [line!, area!, dot]) expect(node.getAttribute("style") ?? "").not.toContain("transition");

    // Under reduced motion the dot takes the next point at once.
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: query.includes("reduce") }) as MediaQueryList,
    );
    await act(async () => root.render(<Sparkline speed={1000} smooth />));
    await to_time(tick + 1000 + 5);
    const reduced = dot.style.top;
    expect(reduced).not.toBe(to);
    await to_time(tick + 1000 + 500);
    expect(dot.style.top).toBe(reduced);
  } finally {
    vi.restoreAllMocks();
    vi.useRealTimers();
  }
});

it.each([
  ["M0 10 L50 20", "M0 20 L50 40", 0.5, "M0 15 L50 30"],
  ["M-1.5 .5 C2 3e1", "M1.5 1.5 C2 10", 0.25, "M-0.75 0.75 C2 25"],
  ["40%", "10%", 1 / 3, "30%"],
  ["M0 10 L50 20", "M0 20 L50 40 L60 5", 0.5, "M0 20 L50 40 L60 5"],
  ["40%", "10px", 0.5, "10px"],
  ["M0 10", "M0 20", 1, "M0 20"],
  ["", "M0 20", 0.5, "M0 20"],
])("a glide from %j to %j at %d gives %j", (from, to, fraction, expected) => {
  expect(glide_value(from, to, fraction)).toBe(expected);
});

it("the dot's ping steps on the page's clock only while the dot is shown", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  // The engine's animation of the theme's ping, as the engine gives it.
  const held = (opacity: string) => ({ computedOffset: 0, easing: "steps(1)", opacity });
  const frames = [held("1"), { ...held("0"), computedOffset: 0.5 }, { ...held("0"), computedOffset: 1 }];
  const engine = {
    effect: { getKeyframes: () => frames, getTiming: () => ({ duration: 1000, iterations: Infinity, delay: 0 }) },
    playbackRate: 1,
  } as unknown as Animation;
  const animations = vi
    .spyOn(Element.prototype as Element & { getAnimations: () => Animation[] }, "getAnimations")
    .mockImplementation(function (this: Element) {
      return this.classList.contains("animate-ping") && !this.closest("[hidden]") ? [engine] : [];
    });
  try {
    const before = vi.getTimerCount();
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    const ping = container.querySelector<HTMLElement>(".animate-ping")!;
    expect(ping.style.animation).toBe("");

    await act(async () => root.render(<Sparkline speed={4000} smooth />));
    await act(async () => void vi.advanceTimersByTime(PAST_TICK_MS));
    // Shown: the engine's animation is off and the page writes the steps.
    expect(ping.style.animation).toContain("none");
    const steps = new Set<string>();
    for (let i = 0; i < 10; i += 1) {
      await act(async () => void vi.advanceTimersByTime(100));
      steps.add(ping.style.opacity);
    }
    expect([...steps].sort()).toEqual(["0", "1"]);

    // Idle again: the dot hides, its ping goes back to the theme, and no
    // timer is left, neither the graph's nor the ping's.
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    await act(async () => void vi.advanceTimersByTime(61 * SPARK_TICK_MS));
    expect(ping.parentElement!.hidden).toBe(true);
    expect(ping.style.animation).toBe("");
    expect(ping.style.opacity).toBe("");
    expect(vi.getTimerCount()).toBe(before);
  } finally {
    animations.mockRestore();
    vi.useRealTimers();
  }
});

it("a speed that drops to zero and comes back keeps the graph on the running timer", async () => {
  vi.useFakeTimers();
  try {
    await act(async () => root.render(<Sparkline speed={1000} smooth />));
    await act(async () => void vi.advanceTimersByTime(SPARK_TICK_MS));
    const cleared = vi.spyOn(window, "clearTimeout");
    const set = vi.spyOn(window, "setTimeout");
    await act(async () => root.render(<Sparkline speed={0} smooth />));
    await act(async () => root.render(<Sparkline speed={2000} smooth />));
    expect(cleared).not.toHaveBeenCalled();
    expect(set).not.toHaveBeenCalled();
  } finally {
    vi.restoreAllMocks();
    vi.useRealTimers();
  }
});
