// @vitest-environment happy-dom
import { afterEach, expect, it, vi } from "vitest";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { WindowedList } from "./WindowedList";

let root: Root | undefined;
afterEach(() => {
  vi.restoreAllMocks();
  root?.unmount();
  root = undefined;
  document.body.innerHTML = "";
});

const items = Array.from({ length: 20_000 }, (_, i) => `row ${i}`);

it("a scroll that brings other rows into range draws them before the frame is painted", () => {
  const scroller = document.createElement("div");
  scroller.style.overflowY = "auto";
  // No layout here: the scroller's height is given.
  Object.defineProperty(scroller, "clientHeight", { value: 600 });
  document.body.appendChild(scroller);
  // Nor does the list move up as the scroller scrolls.
  const rect = (top: number) => ({ top, y: top, bottom: top, left: 0, x: 0, right: 0, width: 0, height: 0 });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    return { ...rect(this.tagName === "UL" ? -scroller.scrollTop : 0), toJSON: () => ({}) };
  });
  root = createRoot(scroller);
  flushSync(() =>
    root!.render(
      <WindowedList items={items} itemKey={(s) => s} estimate={() => 50} render={(s) => <li>{s}</li>} margin={100} />,
    ),
  );
  const first = () => scroller.querySelector("li")?.textContent;
  expect(first()).toBe("row 0");

  scroller.scrollTop = 500_000;
  scroller.dispatchEvent(new Event("scroll"));
  // Within the scroll event itself, not on a later task: the engine paints
  // the scrolled frame right after its scroll events.
  expect(first()).toBe("row 9998");
});
