// The container told by a file's first bytes, which decides how FFmpeg and
// ffprobe read a file the download wrote from a server's bytes: a
// single-file container or nothing, never a demuxer that opens other files.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "rurov/media/input_format.hpp"

namespace {

using rurov::media::input_format_from_bytes;

bool single_file_demuxer(std::string_view name) {
    std::string_view list = rurov::media::kSingleFileDemuxers;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        if (list.substr(0, comma) == name)
            return true;
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return false;
}

// An ID3v2 tag header whose body is `body` bytes long (synchsafe, below 2^28).
std::vector<std::uint8_t> id3_header(std::size_t body) {
    std::vector<std::uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<std::uint8_t>((body >> shift) & 0x7F));
    return tag;
}

std::string format_behind(const std::vector<std::uint8_t>& tag,
                          std::span<const std::uint8_t> head) {
    std::vector<std::uint8_t> bytes = tag;
    bytes.insert(bytes.end(), head.begin(), head.end());
    return input_format_from_bytes(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> head(data, size);
    const std::string format = input_format_from_bytes(head);

    // One of the seven it names, each a single-file container ("mp4" is the
    // mov demuxer's other name), or nothing; the same every time.
    static constexpr std::array<std::string_view, 8> kNamed = {"",    "mp4", "matroska", "mpegts",
                                                               "aac", "mp3", "ac3",      "eac3"};
    FUZZ_CHECK(std::find(kNamed.begin(), kNamed.end(), format) != kNamed.end());
    FUZZ_CHECK(format.empty() || format == "mp4" || single_file_demuxer(format));
    FUZZ_CHECK_EQ_TEXT(input_format_from_bytes(head), format);

    // A box or an EBML header is told by the first eight bytes alone.
    if (format == "mp4" || format == "matroska")
        FUZZ_CHECK_EQ_TEXT(input_format_from_bytes(head.first(std::min<std::size_t>(size, 8))),
                           format);

    // Behind a whole ID3v2 tag only packed audio is told, as it is without
    // it (where the bytes start no tag of their own, which would be one too
    // many); behind a tag that runs past the bytes, nothing.
    const std::string tagged = format_behind(id3_header(0), head);
    if ((rurov::media::is_packed_audio(format) || format.empty()) &&
        rurov::media::id3v2_tag_size(head) == 0)
        FUZZ_CHECK_EQ_TEXT(tagged, format);
    else
        FUZZ_CHECK(tagged.empty() || rurov::media::is_packed_audio(tagged));
    FUZZ_CHECK(format_behind(id3_header(size + 1), head).empty());
    return 0;
}
