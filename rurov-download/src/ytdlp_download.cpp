#include "ytdlp_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/net.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/providers/net.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/providers/ytdlp_errors.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

constexpr std::string_view kProgressTemplate =
    "download:RUROV %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s";
constexpr std::string_view kFileTemplate = "after_move:RUROV-FILE %(filepath)s";
constexpr std::string_view kFilePrefix = "RUROV-FILE ";
// The name yt-dlp gives the file it produces, before its extension.
constexpr std::string_view kOutputStem = "media";

// Extensions a produced file may pass on to the placed file; anything else
// (a site offering "clip.desktop", an extension too long for a file name)
// keeps the task's planned extension.
constexpr std::string_view kMediaExtensions[] = {
    "3g2", "3gp", "aac",  "aiff", "alac", "ape",  "asf",  "avi", "f4a",  "f4v", "flac", "flv",
    "m4a", "m4b", "m4v",  "mka",  "mkv",  "mov",  "mp3",  "mp4", "mpeg", "mpg", "mts",  "oga",
    "ogg", "ogv", "opus", "ts",   "wav",  "weba", "webm", "wma", "wmv",  "mxf", "mk3d"};

bool is_media_extension(std::string_view extension) {
    if (extension.size() > 4)
        return false;
    const std::string lower = text::ascii_lower(extension);
    return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), lower) !=
           std::end(kMediaExtensions);
}

// The length of the Unicode white-space character at the start of `s`, 0
// when there is none. `s` is valid UTF-8.
std::size_t space_at(std::string_view s) {
    if (s.empty())
        return 0;
    const text::Utf8Step step = text::decode_utf8(s);
    return step.valid && unicode::is_white_space(step.code_point) ? step.length : 0;
}

// The length of the white-space character that ends `s`, 0 when none.
std::size_t space_before_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (space_at(s.substr(s.size() - len)) == len)
            return len;
    }
    return 0;
}

std::string_view trim_end(std::string_view s) {
    while (const std::size_t n = space_before_end(s))
        s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t n = space_at(s.substr(i))) {
            if (i > start)
                out.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size())
        out.push_back(s.substr(start));
    return out;
}

// A field that reads as a finite decimal number from 0 to kMostCountedBytes,
// as a byte count (the fraction cut off).
std::optional<std::uint64_t> read_count(std::string_view field) {
    if (field.starts_with('+'))
        field.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || field.empty())
        return std::nullopt;
    if (!(value >= 0 && value <= static_cast<double>(kMostCountedBytes)))
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// yt-dlp's unfinished files of an earlier run in `folder`, removed: where a
// file grows only from its end, bytes appended to one would be refused or
// put elsewhere, so yt-dlp fetches them afresh. Finished files (a format
// that waits for its merge) stay.
void drop_partial_files(const WorkFolder& folder, FileOps& files) {
    const std::string stem = std::string(kOutputStem) + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(stem) && (name.ends_with(".part") || name.ends_with(".ytdl") ||
                                       name.find(".part-Frag") != std::string::npos)) {
            (void)files.remove(it->path());
        }
    }
}

}  // namespace

std::vector<std::string> ytdlp_args(const YtDlpArgs& args) {
    std::vector<std::string> out = {
        "--ignore-config",
        "--no-playlist",
        "--newline",
        "--no-colors",
        "--continue",
        "--no-mtime",
        "--encoding",
        "utf-8",
        "--progress",
        "--progress-template",
        std::string(kProgressTemplate),
        "--print",
        std::string(kFileTemplate),
        "-f",
        args.format,
    };
    using core::OutputFormat;
    switch (args.output) {
        case OutputFormat::original:
            break;
        case OutputFormat::mp4:
        case OutputFormat::mkv:
        case OutputFormat::webm:
        case OutputFormat::mov: {
            const std::string name(core::json_name(args.output));
            out.insert(out.end(), {"--merge-output-format", name, "--remux-video", name});
            break;
        }
        case OutputFormat::mp3:
        case OutputFormat::m4a:
        case OutputFormat::wav:
            out.insert(out.end(),
                       {"-x", "--audio-format", std::string(core::json_name(args.output))});
            break;
    }
    if (args.ffmpeg_dir) {
        out.emplace_back("--ffmpeg-location");
        out.push_back(providers::utf8_lossy(args.ffmpeg_dir->string()));
    }
    if (args.rate_limit) {
        out.emplace_back("--limit-rate");
        out.push_back(std::to_string(*args.rate_limit));
    }
    if (args.options_file) {
        out.emplace_back("--config-locations");
        out.push_back(args.options_file->string());
    }
    out.emplace_back("-o");
    out.push_back(providers::utf8_lossy(args.output_stem.string()) + ".%(ext)s");
    if (args.url) {
        out.emplace_back("--");
        out.push_back(*args.url);
    }
    return out;
}

