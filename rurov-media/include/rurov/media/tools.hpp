#pragma once

// The three outside tools (yt-dlp, FFmpeg, ffprobe): their names, the status
// the page shows, the process-wide tools state and the lookup.
//
// Lookup order: the custom path from the settings, then the program's own
// tools folder, then the folders of PATH. Nothing is cached: every lookup asks
// the file system anew, on the calling thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/locks.hpp"
#include "rurov/core/settings.hpp"

namespace rurov::media {

enum class ToolKind : std::uint8_t {
    yt_dlp = 0,
    ffmpeg = 1,
    ffprobe = 2,
};

inline constexpr std::array<ToolKind, 3> kAllToolKinds = {ToolKind::yt_dlp, ToolKind::ffmpeg,
                                                          ToolKind::ffprobe};

// "ytDlp", "ffmpeg", "ffprobe".
[[nodiscard]] std::string_view tool_kind_name(ToolKind kind);
// The file name of the tool: "yt-dlp", "ffmpeg", "ffprobe".
[[nodiscard]] std::string_view tool_file_name(ToolKind kind);

// Where a tool was found.
enum class ToolSource : std::uint8_t {
    custom = 0,  // the path set in the settings
    rurov = 1,   // the program's own tools folder
    system = 2,  // a folder of PATH
};

// "custom", "rurov", "system".
[[nodiscard]] std::string_view tool_source_name(ToolSource source);

// What the page learns about one tool.
struct ToolStatus {
    ToolKind tool = ToolKind::yt_dlp;
    std::optional<std::string> path;  // the found file (invalid UTF-8 replaced by U+FFFD)
    std::optional<ToolSource> source;
    std::optional<std::string> version;
    std::optional<std::string> problem;  // a Russian message for the user

    bool operator==(const ToolStatus&) const = default;
};

// The lookup configuration: the tools folder and at most one custom path per kind.
struct ToolRegistry {
    std::filesystem::path tools_dir;
    std::map<ToolKind, std::filesystem::path> custom_paths;

    bool operator==(const ToolRegistry&) const = default;
};

// The answer of `locate_all_tools`.
struct ToolPaths {
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
    std::optional<std::filesystem::path> ytdlp;

    bool operator==(const ToolPaths&) const = default;
};

// What the yt-dlp provider needs: where yt-dlp is now.
class ToolLocator {
  public:
    virtual ~ToolLocator() = default;
    [[nodiscard]] virtual std::optional<std::filesystem::path> locate_ytdlp() const = 0;
};

// What the download manager needs: where all three tools are now.
class ToolPathsProvider {
  public:
    virtual ~ToolPathsProvider() = default;
    [[nodiscard]] virtual ToolPaths locate_all_tools() const = 0;
};

// The processor architecture of this program's build, by its kernel name
// ("x86_64", "aarch64", ...): the tools installed for it must run beside it.
[[nodiscard]] std::string_view host_arch();

// The release files of the tools built for one processor architecture.
struct ToolAssets {
    std::string_view ytdlp;          // yt-dlp's standalone binary, as named in "SHA2-256SUMS"
    std::string_view ffmpeg_suffix;  // how the name of the FFmpeg build project's archive ends
};
// The assets for `arch` (a kernel name as `host_arch` gives it); none for an
// architecture the tools' releases are not built for.
[[nodiscard]] std::optional<ToolAssets> tool_assets(std::string_view arch);

// The addresses that the tools are installed and updated from.
struct ToolSources {
    std::string ytdlp_exe_url;       // yt-dlp's standalone Linux binary for `arch`, latest release
    std::string ytdlp_sums_url;      // "SHA2-256SUMS" of that same release
    std::string ffmpeg_release_url;  // latest-release query of the static FFmpeg build project
    std::string ytdlp_release_url;   // latest-release query of yt-dlp
    // Whose builds are installed (see `tool_assets`).
    std::string arch = std::string(host_arch());

