import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { glide_value, number_text } from "./AnimatedNumber";
import { Pin } from "lucide-react";
import { Badge, ProviderBadge } from "./Badge";
import { Button } from "./Button";
import { IconButton } from "./IconButton";
import { class_group, join_classes, override_classes } from "./classes";
import { picked_option, SegmentedTabs, Switch, tabs_highlight } from "./controls";
import { EmptyState } from "./layout";
import { prefers_reduced_motion } from "./motion";
import { CellBar, cell_states, LinearProgress, ProgressBar, ProgressRing, ring_geometry, ring_label } from "./progress";
import { provider_label } from "./providers";
import { tip_place } from "./Tooltip";
import { whole_percent } from "../lib/format";

const html = (node: React.ReactElement) => renderToStaticMarkup(node);

describe("join_classes and override_classes", () => {
  it("drops empty parts and keeps order", () => {
    expect(join_classes("a", false, null, undefined, "", 0, "b", "c d")).toBe("a b c d");
  });

  it.each([
    ["h-8 px-3 rounded-[9px]", "h-10", "px-3 rounded-[9px] h-10"],
    ["px-3 py-1 text-[13px] text-text-2", "p-0 text-text", "text-[13px] p-0 text-text"],
    ["hover:bg-white/7 bg-white/5", "hover:bg-accent", "bg-white/5 hover:bg-accent"],
    ["disabled:opacity-55 opacity-100", "disabled:opacity-30", "opacity-100 disabled:opacity-30"],
    ["border border-white/8", "border-err", "border border-err"],
    ["rounded-[12px] flex", "rounded-none mt-4", "flex rounded-none mt-4"],
    ["font-medium font-mono", "font-semibold", "font-mono font-semibold"],
  ])("%s with %s → %s", (own, extra, result) => {
    expect(override_classes(own, extra)).toBe(result);
  });

  it.each([
    ["text-text-2 text-[13px]", "text-center", "text-text-2 text-[13px] text-center"],
    ["text-text truncate", "text-balance", "text-text truncate text-balance"],
    ["border border-line", "border-t", "border border-line border-t"],
    ["border-t border-line", "border-dashed", "border-t border-line border-dashed"],
    ["rounded-[10px] bg-white/5", "bg-clip-padding", "rounded-[10px] bg-white/5 bg-clip-padding"],
    ["bg-white/5 bg-no-repeat", "bg-cover bg-center", "bg-white/5 bg-no-repeat bg-cover bg-center"],
    ["text-left text-text", "text-center", "text-text text-center"],
    ["border-t-2 border-line", "border-t", "border-line border-t"],
    ["border-t border-b", "border-0", "border-0"],
    ["bg-white/5 bg-clip-border", "bg-accent bg-clip-padding", "bg-accent bg-clip-padding"],
  ])("a component's colour stays under %s with %s → %s", (own, extra, result) => {
    expect(override_classes(own, extra)).toBe(result);
  });

  it("groups utilities by the property they set", () => {
    expect(class_group("text-[13.5px]")).toBe("text-size");
    expect(class_group("text-accent/60")).toBe("text-color");
    expect(class_group("hover:bg-white/6")).toBe("hover:bg");
    expect(class_group("my-own-class")).toBe("my-own-class");
  });
});

describe("badges", () => {
  it.each([
    ["youtube", "YouTube", "text-err"],
    ["ytdlp", "Видеохостинг · yt-dlp", "text-text-3"],
    ["kinescope", "Kinescope", "text-text-2"],
    ["vimeo-x", "vimeo-x", "text-text-3"],
  ])("ProviderBadge %s", (provider, label, colour) => {
    const markup = html(<ProviderBadge provider={provider} />);
    expect(markup).toContain(`>${label}<`);
    expect(markup).toContain(colour);
    expect(provider_label(provider)).toBe(label);
  });

  it("an accent badge is grey, not blue", () => {
    expect(html(<Badge tone="accent">x</Badge>)).toContain("text-text-2");
  });
});

