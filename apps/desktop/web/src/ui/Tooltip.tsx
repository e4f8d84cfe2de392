// Tooltips drawn by the page. An element with a `data-tip` attribute gets a
// tooltip with that text once the pointer has rested on it for a moment. The
// tooltip goes as soon as the pointer leaves, a button is pressed, anything
// scrolls, the window is resized, loses focus or is hidden, and when its
// element leaves the page or loses its text. (The engine's own `title`
// tooltips are drawn by the toolkit and can outlive their element.) While a
// tooltip shows, its element names it in `aria-describedby`, so assistive
// technology reads it as the element's description; not when the tooltip
// only repeats the element's name (an icon button's label), which would be
// read twice.

import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";

/** How long the pointer rests on an element before its tooltip shows. */
export const TIP_DELAY_MS = 600;
/** The gap between the element and its tooltip, and the least room kept to
 *  the window's edges, in pixels. */
const GAP = 6;
const EDGE = 8;

interface Anchor {
  left: number;
  top: number;
  bottom: number;
}

/** Where a tooltip of `width` × `height` goes for an element at `anchor` in
 *  a window of `view`: under the element, or above it when there is no room
 *  under it; moved left to stay inside the window. */
export function tip_place(
  anchor: Anchor,
  width: number,
  height: number,
  view: { width: number; height: number },
): { left: number; top: number } {
  const below = anchor.bottom + GAP;
  const top = below + height + EDGE <= view.height ? below : Math.max(EDGE, anchor.top - GAP - height);
  const left = Math.max(EDGE, Math.min(anchor.left, view.width - EDGE - width));
  return { left, top };
}

/** Adds `id` to the element's `aria-describedby` (`tied` true) or takes it
 *  out, keeping the other ids there. */
export function tie_description(element: Element, id: string, tied: boolean): void {
  const ids = (element.getAttribute("aria-describedby") ?? "").split(/\s+/).filter((v) => v && v !== id);
  if (tied) ids.push(id);
  if (ids.length > 0) element.setAttribute("aria-describedby", ids.join(" "));
  else element.removeAttribute("aria-describedby");
}

function tip_target(node: EventTarget | null): HTMLElement | null {
  if (!(node instanceof Element)) return null;
  const found = node.closest("[data-tip]");
  return found instanceof HTMLElement ? found : null;
}

export function TooltipLayer() {
  const [tip, setTip] = useState<{ text: string; anchor: Anchor } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const id = useId();

  useEffect(() => {
    let target: HTMLElement | null = null;
    // The element whose description the shown tooltip is.
    let described: HTMLElement | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let watcher: MutationObserver | null = null;
    let pointer: [number, number] | null = null;

    const hide = () => {
      clearTimeout(timer);
      timer = undefined;
      watcher?.disconnect();
      watcher = null;
      if (described) tie_description(described, id, false);
      described = null;
      target = null;
      setTip(null);
    };
    const show = () => {
      timer = undefined;
      // A list that drew its rows anew replaces the element under a
      // pointer that stood still: take the one now under it.
      if (target && !target.isConnected && pointer) target = tip_target(document.elementFromPoint(...pointer));
      const text = target?.dataset.tip;
      if (!target || !target.isConnected || !text) return hide();
      const r = target.getBoundingClientRect();
      setTip({ text, anchor: { left: r.left, top: r.top, bottom: r.bottom } });
      if (target.getAttribute("aria-label") !== text) {
        described = target;
        tie_description(target, id, true);
      }
      // The element may leave the page (a row that left its list) or lose
      // its text while the pointer stays still: no pointer event tells.
      watcher = new MutationObserver(() => {
        if (target && (!target.isConnected || target.dataset.tip !== text)) hide();
      });
      watcher.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-tip"] });
    };
    // Entering an element, and moving in it after a scroll or a press hid
    // its tooltip, both start the wait.
    const over = (e: PointerEvent) => {
      pointer = [e.clientX, e.clientY];
      const next = tip_target(e.target);
      if (next === target) return;
      hide();
      if (!next || e.pointerType === "touch") return;
      target = next;
      timer = setTimeout(show, TIP_DELAY_MS);
    };
    const out = (e: PointerEvent) => {
      if (target && !(e.relatedTarget instanceof Node && target.contains(e.relatedTarget))) hide();
    };
    const on_visibility = () => {
      if (document.visibilityState !== "visible") hide();
    };

    document.addEventListener("pointerover", over);
    document.addEventListener("pointermove", over);
    document.addEventListener("pointerout", out);
    document.addEventListener("pointerdown", hide, true);
    document.addEventListener("keydown", hide, true);
    document.addEventListener("scroll", hide, true);
    document.addEventListener("visibilitychange", on_visibility);
    window.addEventListener("resize", hide);
    window.addEventListener("blur", hide);
    return () => {
      hide();
      document.removeEventListener("pointerover", over);
      document.removeEventListener("pointermove", over);
      document.removeEventListener("pointerout", out);
      document.removeEventListener("pointerdown", hide, true);
      document.removeEventListener("keydown", hide, true);
      document.removeEventListener("scroll", hide, true);
      document.removeEventListener("visibilitychange", on_visibility);
      window.removeEventListener("resize", hide);
      window.removeEventListener("blur", hide);
    };
  }, [id]);

  // Placed once its size is known.
  useLayoutEffect(() => {
    const node = box.current;
    if (!tip || !node) return;
    const place = tip_place(tip.anchor, node.offsetWidth, node.offsetHeight, {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    node.style.left = `${place.left}px`;
    node.style.top = `${place.top}px`;
    node.style.visibility = "visible";
  }, [tip]);

  if (!tip) return null;
  return (
    <div
      ref={box}
      id={id}
      role="tooltip"
      style={{ left: 0, top: 0, visibility: "hidden" }}
      className={
        "pointer-events-none fixed z-[1000] max-w-[min(480px,calc(100vw-16px))] rounded-[7px] border border-white/10 " +
        "bg-tip px-2 py-1 text-[12px] leading-[1.35] break-words text-text-2 shadow-[0_4px_14px_rgb(0_0_0/0.45)]"
      }
    >
      {tip.text}
    </div>
  );
}
