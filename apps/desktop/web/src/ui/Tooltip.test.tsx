// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { TIP_DELAY_MS, TooltipLayer, tie_description } from "./Tooltip";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const layer = document.createElement("div");
document.body.append(layer);
const root = createRoot(layer);

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  await act(async () => root.render(<TooltipLayer />));
});
afterEach(async () => {
  await act(async () => root.render(null));
  document.querySelectorAll("[data-probe]").forEach((n) => n.remove());
  vi.useRealTimers();
});

function element(html: string): HTMLElement {
  const holder = document.createElement("div");
  holder.dataset.probe = "";
  holder.innerHTML = html;
  document.body.append(holder);
  return holder.firstElementChild as HTMLElement;
}

const pointer = (type: string, target: Element, related: Element | null = null) =>
  act(async () => {
    target.dispatchEvent(
      new PointerEvent(type, { bubbles: true, pointerType: "mouse", relatedTarget: related, clientX: 1, clientY: 1 }),
    );
  });
const rest = () => act(async () => void vi.advanceTimersByTime(TIP_DELAY_MS + 10));
const tip = () => document.querySelector<HTMLElement>('[role="tooltip"]');

it("a shown tooltip is its element's description while it shows, next to the element's own", async () => {
  const name = element('<span data-tip="/home/user/Загрузки/RUROV/Видео.mp4" aria-describedby="own">Видео</span>');
  await pointer("pointerover", name);
  expect(name.getAttribute("aria-describedby")).toBe("own");
  await rest();
  const shown = tip()!;
  expect(shown.textContent).toBe("/home/user/Загрузки/RUROV/Видео.mp4");
  expect(shown.id).not.toBe("");
  expect(name.getAttribute("aria-describedby")).toBe(`own ${shown.id}`);
  await pointer("pointerout", name, document.body);
  expect(tip()).toBeNull();
  expect(name.getAttribute("aria-describedby")).toBe("own");
});

it("a tooltip that only repeats the element's name is not read a second time as its description", async () => {
  const button = element('<button type="button" data-tip="Закрыть" aria-label="Закрыть"></button>');
  await pointer("pointerover", button);
  await rest();
  expect(tip()!.textContent).toBe("Закрыть");
  expect(button.hasAttribute("aria-describedby")).toBe(false);
});

it("a press hides the tooltip and unties it", async () => {
  const row = element('<span data-tip="Подробности">Строка</span>');
  await pointer("pointerover", row);
  await rest();
  expect(row.getAttribute("aria-describedby")).toBe(tip()!.id);
  await pointer("pointerdown", row);
  expect(tip()).toBeNull();
  expect(row.hasAttribute("aria-describedby")).toBe(false);
});

it("tie_description adds and removes one id, keeping the others", () => {
  const node = document.createElement("div");
  tie_description(node, "t", true);
  tie_description(node, "t", true);
  expect(node.getAttribute("aria-describedby")).toBe("t");
  node.setAttribute("aria-describedby", "a t  b");
  tie_description(node, "t", false);
  expect(node.getAttribute("aria-describedby")).toBe("a b");
  tie_description(node, "a", false);
  tie_description(node, "b", false);
  expect(node.hasAttribute("aria-describedby")).toBe(false);
});
