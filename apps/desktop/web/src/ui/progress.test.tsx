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

// A ring drawn at `value`: how to show another, its arc, the arc's dash
// offset and its circle's length.
async function ring_at(value: number) {
  const show = (next: number) => act(() => root.render(<ProgressRing value={next} size={64} stroke={5} />));
  await show(value);
  const arc = container.querySelectorAll("circle")[1]!;
  const offset = () => Number(arc.getAttribute("stroke-dashoffset"));
  return { show, arc, offset, circumference: Number(arc.getAttribute("stroke-dasharray")) };
}

it("a bar's end glides over moves that can be seen, in the page's steps, and jumps over shorter ones", async () => {
  const show = (value: number) => act(() => root.render(<ProgressBar value={value} label="x" />));
  vi.advanceTimersByTime(1030); // 30 ms into a step of the page clock
  await show(0.5);
  const track = container.querySelector<HTMLElement>("[role=progressbar]")!;
  Object.defineProperty(track, "clientWidth", { get: () => 600 });
  const fill = track.firstElementChild as HTMLElement;
  const width = () => Number.parseFloat(fill.style.width);

  // 0.2 % of 600 px: a jump.
  await show(0.502);
  expect(width()).toBeCloseTo(50.2);
  // One piece of a stream of 150: 4 px, drawn at once as well.
  await show(0.5087);
  expect(width()).toBeCloseTo(50.87);
  expect(vi.getTimerCount()).toBe(0);

  // 60 px: a glide of five steps eased out, the first at once, the others
  // on the page clock's steps; no transition of the engine.
  await show(0.6087);
  const seen = [width()];
  for (let i = 0; i < 4; i += 1) {
    await act(async () => void vi.advanceTimersByTime(100));
    seen.push(width());
  }
  seen.forEach((w, i) => i > 0 && expect(w).toBeGreaterThan(seen[i - 1]!));
  expect(seen[0]).toBeGreaterThan(50.87 + (60.87 - 50.87) * 0.4); // eased out
  expect(seen[4]).toBeCloseTo(60.87);
  expect(fill.style.transition ?? "").toBe("");
  expect(fill.className).not.toContain("transition");

  // A short move during a glide is held to its last step.
  await show(0.7087);
  await act(async () => void vi.advanceTimersByTime(100));
  await show(0.7097);
  const held = width();
  expect(held).toBeLessThan(70.87);
  await act(async () => void vi.advanceTimersByTime(300));
  expect(width()).toBeCloseTo(70.97);
  expect(track.getAttribute("aria-valuenow")).toBe("70");
  expect(vi.getTimerCount()).toBe(0);
});

it("short moves that come more often than a glide lasts end it when it is done, not start it afresh", async () => {
  // The overall ring of three streams: a first report far from the empty
  // ring, then a few pixels twice a second.
  const { show, arc, offset, circumference } = await ring_at(0);
  await show(0.25);
  const writes = vi.spyOn(arc, "setAttribute");
  // Held while the glide (seven steps) runs, drawn at its last.
  await act(async () => void vi.advanceTimersByTime(500));
  await show(0.26); // 1.9 px along the circle
  expect(offset()).toBeLessThan(circumference);
  expect(offset()).toBeGreaterThan(circumference * 0.75);
  await act(async () => void vi.advanceTimersByTime(200));
  expect(offset()).toBeCloseTo(circumference * 0.74);
  // After it every move is drawn at once, one write each, and nothing waits.
  let value = 0.26;
  writes.mockClear();
  for (let t = 1000; t <= 3000; t += 500) {
    await act(async () => void vi.advanceTimersByTime(500));
    value += 0.01;
    await show(value);
    expect(offset()).toBeCloseTo(circumference * (1 - value));
    expect(vi.getTimerCount(), `at ${t} ms`).toBe(0);
  }
  expect(writes).toHaveBeenCalledTimes(5);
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
  expect(vi.getTimerCount()).toBe(0);
});

it("a ring's arc glides over moves that can be seen and jumps over shorter ones", async () => {
  const { show, arc, offset, circumference } = await ring_at(0.5);

  // Half a percent of a 185 px circle: under a pixel, drawn at once.
  await show(0.505);
  expect(offset()).toBeCloseTo(circumference * 0.495);
  expect(vi.getTimerCount()).toBe(0);

  // 18 px: a glide on the page clock's steps.
  await show(0.6);
  expect(offset()).toBeLessThan(circumference * 0.495);
  expect(offset()).toBeGreaterThan(circumference * 0.4);
  await act(async () => void vi.advanceTimersByTime(700));
  expect(offset()).toBeCloseTo(circumference * 0.4);
  expect(arc.getAttribute("class") ?? "").not.toContain("transition");
});
