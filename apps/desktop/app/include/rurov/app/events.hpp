#pragma once

// The page's events: every name the core and the shell emit to the windows,
// and the writers of payloads that belong to no other record. Names join an
// area and an event with "://".

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "rurov/media/install.hpp"

namespace rurov::app {

class Shell;

namespace events {

// A `Task` that was added or changed.
inline constexpr std::string_view kDownloadsChanged = "downloads://changed";
// The id of a task that was removed.
inline constexpr std::string_view kDownloadsRemoved = "downloads://removed";
// The ids of tasks removed together, as one list.
inline constexpr std::string_view kDownloadsRemovedMany = "downloads://removed-many";
// The list of `TaskProgress` of the running tasks.
inline constexpr std::string_view kDownloadsProgress = "downloads://progress";
// A tool installation's step: {"tool", "phase", "downloaded", "total"}.
inline constexpr std::string_view kToolsProgress = "tools://progress";
// The application update's download: {"done", "total"}.
inline constexpr std::string_view kUpdateProgress = "update://progress";
// The mini panel's pinning, to the `mini` window only: {"pinned"}.
inline constexpr std::string_view kMiniPinned = "mini://pinned";
// The browser handed over a link; the page takes it with `take_pending_open`.
inline constexpr std::string_view kBridgeOpen = "bridge://open";
// The main window's size and maximized state changed.
inline constexpr std::string_view kWindowResized = "window://resized";

inline constexpr std::array kAll = {kDownloadsChanged,  kDownloadsRemoved, kDownloadsRemovedMany,
                                    kDownloadsProgress, kToolsProgress,    kUpdateProgress,
                                    kMiniPinned,        kBridgeOpen,       kWindowResized};

}  // namespace events

// One compact object: "tool", "phase", "downloaded", "total".
[[nodiscard]] std::string tool_progress_json(const media::ToolProgress& progress);

// The installer's progress callback that emits each step to every window
// under "tools://progress". A failure to build or deliver the event is
// dropped: it never stops the installation (it runs inside the download's
// body callback).
[[nodiscard]] std::function<void(const media::ToolProgress&)> tool_progress_emitter(Shell& shell);

}  // namespace rurov::app
