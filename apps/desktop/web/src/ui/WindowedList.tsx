// A list that keeps only the rows in view, and a margin around them, in the
// document. The rows above and below are stood in for by the list's own
// padding, from the heights the rows had when they were last drawn (or an
// estimate for rows never drawn). The list scrolls with its nearest
// scrolling ancestor, so it can sit anywhere in a page.

import { Fragment, useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

/** Prefix sums of the rows' heights: entry i is the top of row i, the last
 *  entry the height of the whole list. */
export function row_offsets(heights: readonly number[]): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i += 1) offsets[i + 1] = offsets[i]! + heights[i]!;
  return offsets;
}

/** The rows [start, end) that meet the band from `top` to `bottom` (list
 *  coordinates, in pixels). An empty band gives an empty range at its place. */
export function rows_in_band(offsets: Float64Array, top: number, bottom: number): [number, number] {
  const n = offsets.length - 1;
  // First row whose bottom lies below the band's top.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! > top) hi = mid;
    else lo = mid + 1;
  }
  const start = lo;
  // First row whose top lies at or below the band's bottom.
  hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! >= bottom) hi = mid;
    else lo = mid + 1;
  }
  return [start, Math.max(start, lo)];
}

function scroll_parent(node: HTMLElement): HTMLElement | null {
  for (let el = node.parentElement; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === "auto" || overflow === "scroll") return el;
  }
  return null;
}

interface Band {
  top: number;
  bottom: number;
}

// The part of the list the user sees, in list coordinates.
function visible_band(list: HTMLElement, scroller: HTMLElement | null): Band {
  const rect = list.getBoundingClientRect();
  const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
  const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
  const top = viewTop - rect.top;
  return { top, bottom: top + viewHeight };
}

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string;
  /** The height of a row that was never drawn, in pixels. */
  estimate: (item: T) => number;
  /** One row: a list item. */
  render: (item: T, index: number) => ReactNode;
  /** How far beyond the view rows are kept, in pixels. */
  margin?: number;
  className?: string;
}

export function WindowedList<T>({ items, itemKey, estimate, render, margin = 600, className }: WindowedListProps<T>) {
  const list = useRef<HTMLUListElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [band, setBand] = useState<Band>(() => ({
    top: 0,
    bottom: typeof window === "undefined" ? 800 : window.innerHeight,
  }));

  const offsets = useMemo(() => {
    const known = heights.current;
    return row_offsets(items.map((item) => known.get(itemKey(item)) ?? estimate(item)));
    // `measured` changes whenever a drawn row's height was taken anew.
  }, [items, itemKey, estimate, measured]);

  const [start, end] = rows_in_band(offsets, band.top - margin, band.bottom + margin);
  const range = useRef<[number, number]>([start, end]);
  range.current = [start, end];
  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;

  // Takes the band anew; draws again only when other rows come into range.
  const follow = useCallback(
    (scroller: HTMLElement | null) => {
      const node = list.current;
      if (!node) return;
      const next = visible_band(node, scroller);
      const [s, e] = rows_in_band(offsetsRef.current, next.top - margin, next.bottom + margin);
      if (s !== range.current[0] || e !== range.current[1]) setBand(next);
    },
    [margin],
  );

  const scrollerRef = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const node = list.current;
    if (!node) return;
    const scroller = scroll_parent(node);
    scrollerRef.current = scroller;
    const target: HTMLElement | Window = scroller ?? window;
    const on_scroll = () => follow(scroller);
    target.addEventListener("scroll", on_scroll, { passive: true });
    window.addEventListener("resize", on_scroll);
    // A change of the list's width may wrap rows anew: measure them again.
    let width = node.clientWidth;
    const resized = new ResizeObserver(() => {
      if (node.clientWidth !== width) {
        width = node.clientWidth;
        setMeasured((m) => m + 1);
      }
      follow(scroller);
    });
    resized.observe(node);
    if (scroller) resized.observe(scroller);
    follow(scroller);
    return () => {
      target.removeEventListener("scroll", on_scroll);
      window.removeEventListener("resize", on_scroll);
      resized.disconnect();
    };
  }, [follow]);

  // After each drawing: keep the drawn rows' heights, then check the band.
  useLayoutEffect(() => {
    const node = list.current;
    if (!node) return;
    let changed = false;
    const rows = node.children;
    for (let i = 0; i < rows.length && start + i < end; i += 1) {
      const key = itemKey(items[start + i]!);
      const h = (rows[i] as HTMLElement).getBoundingClientRect().height;
      // A row of a hidden list has no height: its estimate stays.
      if (h > 0 && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setMeasured((m) => m + 1);
    else follow(scrollerRef.current);
  });

  const total = offsets[offsets.length - 1]!;
  const rows: ReactNode[] = [];
  for (let i = start; i < end; i += 1) {
    const item = items[i]!;
    rows.push(<Fragment key={itemKey(item)}>{render(item, i)}</Fragment>);
  }
  return (
    <ul
      ref={list}
      className={className}
      style={{ paddingTop: offsets[start], paddingBottom: total - offsets[end]! }}
    >
      {rows}
    </ul>
  );
}
