#pragma once

// What a file the tools made holds, as one cheap listing of its packets
// tells it: its length and when each frame of its picture is shown, for
// the file to be measured against what it was made from before it is
// handed over.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"

namespace rurov::media {

// A made file's picture, as its packets place it.
struct SavedPicture {
    // The file's length as its container states it, seconds; none where it
    // states none.
    std::optional<double> length;
    // Whether the file has a picture stream at all.
    bool has_picture = false;
    // When each frame of the picture is shown, seconds, ascending.
    std::vector<double> frames;
    // Frames a second, as ffprobe tells the picture's rate from its
    // timestamps; none where it tells none.
    std::optional<double> frame_rate;
    bool operator==(const SavedPicture&) const = default;
};

// Reads ffprobe's CSV listing, its sections named ("packet,0.040000",
// "stream,25/1", "format,12.000000"), of a file's first picture stream's
// presentation times, its rate and the file's length. Packets without a
// time are left out. None where a line is not one of those.
[[nodiscard]] std::optional<SavedPicture> read_saved_picture(std::string_view listing);

// Runs ffprobe over `file` (read as `input_format`; empty: ffprobe picks
// among the single-file containers) once, for its picture's packets and
// its length (read_saved_picture). Probe where the listing cannot be read;
// stopped as probe_media is.
[[nodiscard]] Result<SavedPicture, FfmpegError> probe_saved_picture(
    const std::filesystem::path& ffprobe, const std::filesystem::path& file,
    std::string_view input_format = {}, std::stop_token stop = {});

}  // namespace rurov::media
