import type { ComponentProps, ReactNode } from "react";
import { override_classes } from "./classes";

export function Panel({ className, ...rest }: ComponentProps<"div">) {
  return <div {...rest} className={override_classes("glass-panel overflow-hidden rounded-[12px] border", className)} />;
}

export function SectionTitle({ className, ...rest }: ComponentProps<"h2">) {
  return <h2 {...rest} className={override_classes("text-[13px] font-medium text-text-2", className)} />;
}

/** A figure not known yet: "…", named by `label` (the loading text) for
 *  tooltips and screen readers. */
export function PendingFigure({ label, className }: { label: string; className?: string }) {
  return (
    <span className={override_classes("text-text-3", className)} data-tip={label} aria-label={label}>
      …
    </span>
  );
}

export interface EmptyStateProps {
  icon?: ReactNode;
  title: ReactNode;
  text?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function EmptyState({ icon, title, text, className, children }: EmptyStateProps) {
  return (
    <div
      className={override_classes(
        "flex animate-rise flex-col items-center justify-center px-5 py-[90px] text-center",
        className,
      )}
    >
      {icon !== undefined && icon !== null && (
        <span aria-hidden="true" className="mb-3 text-text-3 [&>svg]:size-6">
          {icon}
        </span>
      )}
      <div className="mb-1.5 text-[15px] font-medium">{title}</div>
      {text !== undefined && text !== null && (
        <p className="max-w-[360px] text-[13.5px] leading-[1.5] text-balance text-text-2">{text}</p>
      )}
      {children !== undefined && children !== null && <div className="mt-5">{children}</div>}
    </div>
  );
}

export function PageHeader({ title, aside }: { title: ReactNode; aside?: ReactNode }) {
  return (
    <div className="mb-6 flex flex-wrap items-center justify-between gap-x-2.5">
      <h1 className="m-0 text-[28px] leading-[1.25] font-semibold tracking-[-0.02em]">{title}</h1>
      {aside !== undefined && aside !== null && (
        <div className="flex items-center gap-1 text-[13px] text-muted">{aside}</div>
      )}
    </div>
  );
}
