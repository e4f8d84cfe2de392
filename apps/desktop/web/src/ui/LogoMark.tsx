import { override_classes } from "./classes";

export function LogoMark({ size = 22, className }: { size?: number; className?: string }) {
  const inner = 0.55 * size;
  return (
    <span
      aria-hidden="true"
      className={override_classes("inline-flex shrink-0 items-center justify-center bg-text", className)}
      style={{ width: size, height: size, borderRadius: 0.32 * size }}
    >
      <svg width={inner} height={inner} viewBox="0 0 12 12" fill="none">
        <path
          d="M6 1.5v6M3.2 5 6 7.8 8.8 5M2.5 10.5h7"
          className="stroke-bg"
          strokeWidth={1.6}
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
    </span>
  );
}
