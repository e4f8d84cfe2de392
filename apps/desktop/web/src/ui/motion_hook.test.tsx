// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mounted_root } from "../lib/dom_test_support";
import { use_after_page_step } from "./motion";

const { container, root } = mounted_root("each");

beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
afterEach(() => void vi.useRealTimers());

describe("use_after_page_step", () => {
  it("gives a new value back at the page clock's next step after it came, the last of several", async () => {
    const Shown = ({ value }: { value: number }) => <span>{use_after_page_step(value)}</span>;
    const text = () => container.textContent;
    vi.advanceTimersByTime(1030); // 30 ms into a step
    await act(async () => root.render(<Shown value={1} />));
    expect(text()).toBe("1");
    await act(async () => root.render(<Shown value={2} />));
    await act(async () => void vi.advanceTimersByTime(60));
    expect(text()).toBe("1");
    // A newer value before the step is the one the step shows.
    await act(async () => root.render(<Shown value={3} />));
    await act(async () => void vi.advanceTimersByTime(15));
    expect(text()).toBe("3");
    // The same value again schedules nothing.
    await act(async () => root.render(<Shown value={3} />));
    expect(vi.getTimerCount()).toBe(0);
    await act(async () => root.render(null));
  });
});
