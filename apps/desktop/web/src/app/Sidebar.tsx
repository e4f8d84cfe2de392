// The navigation column: logo row, page buttons and the status footer.

import { use_program_version } from "../lib/answer";
import { format_speed } from "../lib/format";
import { AppUpdateStore } from "../stores/app_update";
import { NavigationStore } from "../stores/navigation";
import { TaskStore, active_count } from "../stores/tasks";
import { ToolsStore } from "../stores/tools";
import { UiText } from "../text/ui_text";
import { use_after_page_step } from "../lib/page_clock";
import { LogoMark, ProgressBar, join_classes } from "../ui";
import { NAV_ITEMS, nav_index } from "./nav_items";
import { speed_and_mean, split_speed_and_mean } from "./frame_values";

// Counted once per version of the task map, not on each progress frame.
function useActiveCount(): number {
  return TaskStore((s) => active_count(s.tasks));
}

function useUpdateNotice(): string | null {
  const appVersion = AppUpdateStore((s) => s.available?.version ?? null);
  const ytdlp = ToolsStore((s) => s.update);
  if (appVersion) return UiText.appUpdate.badge(appVersion);
  if (ytdlp) return `Доступно обновление yt-dlp ${ytdlp}`;
  return null;
}

export function Sidebar() {
  const page = NavigationStore((s) => s.page);
  const go = NavigationStore((s) => s.go);
  const active = useActiveCount();
  const notice = useUpdateNotice();
  // A frame after the rows of a view: see use_after_page_step.
  const joined = use_after_page_step(TaskStore((s) => speed_and_mean(Object.values(s.progress))));
  const { speed, mean } = split_speed_and_mean(joined);
  const version = use_program_version();

  const speedText = format_speed(speed);
  return (
    // Sized by the frame alone, so laid out on its own: the running figures
    // at its foot repaint only themselves.
    <aside className="liquid-glass relative z-10 flex w-[216px] shrink-0 flex-col rounded-[20px] border px-2.5 pt-3.5 pb-3 contain-strict">
      <div data-drag-region className="mb-[22px] flex items-center gap-2.5 px-1.5">
        <LogoMark size={26} className="pointer-events-none" />
        <span className="pointer-events-none text-[14px] font-semibold tracking-[0.02em]">Rurov</span>
      </div>
      <nav aria-label="Разделы" className="relative flex flex-col gap-0.5">
        <div
          aria-hidden
          className="glass-thumb absolute inset-x-0 top-0 h-[34px] rounded-[9px] transition-transform duration-[350ms] ease-[var(--ease-spring)]"
          style={{ transform: `translateY(${nav_index(page) * 36}px)` }}
        />
        {NAV_ITEMS.map(({ id, icon: Icon }) => {
          const current = id === page;
          return (
            <button
              key={id}
              type="button"
              aria-current={current ? "page" : undefined}
              onClick={() => go(id)}
              className={join_classes(
                "relative flex h-[34px] items-center gap-[11px] rounded-[9px] px-2.5 text-[14px] font-medium transition-colors duration-200",
                current ? "text-text" : "text-nav hover:bg-white/4 hover:text-text",
              )}
            >
              <Icon size={16} strokeWidth={1.6} aria-hidden />
              <span className="flex-1 truncate text-left">{UiText.nav[id]}</span>
              {id === "downloads" && active > 0 && (
                <span data-tip={`Активных загрузок: ${active}`} className="text-[12px] text-text-2 tabular-nums">
                  {active}
                </span>
              )}
              {id === "settings" && notice && <span data-tip={notice} className="size-1.5 rounded-full bg-accent" />}
            </button>
          );
        })}
      </nav>
      <div className="mt-auto px-1.5 text-[12.5px] text-text-2">
        {active > 0 ? (
          <button type="button" onClick={() => go("downloads")} className="w-full text-left">
            <span className="flex items-center gap-2">
              <span className="size-1.5 rounded-full bg-accent" />
              <span className="flex-1">{UiText.loadingShort}</span>
              {speedText && <span className="text-muted tabular-nums">{speedText}</span>}
            </span>
            <ProgressBar value={mean} label={UiText.mini.running(active)} className="mt-2" />
          </button>
        ) : (
          <div className="flex items-center gap-2">
            <span className="size-1.5 rounded-full bg-ok" />
            <span className="flex-1">{UiText.idleShort}</span>
            {version && <span className="text-faint">{version}</span>}
          </div>
        )}
      </div>
    </aside>
  );
}
