// Building class lists, and letting a caller's classes win over a
// component's own setting of the same property.

// The parts that are not empty (false, null, undefined, "" and 0 are
// dropped), joined with single spaces in the order given.
export function join_classes(...parts: unknown[]): string {
  return parts.filter((p) => p !== false && p !== null && p !== undefined && p !== "" && p !== 0).join(" ");
}

const TEXT_SIZES = /^(xs|sm|base|lg|xl|\d+xl|\[[\d.]+(px|rem|em)\])$/;
const FONT_WEIGHTS = /^(thin|extralight|light|normal|medium|semibold|bold|extrabold|black|\[\d+\])$/;
const BORDER_WIDTH = /^(\d+|\[[\d.]+px\])?$/;
const TEXT_OTHER: Readonly<Record<string, string>> = {
  left: "text-align", center: "text-align", right: "text-align", justify: "text-align", start: "text-align",
  end: "text-align", wrap: "text-wrap", nowrap: "text-wrap", balance: "text-wrap", pretty: "text-wrap",
  ellipsis: "text-overflow", clip: "text-overflow",
};
const BORDER_STYLES = new Set(["solid", "dashed", "dotted", "double", "hidden", "none"]);
// A side's or axis's own border: "border-t", "border-x-2", "border-b-line".
const BORDER_SIDE = /^(x|y|t|r|b|l|s|e)(?:-(.*))?$/;
// Background utilities that set something other than the colour; gradients
// stay with the colour, as either paints the whole background.
const BG_OTHER: ReadonlyArray<[RegExp, string]> = [
  [/^clip-/, "bg-clip"],
  [/^origin-/, "bg-origin"],
  [/^blend-/, "bg-blend"],
  [/^(fixed|local|scroll)$/, "bg-attachment"],
  [/^(no-repeat|repeat(-x|-y|-round|-space)?)$/, "bg-repeat"],
  [/^(auto|cover|contain|size-.*)$/, "bg-size"],
  [/^(center|top|bottom|left|right|(top|bottom)-(left|right)|position-.*)$/, "bg-position"],
];
const DISPLAY = new Set(["block", "inline-block", "inline", "flex", "inline-flex", "grid", "inline-grid", "hidden", "contents"]);
const POSITION = new Set(["static", "relative", "absolute", "fixed", "sticky"]);
// Utility prefixes whose every value sets the same property, longest first.
const PREFIXES = [
  "rounded-tl", "rounded-tr", "rounded-bl", "rounded-br", "rounded-t", "rounded-b", "rounded-l", "rounded-r",
  "min-w", "max-w", "min-h", "max-h", "gap-x", "gap-y", "translate-x", "translate-y", "grid-cols",
  "backdrop-blur", "tracking", "leading", "duration", "opacity", "rounded", "shadow", "justify", "items",
  "inset", "size", "self", "ease", "gap", "top", "left", "right", "bottom", "px", "py", "pt", "pb", "pl",
  "pr", "mx", "my", "mt", "mb", "ml", "mr", "bg", "z", "w", "h", "p", "m",
];

