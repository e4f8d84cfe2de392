/*
 * Opens the files of one tool run and keeps a table from each path to the descriptor name the tool
 * is told. input and output both end in pass, which records the descriptor to inherit and its
 * name; name and in_words read that table, so a file has to be registered before the command line
 * is built. Descriptors opened here stay open in owned_ as long as the object lives, while those
 * the caller gave as descriptor paths are borrowed. reading_command follows this order for a
 * single input.
 */
#include "tool_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/media/listed_files.hpp"
#include "rurov/platform/own_files.hpp"
#include "tool_args.hpp"

namespace rurov::media::detail {
namespace {

// The muxers FFmpeg picks by an output's extension, for the extensions a
// download may be saved with (as its own guess names them: the first muxer
// that claims the extension).
struct Muxer {
    // Separated by single spaces and in lower case, since muxer_for lowers the file's extension
    // before it compares.
    std::string_view extensions;
    std::string_view name;
};
constexpr Muxer kMuxers[] = {
    {"mp4", "mp4"},       {"m4v m4a m4b", "ipod"}, {"mov", "mov"},   {"mkv mka", "matroska"},
    {"webm", "webm"},     {"mp3", "mp3"},          {"wav", "wav"},   {"ts m2t m2ts mts", "mpegts"},
    {"aac adts", "adts"}, {"ac3", "ac3"},          {"flac", "flac"}, {"ogg", "ogg"},
    {"oga", "oga"},       {"opus", "opus"},        {"3gp", "3gp"},   {"avi", "avi"},
    {"flv", "flv"},
};

FfmpegError refused(const std::filesystem::path& path, std::string_view why) {
    return FfmpegError::file(platform::shown_name(path) + ": " + std::string(why));
}

FfmpegError refused(const std::filesystem::path& path, int code) {
    return refused(path, core::file_error_text(code));
}

}  // namespace

std::string muxer_for(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".mp4" gives no muxer, "clip.part.MP4"
    // gives "mp4".
    if (dot == std::string::npos || dot == 0)
        return {};
    const std::string extension = text::ascii_lower(std::string_view(name).substr(dot + 1));
    for (const Muxer& muxer : kMuxers) {
        std::string_view list = muxer.extensions;
        while (!list.empty()) {
            const auto space = list.find(' ');
            // Whole words are compared, so "ts" is not found inside "m2ts".
            if (list.substr(0, space) == extension)
                return std::string(muxer.name);
            list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
        }
    }
    return {};
}

Status<FfmpegError> ToolFiles::pass(int fd, const std::filesystem::path& path) {
    // F_GETFD fails on a number that is not open, so a stale descriptor path is refused here and
    // not later by the tool.
    if (fd < platform::kFirstPassedFd || ::fcntl(fd, F_GETFD) < 0)
        return fail(refused(path, EBADF));
    // Two paths may name one descriptor: it is inherited once, but each path gets its own entry in
    // names_.
    if (std::ranges::find(passed_, fd) == passed_.end())
        passed_.push_back(fd);
    names_[path.string()] = platform::descriptor_path(fd);
    return {};
}

Status<FfmpegError> ToolFiles::pass_listed(int fd) {
    const auto named = listed_in(fd);
    if (!named)
        return {};
    for (const std::filesystem::path& file : *named) {
        const auto listed = platform::descriptor_of(file.string());
        // A listed path that names no descriptor is skipped, not refused.
        if (!listed)
            continue;
        if (auto passed = pass(*listed, file); !passed)
            return passed;
    }
    return {};
}

Status<FfmpegError> ToolFiles::input(const std::filesystem::path& path, std::string_view format) {
    // The format of a repeated call is not looked at, so a concat list must come with its format
    // the first time, or its files are not passed.
    if (names_.contains(path.string()))
        return {};
    int fd = -1;
    if (const auto named = platform::descriptor_of(path.string())) {
        fd = *named;
        if (auto passed = pass(fd, path); !passed)
            return passed;
    } else {
        // O_NONBLOCK lets the open return at once on a pipe without a writer, so that the check
        // below can refuse it.
        platform::UniqueFd opened(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!opened)
            return fail(refused(path, errno));
        // The open descriptor is judged, not the path, so a file renamed over the name in between
        // changes nothing.
        const auto standing = platform::standing_of(opened.get());
        if (!standing)
            return fail(refused(path, standing.error().code));
        if (*standing == platform::FileStanding::not_plain)
            return fail(refused(path, "на месте файла стоит не обычный файл"));
        if (*standing == platform::FileStanding::more_names)
            return fail(refused(path, "у файла есть второе имя"));
        auto lifted = platform::lift_for_tools(std::move(opened));
        if (!lifted)
            return fail(refused(path, lifted.error().code));
        // The number is taken before the move into owned_, which leaves `lifted` empty.
        fd = lifted->get();
        owned_.push_back(std::move(*lifted));
        if (auto passed = pass(fd, path); !passed)
            return passed;
    }
    if (format == "concat")
        return pass_listed(fd);
    return {};
}

Status<FfmpegError> ToolFiles::output(const std::filesystem::path& path) {
    // What stands at the name (a file of an earlier run, a link someone
    // planted) goes, as a name: nothing is written through it. Another one
    // planted again and again at once is refused in the end.
    constexpr int kAttempts = 8;
    platform::UniqueFd made;
    for (int attempt = 0; attempt < kAttempts && !made; ++attempt) {
        // O_EXCL makes the open succeed only where it creates the file itself, so whatever stands
        // at the name shows up as EEXIST.
        made.reset(::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (made)
            break;
        if (errno != EEXIST)
            return fail(refused(path, errno));
        // ENOENT means the name has gone by itself, and the next attempt may take it. A folder
        // cannot be unlinked and ends here.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(refused(path, EEXIST));
    }
    if (!made)
        return fail(refused(path, EEXIST));
    // The device and inode kept here are how remove_output later knows this file.
    if (::fstat(made.get(), &output_stat_) != 0) {
        // Saved first, as unlink may overwrite errno.
        const int error = errno;
        (void)::unlink(path.c_str());
        return fail(refused(path, error));
    }
    output_path_ = path;
    // Set before the lift, because remove_output does nothing while made_ is false.
    made_ = true;
    auto lifted = platform::lift_for_tools(std::move(made));
    if (!lifted) {
        remove_output();
        return fail(refused(path, lifted.error().code));
    }
    output_fd_ = lifted->get();
    owned_.push_back(std::move(*lifted));
    return pass(output_fd_, path);
}

platform::UniqueFd ToolFiles::output_descriptor() const {
    if (output_fd_ < 0)
        return {};
    // The duplicate shares its file offset with output_fd_, but closing one leaves the other open.
    return platform::UniqueFd(::fcntl(output_fd_, F_DUPFD_CLOEXEC, 0));
}

std::string ToolFiles::name(const std::filesystem::path& path) const {
    const auto found = names_.find(path.string());
    return found != names_.end() ? found->second : path_argument(path);
}

std::string ToolFiles::in_words(std::string text) const {
    for (const auto& [path, name] : names_) {
        // A file the caller gave by its descriptor path has no other name to put back.
        if (name == path || !platform::descriptor_of(name))
            continue;
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            const auto end = at + name.size();
            // A digit right behind means a longer number: the name ending in 12 also begins the
            // one ending in 123, which is another file.
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                at = end;
                continue;
            }
            const std::string said = platform::shown_name(path);
            text.replace(at, name.size(), said);
            // Steps over the inserted path, which would be searched again if it held the
            // descriptor name itself.
            at += said.size();
        }
    }
    return text;
}