YtDlpLine parse_ytdlp_line(std::string_view bytes) {
    const std::string decoded = providers::utf8_lossy(bytes);
    const std::string_view line = trim_end(decoded);
    if (line.size() >= kFilePrefix.size() && line.starts_with(kFilePrefix)) {
        return YtDlpFileLine{std::string(text::trim_white_space(line.substr(kFilePrefix.size())))};
    }
    const auto fields = words(line);
    if (fields.size() != 6 || fields[0] != "RUROV")
        return std::monostate{};
    YtDlpProgressLine progress;
    progress.downloaded = read_count(fields[1]);
    // A total below what is done is none (another format's, or a slip): the
    // estimate stands in for it.
    const auto at_least_done = [&](std::optional<std::uint64_t> total) {
        return total && *total >= progress.downloaded.value_or(0) ? total : std::nullopt;
    };
    progress.total = at_least_done(read_count(fields[2]));
    if (!progress.total) {
        progress.total = at_least_done(read_count(fields[3]));
        progress.total_estimated = progress.total.has_value();
    }
    return progress;
}

void note_ytdlp_progress(core::JobProgress& progress, const YtDlpProgressLine& line) {
    constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    if (line.downloaded)
        progress.bytes_done.store(*line.downloaded);
    // A line that counts no bytes is weighed against the bytes done before.
    const std::uint64_t done = progress.bytes_done.load();
    const std::uint64_t total = line.total && *line.total >= done ? *line.total : kUnknown;
    if (total != kUnknown && line.total_estimated) {
        progress.total_guessed.store(true);
        progress.bytes_total.store(total);
    } else {
        progress.bytes_total.store(total);
        progress.total_guessed.store(false);
    }
}

Result<std::filesystem::path, DownloadError> ytdlp_needed_error(
    const std::optional<std::filesystem::path>& ytdlp) {
    if (!ytdlp) {
        return fail(DownloadError::message(
            "Для этого сайта нужен yt-dlp - установите его в разделе «Настройки → Инструменты»"));
    }
    return *ytdlp;
}

