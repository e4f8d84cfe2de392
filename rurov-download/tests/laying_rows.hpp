#pragma once
// Rows of the laying's tables: the runs a track's file holds and where a
// picture's runs are shown, written short.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rurov/media/run_clock.hpp"

namespace rurov::download::laying_rows {

// `count` runs of 1000 bytes each, from `from`.
inline std::vector<media::ByteSpan> spans(std::size_t count, std::uint64_t from = 0) {
    std::vector<media::ByteSpan> out;
    for (std::size_t r = 0; r < count; ++r)
        out.push_back({from + r * 1000, from + (r + 1) * 1000});
    return out;
}

// The picture's runs, each shown over its span (none: without frames).
inline media::PictureRuns pictures(std::vector<std::optional<media::TimeSpan>> shown) {
    media::PictureRuns out{0x100, {}};
    for (const auto& span : shown) {
        if (span) {
            out.runs.push_back(media::RunPicture{*span, span->start});
        } else {
            out.runs.emplace_back();
        }
    }
    return out;
}

}  // namespace rurov::download::laying_rows
