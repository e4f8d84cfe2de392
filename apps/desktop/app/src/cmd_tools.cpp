// The tool commands: statuses, installation and the yt-dlp update check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include "command_bodies.hpp"
#include "rurov/app/events.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/media/install.hpp"
#include "rurov/media/version_probe.hpp"

namespace rurov::app {
namespace {

constexpr std::string_view kUpdateMarker = ".last-update-check";
constexpr auto kUpdateWindow = std::chrono::seconds(86'400);

// Whether the marker says that a check was done less than 24 hours ago. A
// missing marker, or one dated in the future, lets the check go on.
bool checked_recently(const std::filesystem::path& marker) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0)
        return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const auto now = std::chrono::system_clock::now();
    if (modified > now)
        return false;
    return now - modified < kUpdateWindow;
}

void touch_marker(const std::filesystem::path& marker) {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

std::string tool_status_array(const std::vector<media::ToolStatus>& statuses) {
    json::Writer w;
    w.begin_array();
    for (const auto& s : statuses)
        media::write_tool_status(w, s);
    w.end_array();
    return std::move(w).take();
}

}  // namespace

namespace cmd {

void tools_status(Call& c) {
    const auto registry = c.state.tools()->snapshot_registry();
    std::vector<media::ToolStatus> statuses;
    for (const auto kind : media::kAllToolKinds)
        statuses.push_back(media::probe_tool(registry, kind));
    c.resolve_text(tool_status_array(statuses));
}

void install_tool(Call& c) {
    auto kind = c.record_arg<media::ToolKind>(
        "tool",
        [](const json::Value& v, const json::Context& cx) { return media::read_tool_kind(v, cx); });
    if (!kind)
        return c.reject_message(kind.error());
    Shell& shell = c.shell;
    auto status = media::run_install(*c.state.tools(), *kind, tool_progress_emitter(shell));
    if (!status)
        return c.reject(media::install_error_to_json(status.error()));
    c.resolve_text(media::tool_status_json(*status));
}

void check_ytdlp_update(Call& c) {
    auto force = c.bool_arg("force");
    if (!force)
        return c.reject_message(force.error());
    auto& tools = *c.state.tools();
    // Only a yt-dlp of the tools folder is checked, and without `force` at
    // most once a day: both are known before yt-dlp is run for its version,
    // whose interpreter's start costs a core about half a second (the page
    // asks at every start, right after the tools' statuses).
    const auto registry = tools.snapshot_registry();
    const auto found = media::locate_tool(registry, media::ToolKind::yt_dlp);
    if (!found || found->second != media::ToolSource::rurov)
        return c.resolve_null();
    const auto marker = tools.tools_dir() / std::string(kUpdateMarker);
    if (!*force && (!tools.update_check_enabled() || checked_recently(marker)))
        return c.resolve_null();
    const auto status = media::probe_tool(registry, media::ToolKind::yt_dlp);
    if (status.source != media::ToolSource::rurov || !status.version)
        return c.resolve_null();
    auto release = media::fetch_latest_release(tools.client(), tools.sources().ytdlp_release_url);
    if (!release)
        return c.reject(media::install_error_to_json(release.error()));
    const std::string latest(text::trim_white_space(release->tag_name));
    touch_marker(marker);
    if (!media::is_newer_version(latest, *status.version))
        return c.resolve_null();
    c.resolve_text(json::quote(latest));
}

}  // namespace cmd
}  // namespace rurov::app
