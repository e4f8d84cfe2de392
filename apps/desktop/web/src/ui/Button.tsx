import type { ComponentProps, ReactNode } from "react";
import { override_classes } from "./classes";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";
export type ButtonSize = "md" | "sm";

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-text font-semibold text-bg hover:bg-white",
  secondary: "bg-white/7 font-medium text-text hover:bg-white/12",
  ghost: "bg-transparent text-muted hover:bg-white/6 hover:text-text",
  danger: "bg-danger/14 font-medium text-err hover:bg-danger/22",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-8 gap-1.5 rounded-[9px] px-3 text-[13px]",
  md: "h-[34px] gap-2 rounded-[9px] px-3.5 text-[13.5px]",
};

const BASE =
  "inline-flex items-center justify-center whitespace-nowrap select-none " +
  "transition-[background-color,border-color,color,transform,opacity,filter] duration-150 ease-(--ease-k) " +
  "active:scale-[0.98] disabled:pointer-events-none disabled:opacity-55";

export function Spinner() {
  return (
    <span
      aria-hidden="true"
      className="inline-block size-3.5 shrink-0 animate-spin-fast rounded-full border-2 border-current border-r-transparent"
    />
  );
}

export interface ButtonProps extends Omit<ComponentProps<"button">, "type"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  icon?: ReactNode;
  type?: "button" | "submit" | "reset";
}

export function Button({
  variant = "primary",
  size = "md",
  loading = false,
  icon,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      disabled={Boolean(disabled) || loading}
      aria-busy={loading ? true : undefined}
      className={override_classes(`${BASE} ${VARIANTS[variant]} ${SIZES[size]}`, className)}
    >
      {loading ? <Spinner /> : icon}
      {children}
    </button>
  );
}
