#pragma once

// The tag-level HLS reader under parse_playlist: it reads the tags and
// attributes that the playlist reading needs and decides the playlist kind.
// Keys are not read here (parse_playlist scans them itself), and URIs stay
// as the text of their lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::providers::detail {

// `s` without white space at either end. Nearly every playlist line starts
// and ends with a printable ASCII byte, which is never white space; only the
// others take the full Unicode-aware trim.
std::string_view trim_line(std::string_view s);

struct M3u8Range {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset;
};

struct M3u8Variant {
    bool iframe = false;  // EXT-X-I-FRAME-STREAM-INF: nothing else is read
    std::string uri;      // the URI line as written
    std::uint64_t bandwidth = 0;
    std::optional<std::uint64_t> average_bandwidth;
    std::optional<std::string> codecs;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> resolution;
    std::optional<std::string> audio;
};

struct M3u8Media {
    std::string type;
    std::optional<std::string> uri;
    std::string group_id;
    std::string name;
    std::optional<std::string> language;
    bool is_default = false;
};

struct M3u8Map {
    std::string uri;
    std::optional<M3u8Range> range;
};

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

struct M3u8Segment {
    std::string_view uri;  // the URI line as written (a view into the parsed text)
    float duration = 0;
    std::uint32_t range = kNoIndex;  // index into M3u8MediaPlaylist::ranges
    // Index into M3u8MediaPlaylist::maps; only on the first segment after the EXT-X-MAP tag.
    std::uint32_t map = kNoIndex;
};

struct M3u8Master {
    std::vector<M3u8Variant> variants;
    std::vector<M3u8Media> media;
};

struct M3u8MediaPlaylist {
    std::uint64_t media_sequence = 0;
    // #EXT-X-TARGETDURATION in whole seconds; none when absent or unreadable.
    std::optional<std::uint64_t> target_duration;
    bool end_list = false;
    std::vector<M3u8Segment> segments;
    std::vector<M3u8Range> ranges;
    std::vector<M3u8Map> maps;
};

using M3u8 = std::variant<M3u8Master, M3u8MediaPlaylist>;

// Reads a normalised playlist (or any text with the same lines); the text
// must outlive the result, which views it. The error is a short description
// of what could not be read.
[[nodiscard]] Result<M3u8, std::string> read_m3u8(std::string_view text);

// "NAME=value,NAME="quoted, value"" to its pairs, names as written.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> read_attribute_list(
    std::string_view text);

// The lines of `text` one by one: split at line feeds, a carriage return
// before a line feed dropped, no empty line after a final line feed.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    // The next line into `line`; false after the last one.
    bool next(std::string_view& line) {
        if (rest_.empty())
            return false;
        const std::size_t nl = rest_.find('\n');
        if (nl == std::string_view::npos) {
            line = rest_;
            rest_ = {};
            return true;
        }
        const std::size_t end = nl > 0 && rest_[nl - 1] == '\r' ? nl - 1 : nl;
        line = rest_.substr(0, end);
        rest_.remove_prefix(nl + 1);
        return true;
    }

  private:
    std::string_view rest_;
};

}  // namespace rurov::providers::detail
