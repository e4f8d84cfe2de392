/*
 * Turns the progress of a tool's installation into JSON and sends it as an event through the
 * shell.
 */
#include "rurov/app/events.hpp"

#include "rurov/app/shell.hpp"
#include "rurov/base/json.hpp"

namespace rurov::app {

std::string tool_progress_json(const media::ToolProgress& progress) {
    static constexpr std::string_view kPhases[] = {"downloading", "verifying", "extracting",
                                                   "done"};
    json::Writer w;
    w.begin_object();
    w.key("tool");
    media::write_tool_kind(w, progress.tool);
    // The phase's numeric value is the index, so the words must keep the enum's order and cover
    // each of its values.
    w.key("phase").string(kPhases[static_cast<size_t>(progress.phase)]);
    w.key("downloaded").u64(progress.downloaded);
    w.key("total").optional_u64(progress.total);
    w.end_object();
    return std::move(w).take();
}

std::function<void(const media::ToolProgress&)> tool_progress_emitter(Shell& shell) {
    // The shell is held by reference and must outlive the returned function.
    return [&shell](const media::ToolProgress& progress) noexcept {
        try {
            shell.emit_all(events::kToolsProgress, tool_progress_json(progress));
        } catch (...) {  // NOLINT(bugprone-empty-catch): a lost progress event is harmless
        }
    };
}

}  // namespace rurov::app
