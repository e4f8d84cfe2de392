#include "tool_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "tool_args.hpp"

namespace rurov::media::detail {
namespace {

constexpr std::string_view kDescriptorPrefix = "/dev/fd/";

// A list of ours names a few files on a line each: far below this.
constexpr std::size_t kMostListBytes = 64 << 20;

// The muxers FFmpeg picks by an output's extension, for the extensions a
// download may be saved with (as its own guess names them: the first muxer
// that claims the extension).
struct Muxer {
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

// `path` as the user knows it: one reached through a folder's descriptor
// ("/dev/fd/N/name") by the folder's own path.
std::string shown(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (!text.starts_with(kDescriptorPrefix))
        return text;
    const auto slash = text.find('/', kDescriptorPrefix.size());
    if (slash == std::string::npos)
        return text;
    const auto fd = named_descriptor(std::string_view(text).substr(0, slash));
    std::error_code ec;
    const auto folder =
        fd ? std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(*fd), ec)
           : std::filesystem::path();
    if (!fd || ec || !folder.is_absolute())
        return text;
    return (folder / text.substr(slash + 1)).string();
}

FfmpegError refused(const std::filesystem::path& path, std::string_view why) {
    return FfmpegError::file(shown(path) + ": " + std::string(why));
}

FfmpegError refused(const std::filesystem::path& path, int code) {
    return refused(path, core::file_error_text(code));
}

}  // namespace

std::optional<int> named_descriptor(std::string_view path) {
    if (!path.starts_with(kDescriptorPrefix))
        return std::nullopt;
    const std::string_view digits = path.substr(kDescriptorPrefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd < 0 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return fd;
}

std::string muxer_for(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    const std::string extension = text::ascii_lower(std::string_view(name).substr(dot + 1));
    for (const Muxer& muxer : kMuxers) {
        std::string_view list = muxer.extensions;
        while (!list.empty()) {
            const auto space = list.find(' ');
            if (list.substr(0, space) == extension)
                return std::string(muxer.name);
            list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
        }
    }
    return {};
}

Status<FfmpegError> ToolFiles::pass(int fd, const std::filesystem::path& path) {
    if (fd < platform::kFirstPassedFd || ::fcntl(fd, F_GETFD) < 0)
        return fail(refused(path, EBADF));
    if (std::ranges::find(passed_, fd) == passed_.end())
        passed_.push_back(fd);
    names_[path.string()] = platform::descriptor_path(fd);
    return {};
}

Status<FfmpegError> ToolFiles::pass_named_in_list(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(refused(path, errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMostListBytes)
        return fail(refused(path, EFBIG));
    std::string list(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < list.size()) {
        const ssize_t n =
            ::pread(fd, list.data() + got, list.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(refused(path, errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    list.resize(got);
    for (auto at = list.find(kDescriptorPrefix); at != std::string::npos;
         at = list.find(kDescriptorPrefix, at + 1)) {
        const auto end = list.find_first_not_of("0123456789", at + kDescriptorPrefix.size());
        const std::string named = list.substr(at, end == std::string::npos ? end : end - at);
        const auto listed = named_descriptor(named);
        if (!listed)
            continue;
        if (auto passed = pass(*listed, named); !passed)
            return passed;
    }
    return {};
}

Status<FfmpegError> ToolFiles::input(const std::filesystem::path& path, std::string_view format) {
    if (names_.contains(path.string()))
        return {};
    int fd = -1;
    if (const auto named = named_descriptor(path.string())) {
        fd = *named;
        if (auto passed = pass(fd, path); !passed)
            return passed;
    } else {
        platform::UniqueFd opened(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!opened)
            return fail(refused(path, errno));
        struct stat st {};
        if (::fstat(opened.get(), &st) != 0)
            return fail(refused(path, errno));
        if (!S_ISREG(st.st_mode))
            return fail(refused(path, "на месте файла стоит не обычный файл"));
        if (st.st_nlink != 1)
            return fail(refused(path, "у файла есть второе имя"));
        auto lifted = platform::lift_for_tools(std::move(opened));
        if (!lifted)
            return fail(refused(path, lifted.error().code));
        fd = lifted->get();
        owned_.push_back(std::move(*lifted));
        if (auto passed = pass(fd, path); !passed)
            return passed;
    }
    if (format == "concat")
        return pass_named_in_list(fd, path);
    return {};
}

Status<FfmpegError> ToolFiles::output(const std::filesystem::path& path) {
    // What stands at the name (a file of an earlier run, a link someone
    // planted) goes, as a name: nothing is written through it. Another one
    // planted again and again at once is refused in the end.
    constexpr int kAttempts = 8;
    platform::UniqueFd made;
    for (int attempt = 0; attempt < kAttempts && !made; ++attempt) {
        made.reset(::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (made)
            break;
        if (errno != EEXIST)
            return fail(refused(path, errno));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(refused(path, EEXIST));
    }
    if (!made)
        return fail(refused(path, EEXIST));
    if (::fstat(made.get(), &output_stat_) != 0) {
        const int error = errno;
        (void)::unlink(path.c_str());
        return fail(refused(path, error));
    }
    output_path_ = path;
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
    return platform::UniqueFd(::fcntl(output_fd_, F_DUPFD_CLOEXEC, 0));
}

std::string ToolFiles::name(const std::filesystem::path& path) const {
    const auto found = names_.find(path.string());
    return found != names_.end() ? found->second : path_argument(path);
}

std::string ToolFiles::in_words(std::string text) const {
    for (const auto& [path, name] : names_) {
        if (name == path || !named_descriptor(name))
            continue;
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            const auto end = at + name.size();
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                at = end;
                continue;
            }
            const std::string said = shown(path);
            text.replace(at, name.size(), said);
            at += said.size();
        }
    }
    return text;
}

void ToolFiles::remove_output() const {
    if (!made_)
        return;
    struct stat now {};
    if (::lstat(output_path_.c_str(), &now) == 0 && now.st_dev == output_stat_.st_dev &&
        now.st_ino == output_stat_.st_ino)
        (void)::unlink(output_path_.c_str());
}

}  // namespace rurov::media::detail
