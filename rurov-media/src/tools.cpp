/*
 * Finds the external tools yt-dlp, ffmpeg and ffprobe on disk, knows where their builds are
 * downloaded from, and reports their state as JSON. ToolsState holds the registry of user-chosen
 * paths and the tools folder: configure_tools rewrites the choices under the exclusive lock, and
 * the locate methods work on a copy from snapshot_registry, so the disk is searched without the
 * lock held. locate_tool decides which file wins: the user's own, then the one in the tools
 * folder, then PATH. Download addresses depend on the machine's architecture and can be moved to a
 * mirror.
 */
#include "rurov/media/tools.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "rurov/base/text.hpp"
#include "rurov/base/url.hpp"
#include "rurov/platform/files.hpp"

namespace rurov::media {

std::string_view tool_kind_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::yt_dlp:
            return "ytDlp";
        case ToolKind::ffmpeg:
            return "ffmpeg";
        case ToolKind::ffprobe:
            return "ffprobe";
    }
    // Reached only by a value that is none of the enumerators; with no default label, a compiler
    // can warn when a new enumerator is left out.
    return {};
}

// The name looked for in the tools folder and in PATH, so it must match the file on disk. It
// differs from tool_kind_name for yt-dlp: "yt-dlp" here, "ytDlp" there.
std::string_view tool_file_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::yt_dlp:
            return "yt-dlp";
        case ToolKind::ffmpeg:
            return "ffmpeg";
        case ToolKind::ffprobe:
            return "ffprobe";
    }
    return {};
}

std::string_view tool_source_name(ToolSource source) {
    switch (source) {
        case ToolSource::custom:
            return "custom";
        case ToolSource::rurov:
            return "rurov";
        case ToolSource::system:
            return "system";
    }
    return {};
}

std::string_view host_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    // Static, because the function returns a view: the string has to outlive the call. It is
    // filled once, on the first call.
    static const std::string machine = [] {
        struct utsname name {};
        return ::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
    }();
    return machine;
#endif
}

// The name must match exactly: "aarch64" is found, while another spelling such as "arm64" gives
// nullopt.
std::optional<ToolAssets> tool_assets(std::string_view arch) {
    static constexpr std::pair<std::string_view, ToolAssets> kTable[] = {
        {"x86_64", {"yt-dlp_linux", "-linux64-gpl.tar.xz"}},
        {"aarch64", {"yt-dlp_linux_aarch64", "-linuxarm64-gpl.tar.xz"}},
    };
    for (const auto& [name, assets] : kTable) {
        if (name == arch)
            return assets;
    }
    return std::nullopt;
}

ToolSources ToolSources::defaults(std::string_view arch) {
    const auto assets = tool_assets(arch);
    // The values fill the fields by position, so their order must follow the struct's declaration.
    // For an architecture with no builds the first address is empty and the others are still set.
    return ToolSources{
        assets ? "https://github.com/yt-dlp/yt-dlp/releases/latest/download/" +
                     std::string(assets->ytdlp)
               : std::string(),
        "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
        "https://api.github.com/repos/BtbN/FFmpeg-Builds/releases/latest",
        "https://api.github.com/repos/yt-dlp/yt-dlp/releases/latest",
        std::string(arch),
    };
}

// Keeps the path of each default address and puts `base` in front of it:
// ".../repos/yt-dlp/yt-dlp/releases/latest" becomes `base` followed by
// "/repos/yt-dlp/yt-dlp/releases/latest".
ToolSources ToolSources::mirrored(std::string_view base, std::string_view arch) {
    ToolSources sources = defaults(arch);
    for (std::string* address : {&sources.ytdlp_exe_url, &sources.ytdlp_sums_url,
                                 &sources.ffmpeg_release_url, &sources.ytdlp_release_url}) {
        // An address the defaults leave out (no builds for `arch`) stays out.
        if (auto parsed = url::Url::parse(*address))
            *address = std::string(base) + parsed->pathname();
    }
    return sources;
}

// registry_ copies the member tools_dir_, since the parameter has already been moved from;
// tools_dir_ must therefore stay declared before registry_.
ToolsState::ToolsState(std::filesystem::path tools_dir, ToolSources sources, http::Client client)
    : tools_dir_(std::move(tools_dir)),
      sources_(std::move(sources)),
      client_(std::move(client)),
      registry_{tools_dir_, {}} {}

ToolRegistry ToolsState::snapshot_registry() const {
    std::shared_lock lock(registry_lock_);
    return registry_;
}

// "/opt/ff/ffmpeg" gives "/opt/ff/ffprobe"; a bare "ffmpeg" has no parent and gives the bare
// "ffprobe".
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg) {
    const auto parent = ffmpeg.parent_path();
    // A root ("/") is its own parent and names no folder of its own.
    if (parent.empty() || ffmpeg == ffmpeg.root_path())
        return tool_file_name(ToolKind::ffprobe);
    return parent / tool_file_name(ToolKind::ffprobe);
}

