// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AnimatedNumber, glide_value, glide_whole } from "./AnimatedNumber";
import { PAGE_STEP_MS } from "../lib/page_clock";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const container = document.createElement("div");
document.body.append(container);
const root = createRoot(container);

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"],
  });
});
afterEach(() => {
  act(() => root.render(null));
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const show = (value: number) => act(() => root.render(<AnimatedNumber value={value} suffix="%" />));
const text = () => container.querySelector("span")!.getAttribute("data-value");

const render_with = (value: number, className: string) =>
  act(() => root.render(<AnimatedNumber value={value} suffix="%" className={className} />));
const whole = () => Number.parseInt(text()!);

it("a glide by one shows the new number in the same frame as the figure beside it, and asks for no frames", async () => {
  await show(10);
  const frames = vi.spyOn(globalThis, "requestAnimationFrame");
  await show(11);
  expect(text()).toBe("11%");
  await act(async () => void vi.advanceTimersByTime(800));
  expect(text()).toBe("11%");
  expect(frames).not.toHaveBeenCalled();
  // Down by one, too.
  await show(10);
  expect(text()).toBe("10%");
});

it("a long glide counts through the numbers between toward the target on the page clock's steps, never back to one it has left", async () => {
  await show(10);
  const frames = vi.spyOn(globalThis, "requestAnimationFrame");
  await show(40);
  // The figure beside reads 40 at once: the glide has left 10 in the same frame.
  expect(text()).toBe("11%");
  let last = 11;
  const changed_at = new Set<number>();
  for (let t = 16; t <= 816; t += 16) {
    await act(async () => void vi.advanceTimersByTime(16));
    const n = whole();
    // What the glide reads now, or at most a step of the page clock before.
    expect(n).toBeLessThanOrEqual(glide_whole(10, 40, glide_value(10, 40, t, 700)));
    expect(n).toBeGreaterThanOrEqual(glide_whole(10, 40, glide_value(10, 40, t - PAGE_STEP_MS - 16, 700)));
    expect(n).toBeGreaterThanOrEqual(last);
    if (n !== last) changed_at.add(Math.floor(t / PAGE_STEP_MS));
    last = n;
  }
  expect(text()).toBe("40%");
  // No display frames asked for; a change at most once a step.
  expect(frames).not.toHaveBeenCalled();
  expect(changed_at.size).toBeLessThanOrEqual(8);
});

it("whenever a glide is done it shows the whole number of its value", async () => {
  const glides: [number, number][] = [
    [0, 100],
    [100, 0],
    [44, 44.6],
    [44.6, 46.2],
    [50, 13],
  ];
  for (const [from, to] of glides) {
    await show(from);
    await show(to);
    await act(async () => void vi.advanceTimersByTime(720));
    expect(text(), `${from} → ${to}`).toBe(`${Math.floor(to)}%`);
  }
});

it("a new value in the middle of a glide goes on from the number shown, toward the new one", async () => {
  await show(10);
  await show(40);
  await act(async () => void vi.advanceTimersByTime(PAGE_STEP_MS + 2));
  const reached = whole();
  expect(reached).toBeGreaterThan(11);
  await show(45);
  expect(whole()).toBeGreaterThanOrEqual(reached);
  await act(async () => void vi.advanceTimersByTime(720));
  expect(text()).toBe("45%");
  // A fall in the middle of a rise: at once below the number shown.
  await show(10);
  await act(async () => void vi.advanceTimersByTime(720));
  await show(40);
  await act(async () => void vi.advanceTimersByTime(2 * PAGE_STEP_MS + 2));
  const high = whole();
  await show(20);
  expect(whole()).toBeLessThan(high);
  expect(whole()).toBeGreaterThanOrEqual(20);
  await act(async () => void vi.advanceTimersByTime(720));
  expect(text()).toBe("20%");
});

it("a render in the middle of a glide keeps the number the glide shows", async () => {
  await render_with(10, "a");
  await render_with(40, "a");
  await act(async () => void vi.advanceTimersByTime(200));
  const before = text();
  await render_with(40, "b");
  expect(text()).toBe(before);
});

it("glide_whole rounds toward the target and stays between the ends", () => {
  expect(glide_whole(44, 45, 44)).toBe(45);
  expect(glide_whole(44, 45, 44.01)).toBe(45);
  expect(glide_whole(45, 44, 45)).toBe(44);
  expect(glide_whole(10, 40, 25.2)).toBe(26);
  expect(glide_whole(40, 10, 25.2)).toBe(25);
  expect(glide_whole(44.3, 44.8, 44.5)).toBe(44);
  expect(glide_whole(44.3, 46, 44.3)).toBe(45);
  expect(glide_whole(7, 7, 7)).toBe(7);
});
