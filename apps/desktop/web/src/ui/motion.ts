// True only when the page can query media features and the system asks for
// reduced motion.
export function prefers_reduced_motion(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return false;
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}
