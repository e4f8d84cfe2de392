// The main window's frame: background, sidebar, title bar, the current view
// and the update notice.

import { useEffect, useLayoutEffect, useRef } from "react";
import { NavigationStore } from "../stores/navigation";
import { start_app_loads, start_frame_loops } from "./frame_loops";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateToast } from "./UpdateToast";
import { join_classes } from "../ui";
import { preload_views_when_idle, use_view } from "./view_chunks";

function AppBackground() {
  return (
    <div aria-hidden className="app-backdrop pointer-events-none fixed inset-0" />
  );
}

export function AppShell() {
  const { page, View } = use_view(NavigationStore((s) => s.page));
  const scroller = useRef<HTMLElement>(null);
  // The view the window opens on stands in place; each switch from then on
  // rises in. A rise starts from full transparency, so the first frame would
  // show an empty page area, and the window painted in software would paint
  // the view through an opacity layer for a quarter of a second while the
  // user's first click waits behind those frames.
  const opened_on = useRef(page);
  const switched = useRef(false);
  if (page !== opened_on.current) switched.current = true;

  // The page area is one scroller for every view: a new view starts at its
  // top, not where the last one was left.
  useLayoutEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [page]);

  useEffect(() => {
    start_app_loads();
    const stop_loops = start_frame_loops();
    const stop_preload = preload_views_when_idle();
    return () => {
      stop_loops();
      stop_preload();
    };
  }, []);

  return (
    <div className="fixed inset-0 flex gap-2.5 p-2.5">
      <AppBackground />
      <Sidebar />
      <div className="relative flex min-w-0 flex-1 flex-col">
        <TitleBar />
        {/* The scrollbar's room is always kept (WebKitGTK ignores scrollbar-gutter),
            so the content does not move when a view grows taller than the window;
            the track is transparent and the thumb shows only when there is
            something to scroll. The frame alone sizes the page area, so it is
            laid out on its own (contain: strict): a figure that changes inside
            is repainted alone, not the page area from there down. */}
        <main ref={scroller} className="min-h-0 flex-1 overflow-y-scroll contain-strict">
          <div
            key={page}
            className={join_classes(switched.current && "animate-rise", "mx-auto max-w-[760px] px-10 pt-7 pb-10")}
          >
            <View />
          </div>
        </main>
        <UpdateToast />
      </div>
    </div>
  );
}