Result<std::filesystem::path, DownloadError> run_ytdlp(
    const JobContext& context, core::OutputFormat output, const core::YtDlpPlan& plan,
    const media::ToolPaths& tools, const std::filesystem::path& work_dir, FileOps& run_files) {
    auto program = ytdlp_needed_error(tools.ytdlp);
    if (!program)
        return fail(std::move(program.error()));

    auto link = check_plan_url(plan.url);
    if (!link)
        return fail(std::move(link.error()));
    // yt-dlp looks names up itself, past the clients' guard.
    for (auto check : {core::check_url_not_local, core::check_name_not_local}) {
        if (auto allowed = check(context.allow_local, *link); !allowed)
            return fail(download_error_from(std::move(allowed.error())));
    }

    YtDlpArgs args;
    if (!providers::link_has_credentials(*link))
        args.url = plan.url;
    args.format = plan.format;
    // yt-dlp expands "~", "$VAR" and "%(field)s" in its output template, so
    // the folder's name never reaches it: the tool starts in the work folder
    // and writes to a fixed name there.
    args.output_stem = kOutputStem;
    args.output = output;
    if (tools.ffmpeg && tools.ffmpeg->has_parent_path())
        args.ffmpeg_dir = tools.ffmpeg->parent_path();

    // The referer (often a page link with access keys), header values
    // (cookies, authorization) and a link's user name and password go into a
    // file only the user can read, kept until yt-dlp has ended.
    // yt-dlp reads the page again and may follow other links and redirects
    // than the analysis saw: all its traffic goes through the run's guard.
    // The guard pays the shared limiter for every byte it passes to yt-dlp
    // (and to the FFmpeg it starts), so yt-dlp gets no rate of its own: the
    // limit is one budget of all downloads, felt at once when it changes.
    auto guard = providers::YtdlpGuard::start(context.allow_local, context.limiter);
    if (!guard)
        return fail(DownloadError::message("Не удалось запустить yt-dlp: " +
                                           core::file_error_text(guard.error().code)));
    auto private_options = providers::ytdlp_private_options(plan.referer, plan.headers, *link);
    guard->add_options(private_options);
    std::optional<providers::YtdlpOptionsFile> options_file;
    if (!private_options.empty()) {
        auto created = providers::YtdlpOptionsFile::create(private_options);
        if (!created)
            return fail(DownloadError::message("Не удалось запустить yt-dlp: " +
                                               core::file_error_text(created.error().code)));
        options_file.emplace(std::move(*created));
        args.options_file = options_file->path();
    }

    // The tool starts in the folder checked here, even should its name be
    // given to another folder meanwhile.
    auto folder = WorkFolder::open(work_dir);
    if (!folder)
        return fail(std::move(folder.error()));
    WorkFolderFiles files(*folder, *system_file_ops());
    if (run_files.grows_only_at_end(work_dir))
        drop_partial_files(*folder, files);
    platform::Command command = platform::hidden_command(*program);
    command.args = ytdlp_args(args);
    command.working_dir_fd = folder->fd();
    for (auto& change : guard->env())
        command.env.push_back(std::move(change));
    auto child = platform::spawn_in_job(command);
    if (!child)
        return fail(DownloadError::message("Не удалось запустить yt-dlp: " +
                                           core::start_error_text(child.error().code)));

    core::JobProgress& progress = *context.progress;
    std::optional<std::string> file;
    platform::LineSink out([&](std::string_view line) {
        const auto parsed = parse_ytdlp_line(line);
        if (const auto* p = std::get_if<YtDlpProgressLine>(&parsed)) {
            note_ytdlp_progress(progress, *p);
        } else if (const auto* f = std::get_if<YtDlpFileLine>(&parsed)) {
            file = f->path;
        }
    });
    std::string errors;
    platform::StringSink err(errors);

    // Both streams are read as they come, so neither pipe can fill up and
    // stall yt-dlp; a stop ends the wait at once.
    auto ended = platform::drive(*child, &out, &err, context.token);
    if (!ended) {
        // Reading failed: what was read stands; wait for the end itself.
        auto waited = child->wait(context.token);
        if (!waited)
            return fail(download_error_from_io(
                std::error_code(waited.error().code, std::system_category())));
        ended = *waited;
    }
    if (*ended == platform::WaitEnd::stopped) {
        // Kills yt-dlp and whatever it started (FFmpeg) in its group.
        child->kill();
        return fail(DownloadError::stopped());
    }
    const auto status = child->exit_status();
    if (!status || !status->success()) {
        // The proxy's 403 reaches yt-dlp as a plain HTTP or tunnel failure.
        if (auto refused = guard->refusal())
            return fail(download_error_from(std::move(*refused)));
        return fail(
            download_error_from(providers::classify_ytdlp_error(providers::utf8_lossy(errors))));
    }
    if (!file)
        return fail(DownloadError::message("yt-dlp завершился, но не сообщил итоговый файл"));
    // yt-dlp names the file by the folder it started in, which may be spelt
    // otherwise than ours; only the name is taken, and it must be ours.
    const std::filesystem::path reported(*file);
    const std::string name = reported.filename().string();
    struct stat st {};
    if (!name.starts_with(std::string(kOutputStem) + ".") ||
        ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return fail(DownloadError::incomplete("файл " + *file + " не найден после загрузки"));
    }
    return work_dir / name;
}

std::filesystem::path ytdlp_target_path(const std::filesystem::path& output_path,
                                        const std::filesystem::path& produced) {
    const std::string name = produced.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return output_path;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!is_media_extension(extension))
        return output_path;
    std::filesystem::path target = output_path;
    target.replace_extension(extension);
    return target;
}

}  // namespace rurov::download
