import type { ComponentProps, ReactNode } from "react";
import { join_classes, override_classes } from "./classes";

export interface TextFieldProps extends ComponentProps<"input"> {
  leadingIcon?: ReactNode;
  trailing?: ReactNode;
  invalid?: boolean;
  boxClassName?: string;
  liquid?: boolean;
}

const NORMAL_BOX = "h-9 rounded-[10px] bg-white/5 px-3";
const LIQUID_BOX =
  "h-[52px] rounded-[14px] bg-white/5 pl-4 pr-1.5 shadow-[inset_0_1px_0_rgb(255_255_255/0.06)] " +
  "backdrop-blur-[30px] backdrop-saturate-[1.6]";

// A one-row box: the leading icon, the input and the trailing content. A
// ref given to it reaches the input.
export function TextField({
  leadingIcon,
  trailing,
  invalid = false,
  className,
  boxClassName,
  liquid = false,
  ...rest
}: TextFieldProps) {
  const box = join_classes(
    "flex items-center gap-2.5 border transition-[border-color] duration-150",
    liquid ? LIQUID_BOX : NORMAL_BOX,
    invalid ? "border-err/50" : liquid ? "border-white/9" : "border-white/8",
    "focus-within:border-accent/60",
  );
  return (
    <div className={override_classes(box, boxClassName)}>
      {leadingIcon !== undefined && leadingIcon !== null && (
        <span aria-hidden="true" className="flex shrink-0 text-text-2">
          {leadingIcon}
        </span>
      )}
      <input
        {...rest}
        aria-invalid={invalid ? true : undefined}
        className={override_classes(
          "h-full min-w-0 flex-1 bg-transparent text-[13.5px] text-text outline-none",
          className,
        )}
      />
      {trailing}
    </div>
  );
}