describe("Button", () => {
  it("while loading shows the spinner instead of the icon, keeps its children and is busy and disabled", () => {
    const markup = html(
      <Button loading icon={<i data-icon="" />}>
        Сохранить
      </Button>,
    );
    expect(markup).toContain('aria-busy="true"');
    expect(markup).toContain("disabled");
    expect(markup).toContain("animate-spin-fast");
    expect(markup).not.toContain("data-icon");
    expect(markup).toContain("Сохранить");
  });

  it("not loading carries no aria-busy and is a plain button", () => {
    const markup = html(<Button icon={<i data-icon="" />}>Ок</Button>);
    expect(markup).not.toContain("aria-busy");
    expect(markup).toContain('type="button"');
    expect(markup).toContain("data-icon");
  });

  it("lets the caller's height win", () => {
    const markup = html(<Button className="h-12">x</Button>);
    expect(markup).toContain("h-12");
    expect(markup).not.toContain("h-[34px]");
  });
});

describe("IconButton", () => {
  it("names itself and its tooltip by its label; reports a pressed state only when given one", () => {
    const plain = html(<IconButton label="Закрыть" icon={Pin} onClick={() => {}} className="size-8 text-text-2" />);
    expect(plain).toContain('type="button"');
    expect(plain).toContain('data-tip="Закрыть"');
    expect(plain).toContain('aria-label="Закрыть"');
    expect(plain).not.toContain("aria-pressed");
    expect(plain).toContain('class="flex shrink-0 items-center justify-center transition-colors duration-150 size-8 text-text-2"');
    expect(plain).toMatch(/<svg[^>]*aria-hidden="true"/);
    expect(html(<IconButton label="Закрепить" icon={Pin} pressed onClick={() => {}} />)).toContain('aria-pressed="true"');
    expect(html(<IconButton label="Закрепить" icon={Pin} pressed={false} onClick={() => {}} />)).toContain(
      'aria-pressed="false"',
    );
  });
});

describe("progress displays", () => {
  it("ProgressBar with 0.456 is 45.6 % wide and reads 45, the whole percent the page shows", () => {
    const markup = html(<ProgressBar value={0.456} label="x" />);
    expect(markup).toContain('aria-valuenow="45"');
    expect(markup).toContain("width:45.6%");
    expect(markup).toContain("bar-glint");
  });

  it.each([
    [0.456, "45"],
    [0.999, "99"],
    [0.29, "29"],
    [0.005, "0"],
  ])("every progress display with %s reads %s %%, the whole percent the figures beside it show", (value, reads) => {
    expect(`${whole_percent(value)}`).toBe(reads);
    for (const node of [
      <ProgressBar value={value} label="x" />,
      <CellBar value={value} label="x" />,
      <LinearProgress value={value} label="x" />,
    ])
      expect(html(node)).toContain(`aria-valuenow="${reads}"`);
  });

  it.each([null, Number.NaN, Number.POSITIVE_INFINITY])("ProgressBar with %s slides and has no value", (value) => {
    const markup = html(<ProgressBar value={value} />);
    expect(markup).not.toContain("aria-valuenow");
    expect(markup).toContain("animate-indeterminate");
  });

  it("ProgressBar clamps and paused bars do not glint", () => {
    expect(html(<ProgressBar value={1.7} />)).toContain('aria-valuenow="100"');
    const paused = html(<ProgressBar value={-0.2} tone="paused" />);
    expect(paused).toContain('aria-valuenow="0"');
    expect(paused).not.toContain("bar-glint");
  });

  it("ProgressRing names the label and the whole percent rounded down", () => {
    expect(ring_label("Общий прогресс", 0.999)).toBe("Общий прогресс: 99%");
    expect(ring_label("Общий прогресс", null)).toBe("Общий прогресс: 0%");
    expect(ring_label(undefined, 0.5)).toBeUndefined();
    expect(ring_label("Общий прогресс", 29 / 100)).toBe("Общий прогресс: 29%");
    expect(html(<ProgressRing value={0.29} />)).toContain('data-value="29%"');
    const markup = html(<ProgressRing value={0.999} label="Общий прогресс" />);
    expect(markup).toContain('aria-label="Общий прогресс: 99%"');
    expect(markup).toContain('data-value="99%"');
    const g = ring_geometry(76, 6, 0.25);
    expect(g.radius).toBe(35);
    expect(g.offset).toBeCloseTo(g.circumference * 0.75);
  });

  it("LinearProgress with a non-finite value is empty at 0", () => {
    const markup = html(<LinearProgress value={Number.NaN} />);
    expect(markup).toContain('aria-valuenow="0"');
    expect(markup).toContain("width:0%");
    expect(html(<LinearProgress indeterminate />)).not.toContain("aria-valuenow");
  });

  it.each<[number | null, "download" | "paused" | "done", number, string]>([
    [0.5, "download", 32, `${"f".repeat(16)}l${"e".repeat(15)}`],
    [1, "download", 32, "f".repeat(32)],
    [0.5, "paused", 32, `${"f".repeat(16)}${"e".repeat(16)}`],
    [0, "download", 4, "leee"],
    [null, "download", 3, "www"],
    [null, "paused", 16, "e".repeat(16)],
    [0.99, "done", 4, "fffe"],
  ])("CellBar %s %s over %i cells", (value, tone, cells, pattern) => {
    expect(
      cell_states(value, tone, cells)
        .map((s) => s[0])
        .join(""),
    ).toBe(pattern);
  });

  it("CellBar staggers the waiting wave by 45 ms a cell", () => {
    const markup = html(<CellBar value={null} cells={3} />);
    expect(markup).toContain("animation-delay:90ms");
    expect(markup).not.toContain("aria-valuenow");
  });
});

