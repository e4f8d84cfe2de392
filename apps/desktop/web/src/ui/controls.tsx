import { ChevronDown } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ComponentProps } from "react";
import { join_classes, override_classes } from "./classes";
import { PendingFigure } from "./layout";

export interface SelectOption {
  value: string;
  label: string;
}

// The option whose value was picked, if any.
export function picked_option(options: readonly SelectOption[], value: string): SelectOption | undefined {
  return options.find((o) => o.value === value);
}

export interface SelectProps extends Omit<ComponentProps<"select">, "value" | "onChange"> {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
}

export function Select({ value, options, onChange, className, ...rest }: SelectProps) {
  return (
    <div className={override_classes("relative", className)}>
      <select
        {...rest}
        value={value}
        onChange={(e) => {
          const option = picked_option(options, e.target.value);
          if (option) onChange(option.value);
        }}
        className={
          "h-[30px] w-full cursor-pointer appearance-none rounded-[8px] border border-transparent bg-white/7 pr-7 pl-3 " +
          "text-[13px] text-text outline-none hover:bg-white/12 focus:border-accent/60"
        }
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} className="bg-elevated">
            {o.label}
          </option>
        ))}
      </select>
      <ChevronDown
        aria-hidden="true"
        size={12}
        className="pointer-events-none absolute top-1/2 right-2.5 -translate-y-1/2 text-text-2"
      />
    </div>
  );
}

export interface TabItem {
  id: string;
  label: string;
  /** The tab's count; null while it is not known yet. */
  count?: number | null;
}

// Where the highlight of SegmentedTabs stands: the index of the selected
// item (0 when none matches) and the CSS width and left offset.
export function tabs_highlight(items: readonly TabItem[], value: string) {
  const k = Math.max(1, items.length);
  const found = items.findIndex((item) => item.id === value);
  const index = found < 0 ? 0 : found;
  return {
    index,
    width: `calc((100% - 6px) / ${k})`,
    left: `calc(3px + ${index} * (100% - 6px) / ${k})`,
  };
}

export function SegmentedTabs({
  items,
  value,
  onChange,
  pendingLabel = "",
  className,
}: {
  items: readonly TabItem[];
  value: string;
  onChange: (id: string) => void;
  /** What a count not known yet is named (the loading text). */
  pendingLabel?: string;
  className?: string;
}) {
  const highlight = tabs_highlight(items, value);
  const strip = useRef<HTMLDivElement>(null);
  const [measured, set_measured] = useState<{ left: number; width: number } | null>(null);

  // The columns are equal while every tab fits its share; a tab whose label
  // and count need more keeps its full width and the others share the rest.
  // Then the highlight follows the selected tab as laid out.
  useLayoutEffect(() => {
    const node = strip.current;
    if (!node || typeof ResizeObserver !== "function") return;
    const measure = () => {
      const tabs = node.querySelectorAll<HTMLElement>('[role="tab"]');
      const tab = tabs[highlight.index];
      const widths = [...tabs].map((t) => t.offsetWidth);
      const equal = widths.every((w) => Math.abs(w - widths[0]!) <= 1);
      set_measured(!tab || equal ? null : { left: tab.offsetLeft, width: tab.offsetWidth });
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    for (const tab of node.querySelectorAll('[role="tab"]')) observer.observe(tab);
    return () => observer.disconnect();
  }, [highlight.index, items.length]);

  return (
    <div
      ref={strip}
      role="tablist"
      className={override_classes(
        "relative grid max-w-[600px] min-w-fit rounded-[11px] border border-white/7 bg-white/5 p-[3px]",
        className,
      )}
      style={{ gridTemplateColumns: `repeat(${Math.max(1, items.length)}, minmax(max-content, 1fr))` }}
    >
      <div
        aria-hidden="true"
        className={
          "absolute top-[3px] bottom-[3px] rounded-[8px] bg-white/12 shadow-[inset_0_1px_0_rgb(255_255_255/0.1),0_2px_6px_rgb(0_0_0/0.25)] " +
          "transition-[left,width] duration-350 ease-(--ease-spring)"
        }
        style={measured ? { width: measured.width, left: measured.left } : { width: highlight.width, left: highlight.left }}
      />
      {items.map((item) => {
        const selected = item.id === value;
        return (
          <button
            key={item.id}
            type="button"
            role="tab"
            aria-selected={selected}
            onClick={() => onChange(item.id)}
            className={join_classes(
              "relative flex h-[30px] items-center justify-center gap-1.5 truncate px-2.5 text-[13px] font-medium whitespace-nowrap transition-colors duration-200",
              selected ? "text-text" : "text-text-2 hover:text-text",
            )}
          >
            {item.label}
            {item.count === null && <PendingFigure label={pendingLabel} className="text-[12px]" />}
            {item.count !== undefined && item.count !== null && (
              <span className={join_classes("text-[12px]", selected ? "text-muted" : "text-faint")}>{item.count}</span>
            )}
          </button>
        );
      })}
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
  className,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label?: string;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={override_classes(
        join_classes(
          "relative h-[22px] w-[38px] shrink-0 rounded-full transition-colors duration-250 disabled:opacity-50",
          checked ? "bg-accent" : "bg-white/16",
        ),
        className,
      )}
    >
      <span
        aria-hidden="true"
        className={join_classes(
          "absolute top-0.5 left-0.5 size-[18px] rounded-full bg-white shadow-[0_1px_3px_rgb(0_0_0/0.35)]",
          "transition-transform duration-300 ease-[cubic-bezier(.3,1.3,.5,1)]",
          checked && "translate-x-4",
        )}
      />
    </button>
  );
}