void ToolsState::configure_tools(const core::Settings& settings) {
    update_check_enabled_.store(settings.auto_update_tools);
    std::unique_lock lock(registry_lock_);
    // The settings replace the earlier choices as a whole, so a path removed from them stops being
    // used.
    registry_.custom_paths.clear();
    if (settings.ytdlp_path)
        registry_.custom_paths[ToolKind::yt_dlp] = *settings.ytdlp_path;
    if (settings.ffmpeg_path) {
        std::filesystem::path ffmpeg = *settings.ffmpeg_path;
        registry_.custom_paths[ToolKind::ffmpeg] = ffmpeg;
        // ffprobe's place follows from ffmpeg's. If no such file is there, locate_tool goes on to
        // the tools folder and PATH.
        registry_.custom_paths[ToolKind::ffprobe] = ffprobe_beside(ffmpeg);
    }
}

std::optional<std::filesystem::path> ToolsState::locate_ytdlp() const {
    auto found = locate_tool(snapshot_registry(), ToolKind::yt_dlp);
    if (!found)
        return std::nullopt;
    return std::move(found->first);
}

ToolPaths ToolsState::locate_all_tools() const {
    // One snapshot serves the three searches, so a configure_tools call in between cannot mix old
    // and new settings in one answer.
    const ToolRegistry registry = snapshot_registry();
    ToolPaths paths;
    if (auto f = locate_tool(registry, ToolKind::ffmpeg))
        paths.ffmpeg = std::move(f->first);
    if (auto f = locate_tool(registry, ToolKind::ffprobe))
        paths.ffprobe = std::move(f->first);
    if (auto f = locate_tool(registry, ToolKind::yt_dlp))
        paths.ytdlp = std::move(f->first);
    return paths;
}

bool is_tool_candidate(const std::filesystem::path& path) {
    if (!platform::is_regular_file(path))
        return false;
    // AT_EACCESS checks the effective user and group, as starting the program does; the default
    // would check the real ones.
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Looser than is_tool_candidate: the right to execute is not checked, so a chosen file that cannot
// be run is still picked and its failure shows up on start.
bool is_custom_tool_file(const std::filesystem::path& path) {
    return platform::is_non_folder(path);
}

// Empty entries are kept, since they have a meaning in PATH: "/a::/b" gives "/a", "" and "/b", and
// an empty value gives one empty entry.
std::vector<std::string> split_search_path(std::string_view value) {
    std::vector<std::string> entries;
    for (;;) {
        auto colon = value.find(':');
        entries.emplace_back(value.substr(0, colon));
        if (colon == std::string_view::npos)
            break;
        value.remove_prefix(colon + 1);
    }
    return entries;
}

std::optional<std::pair<std::filesystem::path, ToolSource>> locate_tool(
    const ToolRegistry& registry, ToolKind kind) {
    if (auto custom = registry.custom_paths.find(kind); custom != registry.custom_paths.end()) {
        if (is_custom_tool_file(custom->second))
            return std::pair{custom->second, ToolSource::custom};
    }
    const std::string_view name = tool_file_name(kind);
    // With an empty folder the join would give the bare name, which means the current folder.
    if (!registry.tools_dir.empty()) {
        auto own = registry.tools_dir / name;
        if (is_tool_candidate(own))
            return std::pair{std::move(own), ToolSource::rurov};
    }
    const char* path_env = std::getenv("PATH");
    if (path_env == nullptr)
        return std::nullopt;
    for (const auto& entry : split_search_path(path_env)) {
        // An empty entry is the current folder: the bare name, resolved there.
        std::filesystem::path candidate =
            entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
        if (is_tool_candidate(candidate))
            return std::pair{std::move(candidate), ToolSource::system};
    }
    return std::nullopt;
}

// A Linux path is any bytes, while the status text has to be UTF-8. The result is for showing;
// after a repair it no longer names the file.
std::string path_text(const std::filesystem::path& path) {
    return text::repair_utf8(path.native());
}

namespace {
// The order must be that of ToolKind's enumerators, because read_tool_kind casts the index found
// here straight to the enum.
constexpr std::string_view kIndNames[] = {"ytDlp", "ffmpeg", "ffprobe"};
}

json::Result<ToolKind> read_tool_kind(const json::Value& value, const json::Context& cx) {
    auto index = json::read_enum(value, cx, kIndNames);
    if (!index)
        return fail(std::move(index.error()));
    return static_cast<ToolKind>(*index);
}

void write_tool_kind(json::Writer& w, ToolKind kind) {
    w.string(tool_kind_name(kind));
}

void write_tool_status(json::Writer& w, const ToolStatus& status) {
    w.begin_object();
    w.key("tool");
    write_tool_kind(w, status.tool);
    w.key("path").optional_string(status.path);
    w.key("source");
    if (status.source) {
        w.string(tool_source_name(*status.source));
    } else {
        w.null();
    }
    w.key("version").optional_string(status.version);
    w.key("problem").optional_string(status.problem);
    w.end_object();
}

std::string tool_status_json(const ToolStatus& status) {
    json::Writer w;
    write_tool_status(w, status);
    return std::move(w).take();
}

}  // namespace rurov::media
