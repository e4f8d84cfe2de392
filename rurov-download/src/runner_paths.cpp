/*
 * Builds the file names of a work folder, recognises the container a stored file holds, and
 * prepares the requests for a plan's links. The name builders are pure: they create nothing and
 * check nothing on disk. Recognition goes from skipping ID3v2 tags to reading the head behind them
 * to naming a demuxer, which target_for_format can turn into a fitting extension. Requests start
 * in build_plan_request, and add_range_header may then extend them.
 */
#include "runner_paths.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "rurov/base/text.hpp"
#include "rurov/media/input_format.hpp"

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

}  // namespace

std::filesystem::path result_path(const std::filesystem::path& folder,
                                  const std::filesystem::path& name) {
    std::string extension = "mp4";
    if (const auto component = last_component(name)) {
        // Searches the last component alone, so "a.b/film" keeps "mp4", while "film.tar.gz" gives
        // "gz".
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
    // Large enough for two 20-digit numbers, the dash, ".part" and the closing zero, 47 bytes in
    // all. Track 3, piece 42 gives "3-000042.part".
    char name[64];
    std::snprintf(name, sizeof name, "%llu-%06llu.part", static_cast<unsigned long long>(track),
                  static_cast<unsigned long long>(piece));
    return folder / name;
}

std::vector<std::uint8_t> read_bytes_at(FileOps& files, int fd, std::uint64_t offset,
                                        std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t filled = 0;
    // A read may stop early, so it is repeated from the first byte still missing.
    while (filled < bytes.size()) {
        auto n = files.read_at(fd, {reinterpret_cast<char*>(bytes.data()) + filled, size - filled},
                               offset + filled);
        if (!n && n.error() == std::errc::interrupted)
            continue;
        // An error ends the loop just as the end of the file does: the caller gets the bytes read
        // so far and cannot tell the two apart.
        if (!n || *n == 0)
            break;
        filled += *n;
    }
    bytes.resize(filled);
    return bytes;
}

std::uint64_t id3v2_tags_at(FileOps& files, int fd, std::uint64_t at, std::uint64_t limit) {
    // Holds the position relative to `at`. Each step gets the bytes found there, at most one
    // header and never past `limit`, and decides whether to go on.
    media::Id3v2Skip tags(limit);
    while (!tags.done())
        tags.step(read_bytes_at(files, fd, at + tags.at(),
                                static_cast<std::size_t>(std::min<std::uint64_t>(
                                    limit - tags.at(), media::kId3v2HeaderBytes))));
    return tags.at();
}

std::string input_format_at(FileOps& files, int fd) {
    // Stepped over here whatever their size, the tags need not fit the head;
    // one that claims more than the file holds leaves no head behind it.
    const std::uint64_t tags =
        id3v2_tags_at(files, fd, 0, std::numeric_limits<std::uint64_t>::max());
    // The head starts where the tags end, and the recogniser is told whether there were any.
    const auto head = read_bytes_at(files, fd, tags, media::kFormatHeadBytes);
    return std::string(media::demuxer_of(media::container_behind_tags(head, tags > 0)));
}

std::string read_input_format(FileOps& files, const std::filesystem::path& file) {
    auto fd = files.open(file, O_RDONLY);
    if (!fd)
        return {};
    return input_format_at(files, fd->get());
}

std::filesystem::path target_for_format(const std::filesystem::path& target,
                                        std::string_view format) {
    const std::string_view own = media::extension_for_format(format);
    if (own.empty())
        return target;
    const std::string extension = target.extension().string();
    // An extension of "" or "." names nothing. Others are compared by the format they stand for,
    // not by spelling, so one that already maps to `format` is kept.
    if (extension.size() >= 2 &&
        media::input_format_for(std::string_view(extension).substr(1)) == format) {
        return target;
    }
    auto renamed = target;
    // Replaces the last extension alone, or adds one to a name that has none.
    renamed.replace_extension(own);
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

// Appends without looking for an earlier Range header, so call it once per request. For 500 bytes
// from 1000 on, `last` is 1499.
void add_range_header(http::Request& request, std::uint64_t first, std::uint64_t last) {
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(first) + "-" + std::to_string(last));
}

}  // namespace rurov::download
