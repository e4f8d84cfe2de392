#include "run_laying.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "rurov/media/media_head.hpp"

namespace rurov::download {
namespace {

// A run of sound goes with a picture run it shares more than this of the
// clock with (or half of itself, if shorter): less is an encoder's priming
// beside a splice.
constexpr double kShared = 0.1;

// The shortest cut of a run's sound worth an input of its own: less is
// lost in the rounding of its samples anyway.
constexpr double kLeast = 0.001;

// One run of the laid picture's track: where it lies on its own clock, and
// whether its picture is listed (else it is sound alone, as long as its
// sound).
struct Slot {
    media::TimeSpan span;
    bool pictured = true;
};

// One run of the sound rendition: where its sound lies on the clock it
// shares with the picture, and where its own (as FFmpeg decodes its bytes)
// starts on that clock.
struct Heard {
    std::size_t run = 0;
    media::TimeSpan heard;
    double origin = 0;
};

// Where a run of sound starts being heard in a slot.
struct Placed {
    std::size_t heard = 0;  // in the list of Heard
    double from = 0;
};

double lasts(const media::TimeSpan& span) {
    return span.end - span.start;
}

// How much of the clock [a0, a1) and [b0, b1) share; none where not above
// 0.
double shared(double a0, double a1, double b0, double b1) {
    return std::min(a1, b1) - std::max(a0, b0);
}

// The sound rendition's runs as the clock places them; a decline where
// they cannot be placed.
std::variant<std::vector<Heard>, LayingDecline> heard_runs(const LayingTrack& sound,
                                                           const LayingFacts& facts) {
    std::vector<Heard> out;
    if (sound.layout != TrackLayout::packed) {
        if (!facts.sound || facts.sound->size() != sound.spans.size())
            return LayingDecline::sound_not_listed;
        for (std::size_t q = 0; q < sound.spans.size(); ++q) {
            const auto& run = (*facts.sound)[q];
            if (!run)
                continue;  // no packet: nothing to place
            if (!run->steady)
                return LayingDecline::sound_jumps_inside_run;
            out.push_back({q, run->heard, 0});
        }
        return out;
    }
    // Packed audio is decoded from each run's first frame at 0. A run ends
    // where its last stamped piece and the pieces after it end: as long as
    // their frames' headers state, else their bytes at the pace the track's
    // pieces keep between their stamps (its coding's bytes a second), so
    // that a short last piece lasts as short.
    if (sound.pieces.size() != sound.spans.size())
        return LayingDecline::packed_sound_without_stamps;
    std::vector<double> paces;  // seconds a byte
    for (const auto& run : sound.pieces) {
        for (std::size_t i = 1; i < run.size(); ++i) {
            if (run[i].stamp && run[i - 1].stamp && *run[i].stamp > *run[i - 1].stamp &&
                run[i - 1].bytes > 0)
                paces.push_back((*run[i].stamp - *run[i - 1].stamp) /
                                static_cast<double>(run[i - 1].bytes));
        }
    }
    std::optional<double> pace;  // seconds a byte
    if (!paces.empty()) {
        std::ranges::nth_element(paces,
                                 paces.begin() + static_cast<std::ptrdiff_t>(paces.size() / 2));
        pace = paces[paces.size() / 2];
    }
    // How long piece i of run q lasts: as its frames state, where they
    // were read, else its bytes at the pace.
    const auto lasts_of = [&](std::size_t q, std::size_t i) -> std::optional<double> {
        if (q < sound.piece_seconds.size() && i < sound.piece_seconds[q].size() &&
            sound.piece_seconds[q][i])
            return sound.piece_seconds[q][i];
        if (pace)
            return static_cast<double>(sound.pieces[q][i].bytes) * *pace;
        return std::nullopt;
    };
    // Where the run before ends, as its frames reckon it.
    std::optional<double> before;
    for (std::size_t q = 0; q < sound.pieces.size(); ++q) {
        const auto& run = sound.pieces[q];
        if (run.empty())
            return LayingDecline::packed_sound_without_stamps;
        // A first piece without its stamp starts where the stamp of a later
        // piece of the run, less the frames before that piece, puts it; or,
        // in a run of none, where the frames before it end.
        std::optional<double> start = run.front().stamp;
        double ahead = 0;  // seconds before the first stamped piece
        for (std::size_t i = 0; !start && i < run.size(); ++i) {
            if (run[i].stamp) {
                start = *run[i].stamp - ahead;
                break;
            }
            const auto lasts = lasts_of(q, i);
            if (!lasts)
                return LayingDecline::packed_run_length_unknown;
            ahead += *lasts;
        }
        if (!start)
            start = before;
        if (!start)
            return LayingDecline::packed_sound_without_stamps;
        double last = *start;
        std::size_t stamped = 0;  // the last stamped piece
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (!run[i].stamp)
                continue;
            // A step back inside a run is a jump the check did not see.
            if (*run[i].stamp < last)
                return LayingDecline::sound_jumps_inside_run;
            last = *run[i].stamp;
            stamped = i;
        }
        for (std::size_t i = stamped; i < run.size(); ++i) {
            const auto lasts = lasts_of(q, i);
            if (!lasts)
                return LayingDecline::packed_run_length_unknown;
            last += *lasts;
        }
        before = last;
        out.push_back({q, {*start, *before}, *start});
    }
    return out;
}

// MPEG-TS's clock wraps every 2^33 ticks of 90 kHz: this many seconds.
constexpr double kWrapSeconds = static_cast<double>(media::kTsClockWrap) / 90000;

// How far apart [a0, a1) and [b0, b1) lie on the clock: 0 where they meet.
double apart(double a0, double a1, double b0, double b1) {
    return std::max({0.0, b0 - a1, a0 - b1});
}

// Each run of `heard` moved by whole wraps of the 33-bit clock to where it
// lies nearest a slot: the tools read a run against its own first packet,
// so a run of sound and the picture beside it may be read a wrap apart (one
// from before the wrap, as negative, the other after it). Where it is
// decoded from moves with it.
void onto_slots(std::span<const Slot> slots, std::vector<Heard>& heard) {
    for (Heard& run : heard) {
        double shift = 0;
        double best = std::numeric_limits<double>::infinity();
        for (const Slot& slot : slots) {
            const double wraps = std::round((slot.span.start - run.heard.start) / kWrapSeconds);
            const double by = wraps * kWrapSeconds;
            const double gap =
                apart(run.heard.start + by, run.heard.end + by, slot.span.start, slot.span.end);
            if (gap < best || (gap == best && std::abs(by) < std::abs(shift))) {
                best = gap;
                shift = by;
            }
        }
        run.heard.start += shift;
        run.heard.end += shift;
        run.origin += shift;
    }
}

// Places each run of `heard` in the slots whose clock holds it, in order:
// a run goes on from where the one before it stopped, or into the first
// later slot it shares the clock with, and across into the next slot where
// that slot starts within it (a tag of the picture's where the sound's
// clock goes on). For each slot, the runs heard in it, in order.
std::variant<std::vector<std::vector<Placed>>, LayingDecline> place(std::span<const Slot> slots,
                                                                    std::span<const Heard> heard) {
    std::vector<std::vector<Placed>> placed(slots.size());
    std::size_t r = 0;
    double t = slots[0].span.start;  // how far slot r is heard
    // Where the last run placed in slot r starts being heard in it. A run
    // is heard from its own start, even where the one before it seems to
    // reach past it: a start is stated, an end (packed audio's) reckoned.
    double last_from = t;
    for (std::size_t h = 0; h < heard.size(); ++h) {
        const media::TimeSpan& run = heard[h].heard;
        const double need = std::min(kShared, lasts(run) / 2);
        if (shared(std::max(run.start, t), run.end, t, slots[r].span.end) <= need) {
            std::size_t next = r + 1;
            while (next < slots.size() &&
                   shared(run.start, run.end, slots[next].span.start, slots[next].span.end) <= need)
                ++next;
            // A run shorter than what goes with a slot (the last frame of
            // an advert's sound a tag cuts from its run) is left out where
            // no slot holds it.
            if (next == slots.size() && lasts(run) < kShared)
                continue;
            if (next == slots.size())
                return LayingDecline::sound_run_outside_picture;
            r = next;
            t = slots[r].span.start;
            last_from = t;
        }
        for (;;) {
            const media::TimeSpan& slot = slots[r].span;
            last_from = std::max(run.start, last_from);
            placed[r].push_back({h, last_from});
            t = std::max(t, std::min(run.end, slot.end));
            const bool goes_on = r + 1 < slots.size() && run.end > slot.end + kShared &&
                                 slots[r + 1].span.start >= slot.end - kShared &&
                                 slots[r + 1].span.start < run.end - kShared;
            if (!goes_on)
                break;
            ++r;
            t = slots[r].span.start;
            last_from = t;
        }
    }
    return placed;
}

}  // namespace

