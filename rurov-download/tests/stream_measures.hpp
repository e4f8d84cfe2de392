#pragma once

// What the stream suites measure of a saved file: its length, when its
// frames are shown, where the white band of the test counter appears and
// where its beep starts. The counter shows the band and sounds the beep in
// the first half of every second.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "stream_fixture.hpp"

namespace rurov::download::stream_testing {

inline double number_of(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The file's length as its container states it.
inline double length_of(const std::filesystem::path& file) {
    return number_of(
        run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(file)));
}

// When each frame of the file's picture is shown, in order.
inline std::vector<double> picture_times(const std::filesystem::path& file) {
    std::istringstream lines(
        run_shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of "
                  "csv=p=0 " +
                  quote(file)));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "N/A")
            times.push_back(number_of(line));
    }
    std::ranges::sort(times);
    return times;
}

// The longest time without a frame among `times`.
inline double longest_hole(std::span<const double> times) {
    double hole = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        hole = std::max(hole, times[i] - times[i - 1]);
    return hole;
}

// The seconds at which the white band appears, the picture sampled at 25
// frames a second on the file's clock.
inline std::vector<double> band_onsets(const std::filesystem::path& file) {
    const std::string bytes = run_shell(
        "ffmpeg -v error -i " + quote(file) +
        " -map 0:v:0 -vf fps=25:start_time=0,crop=iw:16:0:0,scale=1:1,format=gray -f rawvideo - "
        "2>/dev/null");
    std::vector<double> out;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (static_cast<std::uint8_t>(bytes[i]) > 128 &&
            static_cast<std::uint8_t>(bytes[i - 1]) <= 128)
            out.push_back(static_cast<double>(i) / 25.0);
    }
    return out;
}

// The seconds at which a beep starts, by windows of 5 ms.
inline std::vector<double> beep_onsets(const std::vector<std::int16_t>& samples) {
    constexpr std::size_t kWindow = 240;
    std::vector<double> out;
    bool was_loud = false;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        int peak = 0;
        for (std::size_t i = at; i < at + kWindow; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        const bool loud = peak > 3000;
        if (loud && !was_loud && at != 0)
            out.push_back(static_cast<double>(at) / 48000.0);
        was_loud = loud;
    }
    return out;
}

}  // namespace rurov::download::stream_testing