void ToolFiles::remove_output() const {
    if (!made_)
        return;
    struct stat now {};
    // lstat looks at the name itself, so a link put there is compared as a link, even one that
    // leads to the output.
    if (::lstat(output_path_.c_str(), &now) == 0 && now.st_dev == output_stat_.st_dev &&
        now.st_ino == output_stat_.st_ino)
        (void)::unlink(output_path_.c_str());
}

Result<platform::Command, FfmpegError> reading_command(
    ToolFiles& files, const std::filesystem::path& tool, std::vector<std::string> args,
    const std::filesystem::path& file, std::string_view input_format, bool with_i,
    const std::optional<ByteSpan>& span, const std::optional<ByteSpan>& init) {
    // Comes before files.name below, which would otherwise fall back to the plain path. The error
    // keeps its words but changes its kind to Probe.
    if (auto opened = files.input(file, input_format); !opened)
        return fail(FfmpegError::probe(std::move(opened.error().detail)));
    auto command = platform::hidden_command(tool);
    command.args = std::move(args);
    const std::string name = files.name(file);
    append_input_argument(command.args, span ? span_of(name, *span, init) : name, input_format,
                          with_i);
    // Copies the descriptor list as it stands, so a file added to `files` afterwards would not
    // reach this command.
    files.pass_to(command);
    return command;
}

}  // namespace rurov::media::detail
