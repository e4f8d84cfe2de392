import { CircleExclamationPoint } from "lucide-react";
import { join_classes } from "./classes";

// The line that tells why a page-level action failed.
export function ActionAlert({ text, className }: { text: string; className?: string }) {
  return (
    <p role="alert" className={join_classes("flex items-center gap-2 text-[12.5px] text-alert", className)}>
      <CircleExclamationPoint size={14} strokeWidth={2} aria-hidden className="shrink-0" />
      {text}
    </p>
  );
}
