#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "stream_sound.hpp"

namespace rurov::download {
namespace {

// How much sound (pieces or bytes) comes in each shape, the shapes in the
// order met.
struct ShapeTally {
    std::vector<std::pair<media::AudioShape, std::uint64_t>> shapes;

    void add(const media::AudioShape& shape, std::uint64_t amount) {
        const auto same = std::ranges::find(shapes, shape, &decltype(shapes)::value_type::first);
        if (same == shapes.end()) {
            shapes.emplace_back(shape, amount);
        } else {
            same->second += amount;
        }
    }

    // The shape of the most where the sound comes in more than one; the
    // first of the largest.
    [[nodiscard]] std::optional<media::AudioShape> mixed_shape() const {
        if (shapes.size() < 2)
            return std::nullopt;
        return std::ranges::max_element(shapes, {}, &decltype(shapes)::value_type::second)->first;
    }
};

}  // namespace

Result<TrackRuns, DownloadError> plan_runs(std::span<const RunSeen> seen, std::size_t segments) {
    struct Kind {
        std::string_view name;
        std::string codec;  // of the first run that has such a stream
    };
    std::array<Kind, 2> kinds{{{"видео", {}}, {"звука", {}}}};
    ShapeTally tally;
    TrackRuns out;
    std::vector<std::size_t> stretches{0};
    std::optional<media::AudioShape> last;
    for (std::size_t r = 0; r < seen.size(); ++r) {
        const RunSeen& run = seen[r];
        if (seen.size() > 1)
            out.runs.push_back(run.first);
        for (const auto& [shape, bytes] : run.frames)
            tally.add(shape, bytes);
        if (!run.head)
            continue;
        const media::RunHead& head = *run.head;
        const std::array<std::string_view, 2> codecs{head.video_codec, head.audio_codec};
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Kind& kind = kinds[i];
            if (codecs[i].empty())
                continue;
            if (kind.codec.empty()) {
                kind.codec = codecs[i];
            } else if (codecs[i] != kind.codec) {
                return fail(DownloadError::other("Поток меняет кодек " + std::string(kind.name) +
                                                 " посреди записи (" + kind.codec + " → " +
                                                 std::string(codecs[i]) +
                                                 ") - такое RUROV пока не поддерживает"));
            }
        }
        if (!head.shape)
            continue;
        const std::size_t end = r + 1 < seen.size() ? seen[r + 1].first : segments;
        if (run.frames.empty())
            tally.add(*head.shape, end > run.first ? end - run.first : 0);
        if (last && *last != *head.shape)
            stretches.push_back(run.first);
        last = head.shape;
    }
    out.shape = tally.mixed_shape();
    if (out.shape)
        out.stretches = std::move(stretches);
    return out;
}

}  // namespace rurov::download