    // The public release addresses used in production, for the builds of
    // `arch` (without a yt-dlp address when there are none).
    [[nodiscard]] static ToolSources defaults(std::string_view arch = host_arch());
    // The same release files of `arch` at the same paths under another
    // origin `base` ("http://127.0.0.1:8080", no "/" at the end): a mirror,
    // or a test server standing in for the release servers.
    [[nodiscard]] static ToolSources mirrored(std::string_view base,
                                              std::string_view arch = host_arch());

    bool operator==(const ToolSources&) const = default;
};

// The one tools state of the process, shared by handle among the commands, the
// yt-dlp provider and the download manager; lives as long as the process.
// Every member function may be called from any thread.
class ToolsState final : public ToolLocator, public ToolPathsProvider {
  public:
    ToolsState(std::filesystem::path tools_dir, ToolSources sources, http::Client client);

    [[nodiscard]] const std::filesystem::path& tools_dir() const { return tools_dir_; }
    [[nodiscard]] const ToolSources& sources() const { return sources_; }
    [[nodiscard]] const http::Client& client() const { return client_; }

    // A copy of the lookup configuration, taken under the reader lock.
    [[nodiscard]] ToolRegistry snapshot_registry() const;

    // Rebuilds the custom paths from the settings: ytdlpPath for yt-dlp;
    // ffmpegPath for FFmpeg and, beside it, "ffprobe" for ffprobe. Also copies
    // autoUpdateTools into `update_check_enabled`.
    void configure_tools(const core::Settings& settings);

    [[nodiscard]] bool update_check_enabled() const { return update_check_enabled_.load(); }

    // Held for a whole installation and the probe after it.
    [[nodiscard]] sync::FifoMutex& install_lock() { return install_lock_; }

    std::optional<std::filesystem::path> locate_ytdlp() const override;
    ToolPaths locate_all_tools() const override;

  private:
    const std::filesystem::path tools_dir_;
    const ToolSources sources_;
    const http::Client client_;
    mutable std::shared_mutex registry_lock_;
    ToolRegistry registry_;
    sync::FifoMutex install_lock_;
    std::atomic<bool> update_check_enabled_{true};
};

// True when `path` names an executable regular file (links followed). Every
// file-system error counts as false.
[[nodiscard]] bool is_tool_candidate(const std::filesystem::path& path);

// True when `path` names an existing entry that is not a folder (links
// followed): the test of a custom path. A custom file that cannot be run still
// passes, so that running it reports why instead of another copy running in
// its place. Every file-system error counts as false.
[[nodiscard]] bool is_custom_tool_file(const std::filesystem::path& path);

// The folders of a PATH value: split at ":", empty entries kept (an empty
// entry means the current folder).
[[nodiscard]] std::vector<std::string> split_search_path(std::string_view value);

// Finds a tool: custom path, then the tools folder, then PATH as it is at the
// moment of the call. Never fails; nothing found is nullopt.
[[nodiscard]] std::optional<std::pair<std::filesystem::path, ToolSource>> locate_tool(
    const ToolRegistry& registry, ToolKind kind);

// The custom ffprobe path that belongs to a custom ffmpeg path: "ffprobe" in
// the same folder, or the bare name when the path has no parent folder.
[[nodiscard]] std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

// A path as text; bytes that are not UTF-8 are replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The `tool` argument of the install command: exactly "ytDlp", "ffmpeg" or
// "ffprobe"; anything else is the reader's unknown-variant refusal.
[[nodiscard]] json::Result<ToolKind> read_tool_kind(const json::Value& value,
                                                    const json::Context& cx = {});
void write_tool_kind(json::Writer& w, ToolKind kind);
// One compact object with "tool", "path", "source", "version", "problem".
void write_tool_status(json::Writer& w, const ToolStatus& status);
[[nodiscard]] std::string tool_status_json(const ToolStatus& status);

}  // namespace rurov::media
