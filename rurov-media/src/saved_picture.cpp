/*
 * Asks ffprobe for the packet times, frame rate and container length of a file's first video
 * stream and turns its CSV listing into a SavedPicture. probe_saved_picture builds and runs the
 * command, then read_saved_picture sorts out the lines by the section name before their first
 * comma. One bad flag is shared with the number helpers: a value that cannot be read fails the
 * whole listing, while one ffprobe does not know is left empty.
 */
#include "rurov/media/saved_picture.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "rurov/platform/process.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "tool_files.hpp"
#include "tool_run.hpp"

namespace rurov::media {
namespace {

// A finite decimal number, the whole of `text`; none for ffprobe's "N/A".
std::optional<double> finite_of(std::string_view text, bool& bad) {
    if (text == "N/A")
        return std::nullopt;
    double value = 0;
    // The parser accepts inf and nan and turns 1e999 into an infinity, so finiteness is asked
    // apart; a NaN among the frame times would also break the sort in read_saved_picture.
    if (!detail::parse_decimal_double(text, value) || !std::isfinite(value)) {
        bad = true;
        return std::nullopt;
    }
    return value;
}

// The rate "num/den" as a number; none for ffprobe's "0/0" (not told).
std::optional<double> rate_of(std::string_view text, bool& bad) {
    const auto slash = text.find('/');
    const auto whole = [](std::string_view digits, std::uint64_t& out) {
        // from_chars stops at the first character that is no digit, so the end check is what
        // refuses "25x"; a number past 64 bits fails by ec.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    };
    std::uint64_t num = 0;
    std::uint64_t den = 0;
    if (slash == std::string_view::npos || !whole(text.substr(0, slash), num) ||
        !whole(text.substr(slash + 1), den)) {
        bad = true;
        return std::nullopt;
    }
    // A zero on either side counts as not told, so "25/0" never reaches the division; "30000/1001"
    // gives about 29.97.
    if (num == 0 || den == 0)
        return std::nullopt;
    return static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

std::optional<SavedPicture> read_saved_picture(std::string_view listing) {
    SavedPicture out;
    bool bad = false;
    while (!listing.empty() && !bad) {
        const auto newline = listing.find('\n');
        std::string_view line = listing.substr(0, newline);
        listing =
            newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const auto comma = line.find(',');
        const std::string_view section = line.substr(0, comma);
        const std::string_view value =
            comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        if (section == "packet") {
            // Set before the time is read: "packet,N/A" still proves a picture, though it adds no
            // frame.
            out.has_picture = true;
            if (const auto at = finite_of(value, bad))
                out.frames.push_back(*at);
        } else if (section == "stream") {
            out.has_picture = true;
            out.frame_rate = rate_of(value, bad);
        } else if (section == "format") {
            out.length = finite_of(value, bad);
        } else {
            bad = true;
        }
    }
    if (bad)
        return std::nullopt;
    // Packets come in decoding order, so with B-frames the times may run 0, 0.12, 0.04, 0.08.
    std::ranges::sort(out.frames);
    return out;
}

Result<SavedPicture, FfmpegError> probe_saved_picture(const std::filesystem::path& ffprobe,
                                                      const std::filesystem::path& file,
                                                      std::string_view input_format,
                                                      std::stop_token stop) {
    detail::ToolFiles files;
    // p=1 puts the section name first on a line, which read_saved_picture goes by.
    auto command = detail::reading_command(
        files, ffprobe,
        {"-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=r_frame_rate:packet=pts_time:format=duration", "-print_format", "csv=p=1"},
        file, input_format, false);
    if (!command)
        return fail(std::move(command.error()));
    auto listing = detail::probe_output(std::move(*command), std::move(stop), &files);
    if (!listing)
        return fail(std::move(listing.error()));
    auto read = read_saved_picture(*listing);
    if (!read)
        return fail(FfmpegError::probe("ffprobe перечислил кадры в непонятном виде"));
    return std::move(*read);
}

}  // namespace rurov::media
