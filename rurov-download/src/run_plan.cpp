#include <algorithm>
#include <array>
#include <cstdint>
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

// Whether a piece whose head reads `head` starts a run after one that
// ends in `before`: a picture or sound of another codec, or another rate
// or channels where both state theirs.
bool differs(const media::RunHead& head, const media::RunHead& before) {
    return head.video_codec != before.video_codec || head.audio_codec != before.audio_codec ||
           (head.shape && before.shape && *head.shape != *before.shape);
}

// How far piece `k`'s first timestamp lies from where piece `k - 1`
// ended, in ticks; none where either clock is unknown.
std::optional<std::int64_t> gap_before(std::span<const PieceSeen> pieces, std::size_t k) {
    if (k == 0 || !pieces[k].clock || !pieces[k - 1].clock)
        return std::nullopt;
    return media::clock_distance(pieces[k - 1].clock->end, pieces[k].clock->first);
}

}  // namespace

std::vector<RunStartAt> run_starts(std::span<const PieceSeen> pieces) {
    constexpr std::int64_t kSecond = media::kTsClockHz;
    constexpr std::int64_t kLeastJitter = kSecond / 10;
    // The usual distance between pieces: the middle one.
    std::vector<std::int64_t> gaps;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        if (const auto gap = gap_before(pieces, k))
            gaps.push_back(*gap < 0 ? -*gap : *gap);
    }
    std::int64_t jitter = kLeastJitter;
    if (!gaps.empty()) {
        const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
        std::ranges::nth_element(gaps, middle);
        jitter = std::clamp<std::int64_t>(2 * *middle, kLeastJitter, kSecond);
    }
    std::vector<RunStartAt> out;
    std::optional<media::RunHead> before;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const PieceSeen& piece = pieces[k];
        std::optional<RunStart> why;
        if (k == 0) {
            why = RunStart::first;
        } else if (piece.tagged) {
            why = RunStart::tag;
        } else if (piece.head && before && differs(*piece.head, *before)) {
            why = RunStart::head;
        } else if (const auto gap = gap_before(pieces, k)) {
            const auto frame = static_cast<std::int64_t>(std::min<std::uint64_t>(
                std::max(pieces[k - 1].clock->step, piece.clock->step), kSecond));
            if ((*gap < 0 ? -*gap : *gap) > 2 * frame + jitter)
                why = RunStart::jump;
        }
        if (why)
            out.push_back({k, *why});
        if (piece.ends_in) {
            before = piece.ends_in;
        } else if (piece.head) {
            before = piece.head;
        }
    }
    return out;
}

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