describe("controls", () => {
  it("SegmentedTabs with no matching value highlights the first column and selects none", () => {
    const items = [
      { id: "a", label: "A", count: 0 },
      { id: "b", label: "B" },
    ];
    expect(tabs_highlight(items, "zzz")).toEqual({
      index: 0,
      width: "calc((100% - 6px) / 2)",
      left: "calc(3px + 0 * (100% - 6px) / 2)",
    });
    expect(tabs_highlight(items, "b").index).toBe(1);
    const markup = html(<SegmentedTabs items={items} value="zzz" onChange={() => {}} />);
    expect(markup).not.toContain('aria-selected="true"');
    expect(markup).toContain(">0<");
  });

  it("Select reports the option's value, never its label, and nothing for an unknown value", () => {
    const options = [{ value: "3", label: "Три" }];
    expect(picked_option(options, "3")?.value).toBe("3");
    expect(picked_option(options, "Три")).toBeUndefined();
  });

  it("Switch shows its state", () => {
    const markup = html(<Switch checked onChange={() => {}} label="Уведомления" />);
    expect(markup).toContain('role="switch"');
    expect(markup).toContain('aria-checked="true"');
    expect(markup).toContain("translate-x-4");
  });
});

describe("AnimatedNumber", () => {
  it("eases out and ends at the target", () => {
    expect(glide_value(0, 100, 0, 700)).toBe(0);
    expect(glide_value(0, 100, 350, 700)).toBeCloseTo(87.5);
    expect(glide_value(0, 100, 900, 700)).toBe(100);
    expect(glide_value(40, 100, 10, 0)).toBe(100);
    expect(number_text(99.99, "%")).toBe("99%");
  });

  it("knows no reduced motion without media queries", () => {
    expect(prefers_reduced_motion()).toBe(false);
  });
});

describe("EmptyState", () => {
  it("shows no action area without children", () => {
    expect(html(<EmptyState title="Пусто" text="Ничего" />)).not.toContain("mt-5");
    expect(html(<EmptyState title="Пусто">action</EmptyState>)).toContain("mt-5");
  });
});

describe("tip_place", () => {
  const view = { width: 1200, height: 760 };
  it.each([
    ["under the element", { left: 300, top: 100, bottom: 120 }, 200, 24, { left: 300, top: 126 }],
    ["above it at the window's bottom", { left: 300, top: 720, bottom: 740 }, 200, 24, { left: 300, top: 690 }],
    ["moved left at the window's right edge", { left: 1100, top: 100, bottom: 120 }, 300, 24, { left: 892, top: 126 }],
    ["inside the window when wider than the room left of it", { left: 2, top: 100, bottom: 120 }, 300, 24, { left: 8, top: 126 }],
  ])("%s", (_, anchor, width, height, place) => {
    expect(tip_place(anchor, width, height, view)).toEqual(place);
  });
});
