#include "runner_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "rurov/base/text.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {
namespace {

// The last real component of a path: trailing separators and "." do not end
// it; "..", a root or nothing give none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".")
            continue;
        last = text;
    }
    if (last == "..")
        return std::nullopt;
    return last;
}

// The first bytes of `file` (never through a link in its place); nothing
// when it cannot be read.
std::vector<std::uint8_t> read_head(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return {};
    std::vector<std::uint8_t> head(media::kFormatHeadBytes);
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + filled, head.size() - filled,
                                  static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    head.resize(filled);
    return head;
}

}  // namespace

std::filesystem::path result_path(const std::filesystem::path& folder,
                                  const std::filesystem::path& name) {
    std::string extension = "mp4";
    if (const auto component = last_component(name)) {
        const auto dot = component->rfind('.');
        if (dot != std::string::npos && dot != 0) {
            std::string tail = component->substr(dot + 1);
            if (text::is_valid_utf8(tail))
                extension = std::move(tail);
        }
    }
    return folder / ("result." + extension);
}

std::filesystem::path track_path(const std::filesystem::path& folder, std::uint64_t track,
                                 std::string_view extension) {
    return folder / ("track" + std::to_string(track) + "." + std::string(extension));
}

std::filesystem::path track_joining_path(const std::filesystem::path& folder, std::uint64_t track,
                                         std::string_view extension) {
    return folder / ("track" + std::to_string(track) + "." + std::string(extension) + ".joining");
}

std::filesystem::path part_path(const std::filesystem::path& folder, std::uint64_t track,
                                std::uint64_t piece) {
    char name[64];
    std::snprintf(name, sizeof name, "%llu-%06llu.part", static_cast<unsigned long long>(track),
                  static_cast<unsigned long long>(piece));
    return folder / name;
}

std::string input_format_of(const std::filesystem::path& file) {
    if (auto read = read_head(file); !read.empty()) {
        if (auto format = media::input_format_from_bytes(read); !format.empty())
            return format;
    }
    const std::string extension = file.extension().string();
    if (extension.size() < 2)
        return {};
    return media::input_format_for(std::string_view(extension).substr(1));
}

std::filesystem::path target_for_format(const std::filesystem::path& target,
                                        std::string_view format) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kExtensions = {{
        {"mpegts", "ts"},
        {"mp4", "mp4"},
        {"matroska", "mkv"},
        {"aac", "aac"},
        {"mp3", "mp3"},
    }};
    const auto named = std::find_if(kExtensions.begin(), kExtensions.end(),
                                    [&](const auto& pair) { return pair.first == format; });
    if (named == kExtensions.end())
        return target;
    const std::string extension = target.extension().string();
    if (extension.size() >= 2 &&
        media::input_format_for(std::string_view(extension).substr(1)) == format) {
        return target;
    }
    auto renamed = target;
    renamed.replace_extension(named->second);
    return renamed;
}

Result<url::Url, DownloadError> check_plan_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        return fail(DownloadError::other("Некорректная ссылка в плане загрузки: " +
                                         std::string(url::describe_parse_error(parsed.error()))));
    }
    return std::move(*parsed);
}

http::Request build_plan_request(const JobContext& context, const url::Url& url,
                                 const core::Headers& headers) {
    http::Request request;
    request.method = "GET";
    request.url = url.href();
    request.user_agent = context.user_agent;
    request.headers = headers;
    return request;
}

void add_range_header(http::Request& request, std::uint64_t first, std::uint64_t last) {
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(first) + "-" + std::to_string(last));
}

}  // namespace rurov::download