// Prefixes short enough to begin a class name of the page's own; they count
// only with a size value ("my-4", "w-[120px]", "h-full").
const SIZED = new Set([
  "px", "py", "pt", "pb", "pl", "pr", "mx", "my", "mt", "mb", "ml", "mr", "p", "m", "w", "h", "z",
  "size", "gap", "gap-x", "gap-y", "inset", "top", "left", "right", "bottom", "min-w", "max-w", "min-h", "max-h",
]);
const SIZE_VALUE = /^(\d|\[|\(|(px|auto|full|screen|fit|min|max|none|dvh|svh|lvh|xs|sm|md|lg|xl|\dxl)$)/;

// Splits "hover:bg-white/6" into its variants ("hover:") and utility.
function split_variants(token: string): [string, string] {
  let depth = 0;
  let cut = 0;
  for (let i = 0; i < token.length; i += 1) {
    const c = token[i];
    if (c === "[" || c === "(") depth += 1;
    else if (c === "]" || c === ")") depth -= 1;
    else if (c === ":" && depth === 0) cut = i + 1;
  }
  return [token.slice(0, cut), token.slice(cut)];
}

// The property a utility sets, or the token itself when unknown.
export function class_group(token: string): string {
  const [variants, rest] = split_variants(token);
  const utility = rest.replace(/^!/, "").replace(/^-/, "");
  if (DISPLAY.has(utility)) return `${variants}display`;
  if (POSITION.has(utility)) return `${variants}position`;
  if (utility.startsWith("text-")) {
    const value = utility.slice(5);
    return `${variants}${TEXT_OTHER[value] ?? (TEXT_SIZES.test(value) ? "text-size" : "text-color")}`;
  }
  if (utility.startsWith("font-")) {
    return `${variants}${FONT_WEIGHTS.test(utility.slice(5)) ? "font-weight" : "font-family"}`;
  }
  if (utility === "border" || utility.startsWith("border-")) {
    const value = utility.slice(7);
    if (BORDER_STYLES.has(value)) return `${variants}border-style`;
    const side = BORDER_SIDE.exec(value);
    if (side) {
      const width = side[2] === undefined || BORDER_WIDTH.test(side[2]);
      return `${variants}border-${side[1]}-${width ? "width" : "color"}`;
    }
    return `${variants}${BORDER_WIDTH.test(value) ? "border-width" : "border-color"}`;
  }
  if (utility.startsWith("bg-")) {
    const value = utility.slice(3);
    const other = BG_OTHER.find(([pattern]) => pattern.test(value));
    if (other) return `${variants}${other[1]}`;
  }
  for (const prefix of PREFIXES) {
    if (utility === prefix) return `${variants}${prefix}`;
    if (!utility.startsWith(`${prefix}-`)) continue;
    const value = utility.slice(prefix.length + 1);
    if (SIZED.has(prefix) && !SIZE_VALUE.test(value)) continue;
    return `${variants}${prefix}`;
  }
  return token;
}

// A side or axis utility is overridden by its whole-box form as well
// (a caller's "p-0" replaces a component's "px-3").
const WHOLE: Readonly<Record<string, string>> = {
  px: "p", py: "p", pt: "p", pb: "p", pl: "p", pr: "p",
  mx: "m", my: "m", mt: "m", mb: "m", ml: "m", mr: "m",
  "rounded-t": "rounded", "rounded-b": "rounded", "rounded-l": "rounded", "rounded-r": "rounded",
  "rounded-tl": "rounded", "rounded-tr": "rounded", "rounded-bl": "rounded", "rounded-br": "rounded",
  "gap-x": "gap", "gap-y": "gap",
  "border-x-width": "border-width", "border-y-width": "border-width", "border-t-width": "border-width",
  "border-r-width": "border-width", "border-b-width": "border-width", "border-l-width": "border-width",
  "border-s-width": "border-width", "border-e-width": "border-width",
  "border-x-color": "border-color", "border-y-color": "border-color", "border-t-color": "border-color",
  "border-r-color": "border-color", "border-b-color": "border-color", "border-l-color": "border-color",
  "border-s-color": "border-color", "border-e-color": "border-color",
};

function overridden(group: string, taken: Set<string>): boolean {
  if (taken.has(group)) return true;
  const [variants, name] = split_variants(group);
  const whole = WHOLE[name];
  return whole !== undefined && taken.has(variants + whole);
}

// The component's own classes with those the caller's classes override
// removed, then the caller's classes.
export function override_classes(own: string, extra?: string | null | false): string {
  if (!extra) return own;
  const taken = new Set(extra.split(/\s+/).filter(Boolean).map(class_group));
  const kept = own.split(/\s+/).filter((token) => token && !overridden(class_group(token), taken));
  return join_classes(kept.join(" "), extra);
}
