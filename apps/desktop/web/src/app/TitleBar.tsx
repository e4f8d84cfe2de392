// The custom title bar: a drag region and the three window buttons.

import { Copy, Minus, Square, X } from "lucide-react";
import { useEffect, useState } from "react";
import { use_subscription } from "../lib/subscription";
import { shell_present } from "../lib/transport";
import { UiText } from "../text/ui_text";
import { IconButton, join_classes, type IconButtonProps } from "../ui";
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

interface WindowButtonProps extends Omit<IconButtonProps, "className"> {
  danger?: boolean;
}

function WindowButton({ danger, ...rest }: WindowButtonProps) {
  const { over, handlers } = usePointerOver();
  return (
    <IconButton
      {...rest}
      {...handlers}
      className={join_classes(
        "h-full w-[46px]",
        over && (danger ? "bg-danger text-white" : "bg-white/6 text-text"),
      )}
    />
  );
}

export function TitleBar() {
  const [maximized, setMaximized] = useState(false);

  // Asked at mount and again at each change of the window's size.
  use_subscription(() => {
    if (!shell_present()) return Promise.resolve(() => {});
    const ask = () => void window_is_maximized().then(setMaximized, () => {});
    ask();
    return on_window_resized(ask);
  }, []);

  const t = UiText.window;
  return (
    <header data-drag-region className="-mt-2.5 -mr-2.5 flex h-[30px] shrink-0 items-stretch text-[12px] text-text-2">
      <div data-drag-region className="flex-1">
        <span className="sr-only">RUROV</span>
      </div>
      <div role="group" aria-label="Управление окном" className="flex">
        <WindowButton label={t.minimize} icon={Minus} iconSize={12} strokeWidth={1.4} onClick={act(window_minimize)} />
        {maximized ? (
          <WindowButton
            label={t.restore}
            icon={Copy}
            iconSize={12}
            strokeWidth={1.6}
            mirrored
            onClick={act(window_toggle_maximize)}
          />
        ) : (
          <WindowButton
            label={t.maximize}
            icon={Square}
            iconSize={10}
            strokeWidth={1.4}
            onClick={act(window_toggle_maximize)}
          />
        )}
        <WindowButton label={t.close} icon={X} iconSize={14} strokeWidth={1.4} danger onClick={act(window_close)} />
      </div>
    </header>
  );
}
