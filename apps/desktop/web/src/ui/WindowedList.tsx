// A list that keeps only the rows in view, and a margin around them, in the
// document. The rows above and below are stood in for by the list's own
// padding, from the heights the rows had when they were last drawn (or an
// estimate for rows never drawn). The list scrolls with its nearest
// scrolling ancestor, so it can sit anywhere in a page.
//
// A scroll frame costs little with tens of thousands of rows: the scroll
// handler reads only the scroller's offset (no layout), the list is drawn
// again only when other rows come into range, and a drawn row whose height
// differs from its estimate updates the row tops from that row on, not the
// whole list.

import {
  Fragment,
  useCallback,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type ReactNode,
} from "react";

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

/** The rows' heights and tops for one list of items. A height starts as
 *  the one the row had when last drawn, else as its estimate; rows whose
 *  estimates are equal are taken to be alike, so once the first of them
 *  was drawn, the others not yet drawn take its height. */
export class RowGeometry {
  private readonly sizes: Float64Array;
  private readonly estimates: Float64Array;
  private readonly drawn: Uint8Array;
  private readonly tops: Float64Array;
  // Tops from this row on are out of date.
  private stale = 0;

  /** `known(i)` is row i's height when last drawn, if it was. `learned`
   *  maps an estimate to the height its rows were drawn with. */
  constructor(
    count: number,
    known: (index: number) => number | undefined,
    estimate: (index: number) => number,
    private readonly learned: Map<number, number> = new Map(),
  ) {
    this.sizes = new Float64Array(count);
    this.estimates = new Float64Array(count);
    this.drawn = new Uint8Array(count);
    this.tops = new Float64Array(count + 1);
    for (let i = 0; i < count; i += 1) {
      const guess = estimate(i);
      this.estimates[i] = guess;
      const h = known(i);
      if (h !== undefined) {
        this.sizes[i] = h;
        this.drawn[i] = 1;
      } else {
        this.sizes[i] = learned.get(guess) ?? guess;
      }
    }
  }

  get count(): number {
    return this.sizes.length;
  }

  /** Takes row i's height as drawn; true when the geometry changed. */
  measure(index: number, height: number): boolean {
    const guess = this.estimates[index]!;
    this.drawn[index] = 1;
    let changed = false;
    if (this.sizes[index] !== height) {
      this.sizes[index] = height;
      this.stale = Math.min(this.stale, index);
      changed = true;
    }
    // The first row of an estimate drawn sets the height for its kind; a
    // row unlike the others of its estimate does not move them all.
    if (!this.learned.has(guess)) {
      this.learned.set(guess, height);
      // Rows of this estimate not drawn yet are taken to be as tall.
      for (let i = 0; i < this.sizes.length; i += 1) {
        if (this.drawn[i] === 0 && this.estimates[i] === guess && this.sizes[i] !== height) {
          this.sizes[i] = height;
          this.stale = Math.min(this.stale, i);
          changed = true;
        }
      }
    }
    return changed;
  }

  /** Entry i is the top of row i, the last entry the list's height. */
  offsets(): Float64Array {
    const n = this.sizes.length;
    if (this.stale <= n) {
      for (let i = this.stale; i < n; i += 1) this.tops[i + 1] = this.tops[i]! + this.sizes[i]!;
      this.stale = n + 1;
    }
    return this.tops;
  }
}

/** The document slot of each row key in `keys`. A row still drawn keeps
 *  its slot; a row coming into range takes a slot a row that left gave up,
 *  so its elements are reused rather than made anew; only when none is free
 *  does it take the lowest unused number. */
export function assign_slots(previous: ReadonlyMap<string, number>, keys: readonly string[]): Map<string, number> {
  const next = new Map<string, number>();
  const taken = new Set<number>();
  for (const key of keys) {
    const slot = previous.get(key);
    if (slot !== undefined) {
      next.set(key, slot);
      taken.add(slot);
    }
  }
  const freed: number[] = [];
  for (const slot of previous.values()) if (!taken.has(slot)) freed.push(slot);
  freed.sort((a, b) => b - a); // popped lowest first
  let fresh = 0;
  for (const key of keys) {
    if (next.has(key)) continue;
    let slot = freed.pop();
    if (slot === undefined) {
      while (taken.has(fresh)) fresh += 1;
      slot = fresh;
    }
    next.set(key, slot);
    taken.add(slot);
  }
  return next;
}

/** Where PageUp, PageDown, Home or End take a scroller whose offset is
 *  `top`, view `view` high over content `height` high; null for any other
 *  key. A page is WebKit's own step: seven eighths of the view, or all of
 *  it but 40 px when that is more. End asks for the farthest offset the
 *  content has. */
