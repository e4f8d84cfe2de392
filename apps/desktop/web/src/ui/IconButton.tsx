// A button that shows only an icon. Its label is both its tooltip (drawn by
// the page, see Tooltip.tsx) and its accessible name; a button with a
// pressed state (`pressed` given) reports it to assistive technology.

import type { LucideIcon } from "lucide-react";
import type { ComponentProps } from "react";
import { override_classes } from "./classes";

export interface IconButtonProps extends Omit<ComponentProps<"button">, "type" | "children" | "aria-label"> {
  label: string;
  icon: LucideIcon;
  iconSize?: number;
  strokeWidth?: number;
  // Drawn mirrored left to right (the title bar's "restore" squares).
  mirrored?: boolean;
  pressed?: boolean;
}

// The shape and colours come from the caller's classes.
const BASE = "flex shrink-0 items-center justify-center transition-colors duration-150";

export function IconButton({
  label,
  icon: Icon,
  iconSize = 14,
  strokeWidth,
  mirrored,
  pressed,
  className,
  ...rest
}: IconButtonProps) {
  return (
    <button
      {...rest}
      type="button"
      data-tip={label}
      aria-label={label}
      aria-pressed={pressed}
      className={override_classes(BASE, className)}
    >
      <Icon size={iconSize} strokeWidth={strokeWidth} className={mirrored ? "-scale-x-100" : undefined} aria-hidden />
    </button>
  );
}
