// The custom title bar: a drag region and the three window buttons.

import { Copy, Minus, Square, X, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { shell_present } from "../lib/transport";
import { UiText } from "../text/ui_text";
import { join_classes } from "../ui";
import {
  on_window_resized,
  window_close,
  window_is_maximized,
  window_minimize,
  window_toggle_maximize,
} from "../lib/window";

// Window buttons report nothing when the shell refuses: the state keeps its last value.
const act = (op: () => Promise<unknown>) => () => {
  if (shell_present()) op().catch(() => {});
};

interface WindowButtonProps {
  label: string;
  icon: LucideIcon;
  size: number;
  stroke: number;
  mirrored?: boolean;
  danger?: boolean;
  onClick: () => void;
}

// Whether the pointer is over a window button. Kept by the page rather than
// by :hover, which stays set when the window is hidden under the pointer (to
// the tray, say) and shown again elsewhere: the engine never sees it leave.
function usePointerOver() {
  const [over, setOver] = useState(false);
  useEffect(() => {
    const away = () => setOver(false);
    window.addEventListener("blur", away);
    window.addEventListener("focus", away);
    document.addEventListener("visibilitychange", away);
    return () => {
      window.removeEventListener("blur", away);
      window.removeEventListener("focus", away);
      document.removeEventListener("visibilitychange", away);
    };
  }, []);
  const on = () => setOver(true);
  return { over, handlers: { onPointerEnter: on, onPointerMove: on, onPointerLeave: () => setOver(false) } };
}

function WindowButton({ label, icon: Icon, size, stroke, mirrored, danger, onClick }: WindowButtonProps) {
  const { over, handlers } = usePointerOver();
  return (
    <button
      type="button"
      data-tip={label}
      aria-label={label}
      onClick={onClick}
      {...handlers}
      className={join_classes(
        "flex h-full w-[46px] items-center justify-center transition-colors duration-150",
        over && (danger ? "bg-[#e5484d] text-white" : "bg-white/6 text-text"),
      )}
    >
      <Icon size={size} strokeWidth={stroke} className={mirrored ? "-scale-x-100" : undefined} aria-hidden />
    </button>
  );
}

export function TitleBar() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!shell_present()) return;
    let alive = true;
    const ask = () =>
      window_is_maximized()
        .then((m) => alive && setMaximized(m))
        .catch(() => {});
    ask();
    let unlisten: (() => void) | undefined;
    on_window_resized(ask)
      .then((stop) => {
        if (alive) unlisten = stop;
        else stop();
      })
      .catch(() => {});
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const t = UiText.window;
  return (
    <header data-drag-region className="-mt-2.5 -mr-2.5 flex h-[30px] shrink-0 items-stretch text-[12px] text-text-2">
      <div data-drag-region className="flex-1">
        <span className="sr-only">RUROV</span>
      </div>
      <div role="group" aria-label="Управление окном" className="flex">
        <WindowButton label={t.minimize} icon={Minus} size={12} stroke={1.4} onClick={act(window_minimize)} />
        {maximized ? (
          <WindowButton
            label={t.restore}
            icon={Copy}
            size={12}
            stroke={1.6}
            mirrored
            onClick={act(window_toggle_maximize)}
          />
        ) : (
          <WindowButton label={t.maximize} icon={Square} size={10} stroke={1.4} onClick={act(window_toggle_maximize)} />
        )}
        <WindowButton label={t.close} icon={X} size={14} stroke={1.4} danger onClick={act(window_close)} />
      </div>
    </header>
  );
}
