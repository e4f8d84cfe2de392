// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AnimatedNumber, glide_value } from "./AnimatedNumber";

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

it("a glide by one asks for frames only about when its number changes, and ends on it", async () => {
  await show(10);
  const frames = vi.spyOn(globalThis, "requestAnimationFrame");
  await show(11);
  await act(async () => void vi.advanceTimersByTime(600));
  // The number reads 10 until the very end of the glide.
  expect(text()).toBe("10%");
  await act(async () => void vi.advanceTimersByTime(200));
  expect(text()).toBe("11%");
  // Not one frame per display refresh for 700 ms (some 44 frames).
  expect(frames.mock.calls.length).toBeLessThanOrEqual(4);
});

it("a long glide still counts through the numbers between, each on time", async () => {
  await show(10);
  await show(40);
  for (let t = 16; t <= 720; t += 16) {
    await act(async () => void vi.advanceTimersByTime(16));
    const n = Number.parseInt(text()!);
    // What the glide reads at this frame, or at most two frames before.
    expect(n).toBeLessThanOrEqual(Math.floor(glide_value(10, 40, t, 700)));
    expect(n).toBeGreaterThanOrEqual(Math.floor(glide_value(10, 40, t - 32, 700)));
  }
  expect(text()).toBe("40%");
});
