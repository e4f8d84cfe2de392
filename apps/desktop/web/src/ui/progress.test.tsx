// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { ProgressBar, ProgressRing } from "./progress";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const container = document.createElement("div");
document.body.append(container);
const root = createRoot(container);
beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
afterEach(() => {
  act(() => root.render(null));
  vi.useRealTimers();
});

it("a bar's end glides over moves that can be seen and jumps over shorter ones", async () => {
  const show = (value: number) => act(() => root.render(<ProgressBar value={value} label="x" />));
  await show(0.5);
  const track = container.querySelector<HTMLElement>("[role=progressbar]")!;
  Object.defineProperty(track, "clientWidth", { get: () => 600 });
  const fill = track.firstElementChild as HTMLElement;
  const width = () => Number.parseFloat(fill.style.width);

  // 0.2 % of 600 px: a jump, not half a second of frames.
  await show(0.502);
  expect(width()).toBeCloseTo(50.2);
  expect(fill.style.transitionDuration).toBe("0s");
  // One piece of a stream of 150: 4 px, drawn at once as well.
  await show(0.5087);
  expect(width()).toBeCloseTo(50.87);
  expect(fill.style.transitionDuration).toBe("0s");

  // 60 px: the bar's own glide.
  await show(0.602);
  expect(width()).toBeCloseTo(60.2);
  expect(fill.style.transitionDuration).toBe("");

  // A short move while that glide runs waits for its end, then is drawn at
  // once: written through the transition it would start the glide afresh.
  await show(0.603);
  expect(width()).toBeCloseTo(60.2);
  expect(fill.style.transitionDuration).toBe("");
  expect(track.getAttribute("aria-valuenow")).toBe("60");
  // The glide ends at 500 ms; the move is drawn at the page clock's next
  // step (600 ms).
  await act(async () => void vi.advanceTimersByTime(590));
  expect(width()).toBeCloseTo(60.2);
  await act(async () => void vi.advanceTimersByTime(20));
  expect(width()).toBeCloseTo(60.3);
  expect(fill.style.transitionDuration).toBe("0s");
});

it("short moves that come more often than a glide lasts end it when it is done, not start it afresh", async () => {
  // The overall ring of three streams: a first report far from the empty
  // ring, then a few pixels twice a second.
  const show = (value: number) => act(() => root.render(<ProgressRing value={value} size={64} stroke={5} />));
  await show(0);
  const arc = container.querySelectorAll("circle")[1]!;
  const offset = () => Number(arc.getAttribute("stroke-dashoffset"));
  const circumference = Number(arc.getAttribute("stroke-dasharray"));
  await show(0.25);
  expect(arc.style.transitionDuration).toBe("");
  // Held while the glide runs.
  await act(async () => void vi.advanceTimersByTime(500));
  await show(0.26); // 1.9 px along the circle
  expect(offset()).toBeCloseTo(circumference * 0.75);
  // After it every move is drawn at once, none through the transition.
  let value = 0.26;
  for (let t = 1000; t <= 3000; t += 500) {
    await act(async () => void vi.advanceTimersByTime(500));
    value += 0.01;
    await show(value);
    expect(arc.style.transitionDuration, `at ${t} ms`).toBe("0s");
    expect(offset()).toBeCloseTo(circumference * (1 - value));
  }
  await act(async () => void vi.advanceTimersByTime(800));
  expect(offset()).toBeCloseTo(circumference * (1 - value));
  expect(arc.style.transitionDuration).toBe("0s");
});

it("a bar's end moves only when the moves since it was last drawn add up to a pixel", async () => {
  const show = (value: number) => act(() => root.render(<ProgressBar value={value} label="x" />));
  await show(0.2);
  const track = container.querySelector<HTMLElement>("[role=progressbar]")!;
  Object.defineProperty(track, "clientWidth", { get: () => 680 });
  const fill = track.firstElementChild as HTMLElement;
  const width = () => Number.parseFloat(fill.style.width);

  // A large download: each report moves the end a third of a pixel, which
  // the window would repaint without a pixel changing.
  await show(0.2005);
  expect(width()).toBeCloseTo(20);
  await show(0.201);
  expect(width()).toBeCloseTo(20);
  expect(track.getAttribute("aria-valuenow")).toBe("20");
  // A third report: one pixel in all, drawn at once.
  await show(0.2015);
  expect(width()).toBeCloseTo(20.15);
  expect(fill.style.transitionDuration).toBe("0s");
});

it("a ring's arc glides over moves that can be seen and jumps over shorter ones", async () => {
  const show = (value: number) => act(() => root.render(<ProgressRing value={value} size={64} stroke={5} />));
  await show(0.5);
  const arc = container.querySelectorAll("circle")[1]!;
  const offset = () => Number(arc.getAttribute("stroke-dashoffset"));
  const circumference = Number(arc.getAttribute("stroke-dasharray"));

  // Half a percent of a 185 px circle: under a pixel, drawn at once.
  await show(0.505);
  expect(offset()).toBeCloseTo(circumference * 0.495);
  expect(arc.style.transitionDuration).toBe("0s");

  await show(0.6);
  expect(offset()).toBeCloseTo(circumference * 0.4);
  expect(arc.style.transitionDuration).toBe("");
});
