// True only when the page can query media features and the system asks for
// reduced motion.
export function prefers_reduced_motion(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** Starts the element's animations at the origin of the page's clock, so
 *  the held steps of every endless animation on the page (glints, pings)
 *  fall in the same frames instead of each one asking for its own. A ref
 *  callback: the element is in the page. */
export function align_to_page_clock(node: Element | null): void {
  if (!node || typeof node.getAnimations !== "function") return;
  for (const animation of node.getAnimations()) animation.startTime = 0;
}
