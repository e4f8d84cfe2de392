#pragma once

// Downloads of ytDlp plans: the external yt-dlp tool run as a hidden child in
// the task's work folder, its progress lines read as they come, killed with
// everything it started when the job is paused or canceled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::download {

// What one yt-dlp download is told.
struct YtDlpArgs {
    // Absent when the link carries a user name or password: it is then in
    // the options file.
    std::optional<std::string> url;
    std::string format;                 // yt-dlp format selector, passed unchanged
    std::filesystem::path output_stem;  // the runner passes "media", relative to the work folder
    std::optional<std::filesystem::path> ffmpeg_dir;
    // yt-dlp's own "--limit-rate", bytes per second, at least 1. A download
    // passes none: its proxy pays the shared limiter instead.
    std::optional<std::uint64_t> rate_limit;
    core::OutputFormat output = core::OutputFormat::original;
    // The private file holding the referer, the request headers and a link
    // with credentials (providers::ytdlp_private_options), which are never
    // put on the command line where every local user can read them; absent
    // when there are none.
    std::optional<std::filesystem::path> options_file;
};

// The yt-dlp command line after the program: the fixed options with the
// "RUROV" progress template and the "RUROV-FILE" print template, "-f" and the
// format, the output format's merge/remux or audio options, the FFmpeg
// folder, the rate limit, "--config-locations" and the options file, "-o"
// with the stem and ".%(ext)s", then "--" and the URL when it is given.
[[nodiscard]] std::vector<std::string> ytdlp_args(const YtDlpArgs& args);

// One progress line: downloaded bytes and the total (or, failing that, the
// estimated total, marked as one) when yt-dlp knows one. A field that is no
// count (NA, a negative or non-finite number, one past kMostCountedBytes)
// is none, and so is a total or estimate below the bytes downloaded.
struct YtDlpProgressLine {
    std::optional<std::uint64_t> downloaded;
    std::optional<std::uint64_t> total;
    bool total_estimated = false;
    bool operator==(const YtDlpProgressLine&) const = default;
};

// The most bytes a progress field may count: 2^53 (9 PB), past any file a
// download saves, and the last whole number that yt-dlp's numbers, read as
// doubles, count exactly. 1e300 is no count.
inline constexpr std::uint64_t kMostCountedBytes = std::uint64_t{1} << 53;

// Puts one progress line into a job's counters: the bytes done when the line
// counts them, and its total, or none when it states none or one below the
// bytes done. The total is stored before it is marked exact, and marked an
// estimate before it is stored, so that a reader that sees it unmarked
// before and after reading it has an exact one.
void note_ytdlp_progress(core::JobProgress& progress, const YtDlpProgressLine& line);

// The line naming the finished file.
struct YtDlpFileLine {
    std::string path;
    bool operator==(const YtDlpFileLine&) const = default;
};

using YtDlpLine = std::variant<std::monostate, YtDlpProgressLine, YtDlpFileLine>;

// Reads one line of yt-dlp's standard output (bytes, without its line feed):
// "RUROV-FILE " and a path, "RUROV" and exactly five fields, or anything
// else (monostate).
[[nodiscard]] YtDlpLine parse_ytdlp_line(std::string_view bytes);

// The yt-dlp path, or Message "Для этого сайта нужен yt-dlp - установите его
// в разделе «Настройки → Инструменты»".
[[nodiscard]] Result<std::filesystem::path, DownloadError> ytdlp_needed_error(
    const std::optional<std::filesystem::path>& ytdlp);

// Runs yt-dlp for `plan` in `work_dir` (its working folder; the output
// template is the fixed relative "media.%(ext)s", so the folder's name is
// never an argument) and returns the file it reports, which must be a
// "media." file directly in `work_dir`. Unless the context allows local
// addresses, a link on a local or internal host, or whose name resolves to
// one, is refused before yt-dlp starts, and yt-dlp runs behind its
// providers::YtdlpGuard: a target the proxy refused fails the run with the
// guard's refusal.
// Progress lines set the job's bytes_done and bytes_total. Every byte yt-dlp
// receives goes through the run's proxy, which pays the job's shared limiter
// for it (the proxy runs whenever local addresses are not allowed, and else
// when a limit is in force at the start). Blocks the job's thread; a stop
// kills yt-dlp and its process group at once (Stopped). A partial download
// in the work folder is continued, but where `files` (the run's) say the
// folder's files grow only at their end: there yt-dlp starts it afresh.
[[nodiscard]] Result<std::filesystem::path, DownloadError> run_ytdlp(
    const JobContext& context, core::OutputFormat output, const core::YtDlpPlan& plan,
    const media::ToolPaths& tools, const std::filesystem::path& work_dir, FileOps& files);

// Where a file that yt-dlp produced is placed: `output_path` with its
// extension replaced by the produced file's when that is a known media
// extension (ASCII case ignored, at most four characters); otherwise
// `output_path` unchanged, so a site cannot choose what kind of file lands
// in the download folder.
[[nodiscard]] std::filesystem::path ytdlp_target_path(const std::filesystem::path& output_path,
                                                      const std::filesystem::path& produced);

}  // namespace rurov::download