export function page_key_offset(key: string, top: number, view: number, height: number): number | null {
  const page = Math.max(1, view * 0.875, view - 40);
  const end = Math.max(0, height - view);
  switch (key) {
    case "PageDown":
      return Math.min(end, top + page);
    case "PageUp":
      return Math.max(0, top - page);
    case "Home":
      return 0;
    case "End":
      return end;
    default:
      return null;
  }
}

// Elements that use the page keys themselves (text, choices, sliders).
function uses_page_keys(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (target as HTMLInputElement).type;
    return !["button", "checkbox", "radio", "submit", "reset", "image", "file", "color"].includes(type);
  }
  const role = target.getAttribute("role");
  return role === "listbox" || role === "slider" || role === "spinbutton" || role === "combobox";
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

// Where the list's top lies in its scroller's content, in pixels. Read
// after each drawing and resize; a scroll moves the content, not this.
function list_top(list: HTMLElement, scroller: HTMLElement | null): number {
  const rect = list.getBoundingClientRect();
  if (!scroller) return rect.top + window.scrollY;
  return rect.top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop;
}

// The part of the list the user sees, in list coordinates: scroll offsets
// only, which a scroll frame has at hand without a layout.
function visible_band(scroller: HTMLElement | null, top: number): Band {
  const scrolled = scroller ? scroller.scrollTop : window.scrollY;
  const height = scroller ? scroller.clientHeight : window.innerHeight;
  return { top: scrolled - top, bottom: scrolled - top + height };
}

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string;
  /** The height of a row that was never drawn, in pixels. Rows given the
   *  same estimate are taken to be alike until drawn. */
  estimate: (item: T) => number;
  /** One row: a list item. */
  render: (item: T, index: number) => ReactNode;
  /** How far beyond the view rows are kept, in pixels. */
  margin?: number;
  className?: string;
  /** Rows coming into view reuse the elements of rows that left it, which
   *  scrolls with far less work and garbage. Only for rows that keep no
   *  state of their own: a reused row is the same component given another
   *  item. */
  recycle?: boolean;
}

