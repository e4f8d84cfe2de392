// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mounted_root } from "./dom_test_support";
import { PAGE_STEP_MS, at_next_page_step, use_after_page_step } from "./page_clock";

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

  it("gives a value back at the given step after it came, which newer values do not put off", async () => {
    const Shown = ({ value }: { value: number }) => <span>{use_after_page_step(value, 2)}</span>;
    const text = () => container.textContent;
    vi.advanceTimersByTime(1030); // 30 ms into a step
    await act(async () => root.render(<Shown value={1} />));
    await act(async () => root.render(<Shown value={2} />));
    await act(async () => void vi.advanceTimersByTime(80)); // past the first step (1100)
    expect(text()).toBe("1");
    // A newer value every 80 ms: the second step (1200) still shows the
    // newest, and the next one comes two steps after it.
    await act(async () => root.render(<Shown value={3} />));
    await act(async () => void vi.advanceTimersByTime(80)); // 1190
    expect(text()).toBe("1");
    await act(async () => void vi.advanceTimersByTime(15)); // 1205
    expect(text()).toBe("3");
    await act(async () => root.render(<Shown value={4} />));
    await act(async () => void vi.advanceTimersByTime(180)); // 1385
    expect(text()).toBe("3");
    await act(async () => void vi.advanceTimersByTime(20)); // 1405
    expect(text()).toBe("4");
  });

  it("renders the new value within the step's timer, not in a task after it", async () => {
    const Shown = ({ value }: { value: number }) => <span>{use_after_page_step(value)}</span>;
    vi.advanceTimersByTime(1030);
    await act(async () => root.render(<Shown value={1} />));
    await act(async () => root.render(<Shown value={2} />));
    expect(container.textContent).toBe("1");
    // The step's timer alone, outside act(), which would flush React's
    // scheduled work: the value is already in the document when it returns.
    const act_environment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    act_environment.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      vi.advanceTimersByTime(75);
      expect(container.textContent).toBe("2");
    } finally {
      act_environment.IS_REACT_ACT_ENVIRONMENT = true;
    }
  });
});

describe("at_page_step", () => {
  it("runs the rest of a step when one of them throws, and reports the error", () => {
    const reported: (() => void)[] = [];
    const microtask = vi.spyOn(globalThis, "queueMicrotask").mockImplementation((run) => void reported.push(run));
    try {
      const ran: string[] = [];
      at_next_page_step(() => {
        throw new Error("broken");
      });
      at_next_page_step(() => ran.push("after"));
      vi.advanceTimersByTime(PAGE_STEP_MS + 2);
      expect(ran).toEqual(["after"]);
      expect(reported).toHaveLength(1);
      expect(() => reported[0]!()).toThrow("broken");
    } finally {
      microtask.mockRestore();
    }
  });
});
