#pragma once

// Fixed names inside a task's work folder, the container a file of it holds,
// the check of a link taken from a plan, and the start of every request of
// the download runners. Only the readers touch a file; none the network.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

// The part file of a plain HTTP download.
inline constexpr std::string_view kPartFileName = "download.part";

// "result." in `folder` with the extension of the last component of `name`:
// the text after its last "."; "mp4" when there is no component, no dot,
// only a leading dot, or the text is not valid UTF-8. A name ending in "."
// gives "result." with nothing after it.
[[nodiscard]] std::filesystem::path result_path(const std::filesystem::path& folder,
                                                const std::filesystem::path& name);

// "track{index}.{extension}" in `folder`.
[[nodiscard]] std::filesystem::path track_path(const std::filesystem::path& folder,
                                               std::uint64_t track, std::string_view extension);

// "track{index}.{extension}.joining" in `folder`.
[[nodiscard]] std::filesystem::path track_joining_path(const std::filesystem::path& folder,
                                                       std::uint64_t track,
                                                       std::string_view extension);

// "{track}-{piece:06}.part" in `folder`; longer numbers are written in full.
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& folder,
                                              std::uint64_t track, std::uint64_t piece);

// Up to `size` bytes of the open file `fd` from `offset` on, read through
// `files` (short only at the end of the file); nothing when it cannot be read.
[[nodiscard]] std::vector<std::uint8_t> read_bytes_at(FileOps& files, int fd, std::uint64_t offset,
                                                      std::size_t size);

// The bytes of the whole ID3v2 tags that follow one another from `at` in
// the open file `fd` (at most 16 of them), each ending within `limit`
// bytes of `at`: a tag that claims more ends the count, as does the end of
// the file. Only the tags' headers are read.
[[nodiscard]] std::uint64_t id3v2_tags_at(FileOps& files, int fd, std::uint64_t at,
                                          std::uint64_t limit);

// The demuxer for the bytes of the open file `fd`, as read_input_format
// gives it.
[[nodiscard]] std::string input_format_at(FileOps& files, int fd);

// The demuxer FFmpeg and ffprobe are to use on a file of the work folder:
// the single-file container its first bytes show (input_format_from_bytes:
// ADTS audio in "track0.ts" gives "aac"), packed audio also behind ID3v2
// tags of any size (as FFmpeg, too, steps over them), read through
// `files` and never through a link in the file's place. The empty text for
// bytes of no such container and for a file that cannot be read: the tools
// then pick among single-file containers only, never a demuxer outside
// that list.
[[nodiscard]] std::string read_input_format(FileOps& files, const std::filesystem::path& file);

// `target` for a file that holds the container `format` (a demuxer as
// read_input_format gives it): unchanged when its extension names that
// container, else with the container's own extension ("Film.ts" holding
// ADTS audio becomes "Film.aac"). Unchanged for a format without one.
[[nodiscard]] std::filesystem::path target_for_format(const std::filesystem::path& target,
                                                      std::string_view format);

// The URL of a plan, parsed as an absolute URL; a text that does not parse
// is Other "Некорректная ссылка в плане загрузки: " and the parser's reason.
[[nodiscard]] Result<url::Url, DownloadError> check_plan_url(std::string_view text);

// A GET of `url` on the job's behalf: the job's User-Agent, then `headers`
// in order. The caller adds its own headers and sends it.
[[nodiscard]] http::Request build_plan_request(const JobContext& context, const url::Url& url,
                                               const core::Headers& headers);

// Adds "Range: bytes={first}-{last}" (`last` inclusive).
void add_range_header(http::Request& request, std::uint64_t first, std::uint64_t last);

}  // namespace rurov::download