export function WindowedList<T>({
  items,
  itemKey,
  estimate,
  render,
  margin = 600,
  className,
  recycle = false,
}: WindowedListProps<T>) {
  const list = useRef<HTMLUListElement>(null);
  // Heights of rows drawn before, by key, across changes of the items (a
  // search, a filter); and the height each estimate was found to have.
  const heights = useRef(new Map<string, number>());
  const learned = useRef(new Map<number, number>());
  // Counts geometry changes found after a drawing: it draws the list again.
  const [, setMeasured] = useState(0);
  const [band, setBand] = useState<Band>(() => ({
    top: 0,
    bottom: typeof window === "undefined" ? 800 : window.innerHeight,
  }));

  const geometry = useMemo(() => {
    const known = heights.current;
    return new RowGeometry(
      items.length,
      (i) => known.get(itemKey(items[i]!)),
      (i) => estimate(items[i]!),
      learned.current,
    );
  }, [items, itemKey, estimate]);

  const offsets = geometry.offsets();
  const [start, end] = rows_in_band(offsets, band.top - margin, band.bottom + margin);
  const range = useRef<[number, number]>([start, end]);
  range.current = [start, end];
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const top = useRef(0);
  const scrollerRef = useRef<HTMLElement | null>(null);
  // The view is at the very end of the scroller with the list's end in it.
  // Rows drawn there for the first time may be taller than estimated (a
  // wrapped error text): the view then follows the end as they are
  // measured, so that End, or the scrollbar dragged down, shows the last
  // row rather than stopping short of it.
  const pinned = useRef(false);

  // Takes the band anew; draws again only when other rows come into range.
  const follow = useCallback(() => {
    const scroller = scrollerRef.current;
    const next = visible_band(scroller, top.current);
    const offsets = geometryRef.current.offsets();
    // The scroller's height is read only when the list's end is in view.
    pinned.current =
      scroller !== null &&
      scroller.scrollTop > 0 &&
      next.bottom >= offsets[offsets.length - 1]! - 1 &&
      scroller.scrollTop >= scroller.scrollHeight - scroller.clientHeight - 1;
    const [s, e] = rows_in_band(offsets, next.top - margin, next.bottom + margin);
    if (s !== range.current[0] || e !== range.current[1]) setBand(next);
  }, [margin]);

  useLayoutEffect(() => {
    const node = list.current;
    if (!node) return;
    const scroller = scroll_parent(node);
    scrollerRef.current = scroller;
    const target: HTMLElement | Window = scroller ?? window;
    const on_resize = () => {
      top.current = list_top(node, scroller);
      follow();
    };
    // The page keys scroll the list wherever the focus is: WebKit scrolls
    // the focused element's scroller, and a row that held the focus may
    // have left the document since (its row scrolled out of range), which
    // would leave the keys scrolling nothing.
    const on_key = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (!scroller || uses_page_keys(e.target)) return;
      const to = page_key_offset(e.key, scroller.scrollTop, scroller.clientHeight, scroller.scrollHeight);
      if (to === null) return;
      e.preventDefault();
      scroller.scrollTop = to;
      if (e.key === "End") pinned.current = true;
    };
    target.addEventListener("scroll", follow, { passive: true });
    window.addEventListener("resize", on_resize);
    window.addEventListener("keydown", on_key);
    // A change of the list's width may wrap rows anew: measure them again.
    let width = node.clientWidth;
    const resized = new ResizeObserver(() => {
      if (node.clientWidth !== width) {
        width = node.clientWidth;
        learned.current.clear();
        setMeasured((m) => m + 1);
      }
      on_resize();
    });
    resized.observe(node);
    if (scroller) resized.observe(scroller);
    on_resize();
    return () => {
      target.removeEventListener("scroll", follow);
      window.removeEventListener("resize", on_resize);
      window.removeEventListener("keydown", on_key);
      resized.disconnect();
    };
  }, [follow]);

  // Other items (another tab, a search) are another list: its end is not
  // followed until the view reaches it.
  const pinnedItems = useRef(items);
  if (pinnedItems.current !== items) {
    pinnedItems.current = items;
    pinned.current = false;
  }

  // The row keys drawn, by slot (see `recycle`), and the key of the row
  // that holds the focus.
  const slots = useRef(new Map<string, number>());
  const focused = useRef<string | null>(null);
  const keys: string[] = [];
  for (let i = start; i < end; i += 1) keys.push(itemKey(items[i]!));
  const assigned = recycle ? assign_slots(slots.current, keys) : null;
  const drawnKeys = useRef(keys);

  // After each drawing: keep the drawn rows' heights, then check the band.
  useLayoutEffect(() => {
    const node = list.current;
    if (!node) return;
    drawnKeys.current = keys;
    if (assigned) {
      slots.current = assigned;
      // A focused row whose elements now show another item loses the focus,
      // as it would when its row left the document.
      const active = document.activeElement;
      if (focused.current !== null && active instanceof HTMLElement && node.contains(active)) {
        const row = [...node.children].findIndex((li) => li.contains(active));
        if (keys[row] !== focused.current) {
          focused.current = null;
          active.blur();
        }
      }
    }
    let changed = false;
    const rows = node.children;
    for (let i = 0; i < rows.length && start + i < end; i += 1) {
      const h = (rows[i] as HTMLElement).getBoundingClientRect().height;
      // A row of a hidden list has no height: its estimate stays.
      if (h <= 0) continue;
      const item = items[start + i]!;
      if (geometry.measure(start + i, h)) changed = true;
      // Only heights that differ from their estimate's are worth keeping.
      if (learned.current.get(estimate(item)) === h) heights.current.delete(itemKey(item));
      else heights.current.set(itemKey(item), h);
    }
    top.current = list_top(node, scrollerRef.current);
    if (changed) {
      setMeasured((m) => m + 1);
      return;
    }
    const scroller = scrollerRef.current;
    if (pinned.current && scroller) {
      const end = scroller.scrollHeight - scroller.clientHeight;
      // The scroll event that follows takes the band anew.
      if (scroller.scrollTop < end - 1) {
        scroller.scrollTop = end;
        return;
      }
    }
    follow();
  });

  const total = offsets[offsets.length - 1]!;
  const rows: ReactNode[] = [];
  for (let i = start; i < end; i += 1) {
    const key = keys[i - start]!;
    const slot = assigned ? `slot-${assigned.get(key)!}` : key;
    rows.push(<Fragment key={slot}>{render(items[i]!, i)}</Fragment>);
  }
  const on_focus = recycle
    ? (e: FocusEvent<HTMLUListElement>) => {
        const row = [...e.currentTarget.children].findIndex((li) => li.contains(e.target));
        focused.current = drawnKeys.current[row] ?? null;
      }
    : undefined;
  return (
    <ul
      ref={list}
      className={className}
      onFocus={on_focus}
      style={{ paddingTop: offsets[start], paddingBottom: total - offsets[end]! }}
    >
      {rows}
    </ul>
  );
}
