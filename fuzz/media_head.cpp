// The media head of a piece or a track's first bytes, which decides whether
// a server's bytes are joined into a track, which demuxer reads the track,
// which shape its sound is in and where a run starts: the container, the
// packed frame, the leading ID3v2 tags, a run's head and a piece's clock,
// from bytes that may be anything.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/media/sound_runs.hpp"

namespace {

using namespace rurov::media;
using Bytes = std::span<const std::uint8_t>;

std::string name_of(MediaContainer container) {
    return std::string(demuxer_of(container));
}

// A frame's shape is one a header can state.
bool plausible(const PackedFrame& frame) {
    if (frame.length == 0)
        return false;
    if (!frame.head.shape)
        return true;
    const AudioShape& shape = *frame.head.shape;
    return shape.sample_rate >= 7350 && shape.sample_rate <= 96000 && shape.channels >= 1 &&
           shape.channels <= 96;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes head(data, size);
    const MediaContainer container = head_container(head);

    // The same every time, and the sniff's name for it.
    FUZZ_CHECK(head_container(head) == container);
    FUZZ_CHECK_EQ_TEXT(input_format_from_bytes(head), name_of(container));
    FUZZ_CHECK(container == MediaContainer::none || !demuxer_of(container).empty());

    // The tags stepped over one header at a time, from memory, agree with
    // a skip fed exactly the header's bytes; a skip with the whole input as
    // its limit never runs past it.
    const auto tags = leading_id3v2_tags(head);
    Id3v2Skip skip(size);
    while (!skip.done()) {
        const auto at = static_cast<std::size_t>(skip.at());
        FUZZ_CHECK(at <= size);
        skip.step(head.subspan(at, std::min(size - at, kId3v2HeaderBytes)));
    }
    FUZZ_CHECK(skip.overrun() == !tags.has_value());
    if (tags) {
        FUZZ_CHECK(skip.at() == *tags);
        FUZZ_CHECK(container == container_behind_tags(head.subspan(*tags), *tags > 0));
        // Only packed audio comes behind tags.
        FUZZ_CHECK(*tags == 0 || container == MediaContainer::none || is_packed_audio(container));
    } else {
        FUZZ_CHECK(container == MediaContainer::none);
    }

    // A packed segment's timestamp has 33 bits at most, and is read only
    // where its owner is named.
    if (const auto timestamp = packed_audio_timestamp(head)) {
        FUZZ_CHECK(*timestamp < (std::uint64_t{1} << 33));
        FUZZ_CHECK(size >= 53);
        // Read beside any time, it stands within half the clock's wrap of
        // it, and on the 90-kHz clock as it is.
        const double half_wrap = static_cast<double>(std::uint64_t{1} << 32) / 90000;
        for (const double near : {0.0, 1.4, 95443.0, 1e6, -5.0}) {
            const double at = stamp_seconds(*timestamp, near);
            FUZZ_CHECK(std::abs(at - near) <= half_wrap + 1e-3);
        }
        FUZZ_CHECK(stamp_seconds(*timestamp, static_cast<double>(*timestamp) / 90000) ==
                   static_cast<double>(*timestamp) / 90000);
    }

    // A frame of packed audio states a length and a shape its header can;
    // whether it is packed audio is told by its header and the next one.
    const auto frame = packed_frame(head);
    if (frame) {
        FUZZ_CHECK(plausible(*frame));
        // At most four ADTS blocks of 1,024 samples; a rate its header
        // can state, or none with no samples.
        FUZZ_CHECK(frame->samples <= 4096);
        FUZZ_CHECK((frame->sample_rate == 0) == (frame->samples == 0));
        FUZZ_CHECK(frame->sample_rate <= 96000);
    }
    const MediaContainer packed = packed_container(head);
    if (packed != MediaContainer::none) {
        FUZZ_CHECK(is_packed_audio(packed));
        FUZZ_CHECK(frame.has_value());
        FUZZ_CHECK(packed_container(head.first(std::min<std::size_t>(size, 8))) == packed);
    }

    // A run's head is read from what a head is.
    if (const auto run = read_run_head(head)) {
        FUZZ_CHECK(ts_packing(head).has_value() || is_packed_audio(container));
        if (!ts_packing(head))
            FUZZ_CHECK(run->video_codec.empty() && !run->audio_codec.empty());
    }
    if (const auto packing = ts_packing(head)) {
        FUZZ_CHECK(packing->stride == 188 || packing->stride == 192 || packing->stride == 204);
        FUZZ_CHECK(size >= packing->offset + packing->stride);
    }

    // A piece's clock is MPEG-TS's alone, in 33 bits; its first frame shown
    // is the head's, whatever tail is read with it; a tail of nothing tells
    // no end.
    if (const auto clock = read_ts_clock(head, head)) {
        FUZZ_CHECK(ts_packing(head).has_value());
        FUZZ_CHECK(clock->first < kTsClockWrap && clock->end < kTsClockWrap);
        FUZZ_CHECK(clock->step < kTsClockWrap);
        if (const auto cut = read_ts_clock(head, head.subspan(size / 3)))
            FUZZ_CHECK(cut->first == clock->first);
    }
    FUZZ_CHECK(!read_ts_clock(head, {}).has_value());
    // Packed audio's clock starts at its stamp, whatever its length.
    for (const double ticks : {0.0, 1920.0, 1e30, -5.0}) {
        if (const auto packed = packed_audio_clock(head, ticks)) {
            FUZZ_CHECK(packed->first == packed_audio_timestamp(head.first(*tags)));
            FUZZ_CHECK(packed->end < kTsClockWrap && packed->step <= 4096 * kTsClockHz / 7350);
        }
    }
    // The distance between two times goes the short way round the wrap.
    if (size >= 16) {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            from = (from << 8) | data[i];
            to = (to << 8) | data[8 + i];
        }
        const std::int64_t distance = clock_distance(from, to);
        constexpr auto kHalf = static_cast<std::int64_t>(kTsClockWrap / 2);
        FUZZ_CHECK(distance >= -kHalf && distance < kHalf);
        FUZZ_CHECK((from + static_cast<std::uint64_t>(distance)) % kTsClockWrap ==
                   to % kTsClockWrap);
    }
    return 0;
}