std::string_view laying_decline_name(LayingDecline decline) {
    static constexpr std::array<std::string_view, 17> kNames = {
        "one-run",
        "packed-sound-alone",
        "tools-missing",
        "tracks-not-one-or-two",
        "track-not-probed",
        "nothing-to-lay",
        "rendition-without-picture",
        "runs-not-found-in-file",
        "picture-not-listed",
        "picture-run-without-frames",
        "no-run-with-picture",
        "run-without-picture-or-sound",
        "sound-not-listed",
        "packed-sound-without-stamps",
        "packed-run-length-unknown",
        "sound-jumps-inside-run",
        "sound-run-outside-picture",
    };
    return kNames.at(static_cast<std::size_t>(decline));
}

bool keeps_one_clock_rightly(LayingDecline decline) {
    return decline == LayingDecline::one_run || decline == LayingDecline::packed_sound_alone;
}

std::variant<Laying, LayingDecline> plan_laying(const LayingFacts& facts) {
    if (std::ranges::all_of(facts.tracks, [](const LayingTrack& t) { return t.runs < 2; }))
        return LayingDecline::one_run;
    if (!facts.tools)
        return LayingDecline::tools_missing;
    if (facts.tracks.empty() || facts.tracks.size() > 2)
        return LayingDecline::tracks_not_one_or_two;
    if (!std::ranges::all_of(facts.tracks, &LayingTrack::probed))
        return LayingDecline::track_not_probed;
    // Each track's runs must be found in its file.
    const auto unfound = [](const LayingTrack& track) -> std::optional<LayingDecline> {
        if (track.spans.empty())
            return LayingDecline::runs_not_found_in_file;
        return std::nullopt;
    };
    const LayingTrack& first = facts.tracks[0];
    if (!first.picture) {
        if (facts.tracks.size() == 2)
            return LayingDecline::rendition_without_picture;
        if (!first.sound)
            return LayingDecline::nothing_to_lay;
        if (first.layout == TrackLayout::packed)
            return LayingDecline::packed_sound_alone;
        if (const auto decline = unfound(first))
            return *decline;
        // Sound alone: each run's frames decoded, end to end.
        Laying alone;
        alone.seconds = first.seconds.value_or(0);
        alone.sound_track = 0;
        alone.sound_spans = first.spans;
        return alone;
    }
    if (const auto decline = unfound(first))
        return *decline;
    if (!facts.picture || facts.picture->runs.size() != first.spans.size())
        return LayingDecline::picture_not_listed;
    const std::size_t s = facts.tracks.size() - 1;
    const LayingTrack& sound = facts.tracks[s];
    if (sound.sound) {
        if (const auto decline = unfound(sound))
            return *decline;
    }

    // The picture's runs as the laid clock's slots.
    std::vector<Slot> slots;
    for (std::size_t r = 0; r < first.spans.size(); ++r) {
        const auto& picture = facts.picture->runs[r];
        if (picture && picture->shown.end > picture->shown.start) {
            slots.push_back({picture->shown, true});
            continue;
        }
        if (s != 0)
            return LayingDecline::picture_run_without_frames;
        // A run of sound alone lasts as its sound does.
        if (!sound.sound)
            return LayingDecline::run_without_picture_or_sound;
        if (!facts.sound || facts.sound->size() != first.spans.size())
            return LayingDecline::sound_not_listed;
        const auto& heard = (*facts.sound)[r];
        if (!heard || heard->heard.end <= heard->heard.start)
            return LayingDecline::run_without_picture_or_sound;
        slots.push_back({heard->heard, false});
    }
    if (std::ranges::none_of(slots, &Slot::pictured))
        return LayingDecline::no_run_with_picture;

    Laying laying;
    for (std::size_t r = 0; r < slots.size(); ++r) {
        laying.seconds += lasts(slots[r].span);
        if (slots[r].pictured) {
            laying.picture.push_back({first.spans[r], *facts.picture->runs[r]});
        } else if (laying.picture.empty()) {
            // Before the first picture nothing is shown the while.
            laying.picture_from += lasts(slots[r].span);
        } else {
            // The picture before it holds its last frame the while.
            laying.picture.back().picture.shown.end += lasts(slots[r].span);
        }
    }
    if (!sound.sound)
        return laying;
    laying.sound_track = s;
    if (s == 0) {
        // The sound of each run of the track, cut to its slot.
        laying.sound_spans = first.spans;
        for (const Slot& slot : slots)
            laying.cuts.push_back(slot.span);
        return laying;
    }

    // The rendition's runs, placed by their own clock.
    auto found = heard_runs(sound, facts);
    if (const auto* decline = std::get_if<LayingDecline>(&found))
        return *decline;
    auto& heard = std::get<std::vector<Heard>>(found);
    if (heard.empty())
        return LayingDecline::sound_not_listed;
    if (sound.layout != TrackLayout::fmp4)
        onto_slots(slots, heard);
    auto placing = place(slots, heard);
    if (const auto* decline = std::get_if<LayingDecline>(&placing))
        return *decline;
    const auto& placed = std::get<std::vector<std::vector<Placed>>>(placing);
    std::size_t latest = 0;  // the last run heard, which a silent slot is read from
    for (std::size_t r = 0; r < slots.size(); ++r) {
        const media::TimeSpan& slot = slots[r].span;
        if (placed[r].empty()) {
            // Silence: a cut of the clock past the end of a run's sound.
            const Heard& run = heard[latest];
            const double past = run.heard.end - run.origin + 1;
            laying.sound_spans.push_back(sound.spans[run.run]);
            laying.cuts.push_back({past, past + lasts(slot)});
            continue;
        }
        // Each run heard from where it starts to where the next starts,
        // the first from the slot's start and the last to its end.
        for (std::size_t i = 0; i < placed[r].size(); ++i) {
            const Heard& run = heard[placed[r][i].heard];
            const double from = i == 0 ? slot.start : placed[r][i].from;
            const double to = i + 1 == placed[r].size() ? slot.end : placed[r][i + 1].from;
            latest = placed[r][i].heard;
            // A run heard for no time at all in this slot adds nothing.
            if (to - from < kLeast)
                continue;
            laying.sound_spans.push_back(sound.spans[run.run]);
            laying.cuts.push_back({from - run.origin, to - run.origin});
        }
    }
    return laying;
}

}  // namespace rurov::download
