#include "rurov/media/media_head.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace rurov::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kTsSync = 0x47;
// The first packets of a head whose sync bytes tell MPEG-TS.
constexpr std::size_t kTsPacketsJudged = 4;

// ADTS's sampling frequency index, 13 and up reserved.
constexpr std::array<std::uint32_t, 13> kAdtsRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// MPEG audio's bit rates in kb/s by [MPEG-1 or not][layer 1, 2, 3][index 1-14].
constexpr std::array<std::array<std::array<std::uint16_t, 14>, 3>, 2> kMpegBitRates = {{
    {{{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}},
    {{{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}},
}};

// (E-)AC-3's sample rates by fscod.
constexpr std::array<std::uint32_t, 3> kAc3Rates = {48000, 44100, 32000};
// AC-3's bit rates in kb/s by frmsizecod / 2.
constexpr std::array<std::uint32_t, 19> kAc3BitRates = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// The full-bandwidth channels of (E-)AC-3's acmod.
constexpr std::array<std::uint32_t, 8> kAc3Channels = {2, 1, 2, 3, 3, 4, 4, 5};

// Reads bits of a header, most significant first; 0 past its end.
class Bits {
  public:
    explicit Bits(Bytes bytes) : bytes_(bytes) {}
    unsigned take(unsigned count) {
        unsigned out = 0;
        for (unsigned i = 0; i < count; ++i, ++at_) {
            const std::size_t byte = at_ / 8;
            const unsigned bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 0x01 : 0;
            out = (out << 1) | bit;
        }
        return out;
    }
    void skip(unsigned count) { at_ += count; }
    // Whether the bits taken so far lay within the bytes.
    [[nodiscard]] bool within() const { return at_ <= bytes_.size() * 8; }

  private:
    Bytes bytes_;
    std::size_t at_ = 0;
};

// The channels a program config element states, read from `bits` just
// after its element id; none when it runs past the bytes.
std::optional<std::uint32_t> pce_channels(Bits& bits) {
    bits.skip(4 + 2 + 4);  // element_instance_tag, object_type, sampling_frequency_index
    const unsigned front = bits.take(4);
    const unsigned side = bits.take(4);
    const unsigned back = bits.take(4);
    const unsigned lfe = bits.take(2);
    bits.skip(3 + 4);  // num_assoc_data_elements, num_valid_cc_elements
    for (int mixdown = 0; mixdown < 2; ++mixdown) {
        if (bits.take(1) != 0)
            bits.skip(4);  // mono, then stereo mixdown element number
    }
    if (bits.take(1) != 0)
        bits.skip(3);  // matrix_mixdown_idx, pseudo_surround_enable
    std::uint32_t channels = lfe;
    for (unsigned i = 0; i < front + side + back; ++i) {
        channels += bits.take(1) != 0 ? 2 : 1;  // is_cpe
        bits.skip(4);                           // the element's tag
    }
    if (!bits.within() || channels == 0)
        return std::nullopt;
    return channels;
}

std::optional<PackedFrame> adts_frame(Bytes b) {
    if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0)
        return std::nullopt;
    const unsigned rate = (b[2] >> 2) & 0x0F;
    const unsigned config = ((b[2] & 0x01) << 2) | (b[3] >> 6);
    const std::size_t length = (static_cast<std::size_t>(b[3] & 0x03) << 11) |
                               (static_cast<std::size_t>(b[4]) << 3) | (b[5] >> 5);
    const std::size_t header = (b[1] & 0x01) != 0 ? 7 : 9;
    if (rate >= kAdtsRates.size() || length < header)
        return std::nullopt;
    const auto blocks = static_cast<std::uint32_t>(b[6] & 0x03) + 1;
    PackedFrame frame{length, {{}, "aac", std::nullopt}, 1024 * blocks, kAdtsRates[rate]};
    if (config != 0) {
        frame.head.shape = AudioShape{kAdtsRates[rate], config == 7 ? 8u : config};
        return frame;
    }
    // Configuration 0 leaves the channels to a program config element, which
    // an encoder puts first in the frame that starts its stream.
    Bits bits(b.subspan(0, std::min(length, b.size())).subspan(std::min(header, b.size())));
    constexpr unsigned kPce = 5;
    if (bits.take(3) == kPce) {
        if (const auto channels = pce_channels(bits))
            frame.head.shape = AudioShape{kAdtsRates[rate], *channels};
    }
    return frame;
}

std::optional<PackedFrame> mpeg_audio_frame(Bytes b) {
    if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const unsigned version = (b[1] >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer_bits = (b[1] >> 1) & 0x03;
    const unsigned bit_rate = b[2] >> 4;
    const unsigned rate = (b[2] >> 2) & 0x03;
    if (version == 1 || layer_bits == 0 || bit_rate == 0 || bit_rate == 15 || rate == 3)
        return std::nullopt;
    const unsigned layer = 4 - layer_bits;  // 1, 2 or 3
    static constexpr std::array<std::uint32_t, 3> kMpeg1Rates = {44100, 48000, 32000};
    const std::uint32_t hz = kMpeg1Rates[rate] / (version == 3 ? 1 : version == 2 ? 2 : 4);
    const std::uint32_t kbps = kMpegBitRates[version == 3 ? 0 : 1][layer - 1][bit_rate - 1];
    const unsigned padding = (b[2] >> 1) & 0x01;
    std::size_t length = 0;
    if (layer == 1) {
        length = (12 * kbps * 1000 / hz + padding) * 4;
    } else if (layer == 3 && version != 3) {
        length = 72 * kbps * 1000 / hz + padding;
    } else {
        length = 144 * kbps * 1000 / hz + padding;
    }
    static constexpr std::array<std::string_view, 3> kNames = {"mp1", "mp2", "mp3"};
    const std::uint32_t channels = (b[3] >> 6) == 3 ? 1 : 2;
    const std::uint32_t samples = layer == 1 ? 384 : layer == 3 && version != 3 ? 576 : 1152;
    return PackedFrame{
        length, {{}, std::string(kNames[layer - 1]), AudioShape{hz, channels}}, samples, hz};
}

// An AC-3 or E-AC-3 sync frame. Bitstream ids up to 10 are AC-3 (9 and 10
// at half and a quarter of the coded rate), 11 to 16 E-AC-3.
std::optional<PackedFrame> ac3_frame(Bytes b) {
    if (b.size() < 8 || b[0] != 0x0B || b[1] != 0x77)
        return std::nullopt;
    const unsigned bsid = b[5] >> 3;
    Bits bits(b.subspan(2));
    if (bsid <= 10) {
        bits.skip(16);  // crc1
        const unsigned fscod = bits.take(2);
        const unsigned frmsizecod = bits.take(6);
        bits.skip(5 + 3);  // bsid, bsmod
        const unsigned acmod = bits.take(3);
        if (fscod == 3 || frmsizecod / 2 >= kAc3BitRates.size())
            return std::nullopt;
        if ((acmod & 0x01) != 0 && acmod != 1)
            bits.skip(2);  // cmixlev
        if ((acmod & 0x04) != 0)
            bits.skip(2);  // surmixlev
        if (acmod == 2)
            bits.skip(2);  // dsurmod
        const unsigned lfe = bits.take(1);
        // 1,536 samples of 16-bit words at the coded rate; at 44.1 kHz the
        // odd codes carry one word more.
        const std::uint32_t kbps = kAc3BitRates[frmsizecod / 2];
        const std::size_t words =
            kbps * 96000 / kAc3Rates[fscod] + (fscod == 1 ? (frmsizecod & 0x01) : 0);
        const std::uint32_t hz = kAc3Rates[fscod] >> (std::max(bsid, 8U) - 8);
        return PackedFrame{
            words * 2, {{}, "ac3", AudioShape{hz, kAc3Channels[acmod] + lfe}}, 1536, hz};
    }
    if (bsid > 16)
        return std::nullopt;
    const unsigned stream_type = bits.take(2);
    bits.skip(3);  // substreamid
    const std::size_t length = (static_cast<std::size_t>(bits.take(11)) + 1) * 2;
    const unsigned fscod = bits.take(2);
    const unsigned second = bits.take(2);  // fscod2, or numblkscod
    if (stream_type == 3 || (fscod == 3 && second == 3))
        return std::nullopt;
    PackedFrame frame{length, {{}, "eac3", std::nullopt}};
    // A dependent substream's channels add to those of the frame before it.
    if (stream_type == 1)
        return frame;
    // fscod 3: the rate is half of the one fscod2 names, in six blocks of
    // 256 samples; else numblkscod counts 1, 2, 3 or 6.
    static constexpr std::array<std::uint32_t, 4> kBlocks = {1, 2, 3, 6};
    const std::uint32_t hz = fscod == 3 ? kAc3Rates[second] / 2 : kAc3Rates[fscod];
    frame.samples = 256 * (fscod == 3 ? 6 : kBlocks[second]);
    frame.sample_rate = hz;
    const unsigned acmod = bits.take(3);
    const unsigned lfe = bits.take(1);
    frame.head.shape = AudioShape{hz, kAc3Channels[acmod] + lfe};
    return frame;
}

MediaContainer packed_kind(Bytes b) {
    if (b.size() >= 2 && b[0] == 0x0B && b[1] == 0x77)
        return b.size() >= 6 && (b[5] >> 3) <= 10 ? MediaContainer::ac3 : MediaContainer::eac3;
    if (b.size() >= 2 && (b[1] & 0xF6) == 0xF0)
        return MediaContainer::adts;
    return MediaContainer::mpeg_audio;
}

// The bits of an MPEG audio header that stay from frame to frame: version,
// layer and sample rate.
bool same_mpeg_stream(Bytes a, Bytes b) {
    return ((a[1] ^ b[1]) & 0x1E) == 0 && ((a[2] ^ b[2]) & 0x0C) == 0;
}

bool is_bmff(Bytes head) {
    static constexpr std::array<std::string_view, 10> kFirstBoxes = {
        "ftyp", "styp", "moof", "moov", "sidx", "free", "skip", "wide", "emsg", "prft"};
    if (head.size() < 8)
        return false;
    const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
    return std::find(kFirstBoxes.begin(), kFirstBoxes.end(), type) != kFirstBoxes.end();
}

// The top-level Matroska elements a WebM piece starts with: the EBML
// header (the init segment and a whole file), the Segment, or one of the
// Segment's children (a DASH media segment is a Cluster).
bool is_ebml(Bytes head) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 7> kIds = {{
        {0x1A, 0x45, 0xDF, 0xA3},  // EBML
        {0x18, 0x53, 0x80, 0x67},  // Segment
        {0x1F, 0x43, 0xB6, 0x75},  // Cluster
        {0x1C, 0x53, 0xBB, 0x6B},  // Cues
        {0x11, 0x4D, 0x9B, 0x74},  // SeekHead
        {0x15, 0x49, 0xA9, 0x66},  // Info
        {0x16, 0x54, 0xAE, 0x6B},  // Tracks
    }};
    if (head.size() < 4)
        return false;
    return std::ranges::any_of(
        kIds, [&](const auto& id) { return std::memcmp(head.data(), id.data(), 4) == 0; });
}

bool ts_at(Bytes head, TsPacking packing) {
    if (head.size() < packing.offset + packing.stride)
        return false;
    for (std::size_t i = 0, at = packing.offset; i < kTsPacketsJudged && at < head.size();
         ++i, at += packing.stride) {
        if (head[at] != kTsSync)
            return false;
    }
    return true;
}

// A PES packet that starts in a TS packet: its PID, whether its stream id
// is a picture's, and its presentation time where it states one.
struct PesStart {
    unsigned pid = 0;
    bool picture = false;
    std::optional<std::uint64_t> pts;
    std::size_t at = 0;  // its packet's sync byte in the bytes read
};

// The 33-bit time of the five PES header bytes at `b`.
std::uint64_t pes_time(Bytes b) {
    return (static_cast<std::uint64_t>((b[0] >> 1) & 0x07) << 30) |
           (static_cast<std::uint64_t>(b[1]) << 22) |
           (static_cast<std::uint64_t>(b[2] >> 1) << 15) | (static_cast<std::uint64_t>(b[3]) << 7) |
           (static_cast<std::uint64_t>(b[4]) >> 1);
}

// The PES packets of pictures and sound (stream ids 0xC0-0xEF and private
// stream 1, which carries AC-3) that start in the packets of `bytes`, whose
// sync bytes lie `first` bytes in and `stride` apart.
std::vector<PesStart> pes_starts(Bytes bytes, std::size_t first, std::size_t stride) {
    constexpr std::size_t kPacket = 188;
    std::vector<PesStart> out;
    for (std::size_t at = first; at + kPacket <= bytes.size(); at += stride) {
        const Bytes packet = bytes.subspan(at, kPacket);
        if (packet[0] != kTsSync)
            break;
        const unsigned control = (packet[3] >> 4) & 0x03;
        if ((packet[1] & 0x40) == 0 || (control & 0x01) == 0)
            continue;
        std::size_t from = 4;
        if ((control & 0x02) != 0)
            from += 1 + packet[4];
        if (from + 14 > kPacket)
            continue;
        const Bytes pes = packet.subspan(from);
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
            continue;
        const std::uint8_t id = pes[3];
        const bool picture = id >= 0xE0 && id <= 0xEF;
        if (!picture && !(id >= 0xC0 && id <= 0xDF) && id != 0xBD)
            continue;
        PesStart start{(static_cast<unsigned>(packet[1] & 0x1F) << 8) | packet[2], picture, {}, at};
        if ((pes[7] & 0x80) != 0)
            start.pts = pes_time(pes.subspan(9, 5));
        out.push_back(start);
    }
    return out;
}

// Where the packets of `tail` (the last bytes of a piece, cut anywhere)
// start: the first offset at which `packing` finds them.
std::optional<std::size_t> tail_packets(Bytes tail, TsPacking packing) {
    for (std::size_t skip = 0; skip < packing.stride && skip < tail.size(); ++skip) {
        if (ts_at(tail.subspan(skip), packing))
            return skip + packing.offset;
    }
    return std::nullopt;
}

}  // namespace

std::int64_t clock_distance(std::uint64_t from, std::uint64_t to) {
    constexpr auto kWrap = static_cast<std::int64_t>(kTsClockWrap);
    std::int64_t delta = (static_cast<std::int64_t>(to % kTsClockWrap) -
                          static_cast<std::int64_t>(from % kTsClockWrap)) %
                         kWrap;
    if (delta < 0)
        delta += kWrap;
    if (delta >= kWrap / 2)
        delta -= kWrap;
    return delta;
}

namespace {

// The stream a piece's clock is read from: the first picture's, else the
// first sound's, by the lowest PID; none where none states a time.
std::optional<PesStart> clock_stream(std::span<const PesStart> starts) {
    std::optional<PesStart> chosen;
    for (const PesStart& start : starts) {
        if (!start.pts)
            continue;
        if (!chosen || (start.picture && !chosen->picture) ||
            (start.picture == chosen->picture && start.pid < chosen->pid))
            chosen = start;
    }
    return chosen;
}

// How long the sound of each of the PES packets `own` (indices into
// `starts`, all of one stream, in file order) lasts, in ticks: the frames
// whose headers start in its payload, walked through the stream's payloads
// end to end. A packet carries several frames, so the next one's time lies
// that far on, not a step. None for a packet whose frames cannot be walked
// (no ADTS, MPEG audio, AC-3 or E-AC-3 frame where one should start);
// `frame` is set to the shortest frame's ticks.
std::vector<std::optional<std::int64_t>> sound_lasting(Bytes piece, TsPacking packing,
                                                       std::span<const PesStart> starts,
                                                       std::span<const std::size_t> own,
                                                       std::int64_t& frame) {
    constexpr std::size_t kPacket = 188;
    constexpr std::size_t kFrameHead = 8;
    const unsigned pid = starts[own[0]].pid;
    std::vector<std::uint8_t> stream;
    // Where each packet's payload starts in `stream`.
    std::vector<std::size_t> begins;
    std::size_t next = 0;
    for (std::size_t at = packing.offset; at + kPacket <= piece.size(); at += packing.stride) {
        const Bytes packet = piece.subspan(at, kPacket);
        if (packet[0] != kTsSync)
            break;
        const unsigned control = (packet[3] >> 4) & 0x03;
        if (((static_cast<unsigned>(packet[1] & 0x1F) << 8) | packet[2]) != pid ||
            (control & 0x01) == 0)
            continue;
        std::size_t from = 4;
        if ((control & 0x02) != 0)
            from += 1 + packet[4];
        if (from >= kPacket)
            continue;
        Bytes payload = packet.subspan(from);
        if ((packet[1] & 0x40) != 0) {
            if (payload.size() < 9 || static_cast<std::size_t>(9 + payload[8]) > payload.size())
                return std::vector<std::optional<std::int64_t>>(own.size());
            payload = payload.subspan(9 + payload[8]);
            if (next < own.size() && starts[own[next]].at == at) {
                begins.push_back(stream.size());
                ++next;
            }
        }
        if (!begins.empty())
            stream.insert(stream.end(), payload.begin(), payload.end());
    }
    std::vector<std::optional<std::int64_t>> out(own.size());
    if (begins.size() != own.size())
        return out;
    begins.push_back(stream.size());
    std::vector<double> ticks(own.size(), 0);
    std::vector<bool> walked(own.size(), true);
    frame = 0;
    std::size_t j = 0;
    for (std::size_t pos = begins[0]; pos + kFrameHead <= stream.size();) {
        while (pos >= begins[j + 1])
            ++j;
        const auto found = packed_frame(Bytes(stream).subspan(pos));
        if (!found || found->length == 0 || found->sample_rate == 0) {
            // Not a frame where one should start: this packet is not
            // known; walk on from the next.
            walked[j] = false;
            pos = begins[j + 1];
            continue;
        }
        const double lasts = static_cast<double>(found->samples) * static_cast<double>(kTsClockHz) /
                             static_cast<double>(found->sample_rate);
        ticks[j] += lasts;
        const auto whole = static_cast<std::int64_t>(std::llround(lasts));
        if (whole > 0 && (frame == 0 || whole < frame))
            frame = whole;
        pos += found->length;
    }
    for (std::size_t k = 0; k < own.size(); ++k) {
        if (walked[k] && ticks[k] > 0)
            out[k] = static_cast<std::int64_t>(std::llround(ticks[k]));
    }
    return out;
}

// The shortest distance above 0 between neighbours of the sorted `times`;
// 0 where there is none.
std::int64_t shortest_step(std::span<const std::int64_t> times) {
    std::int64_t step = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const std::int64_t gap = times[i] - times[i - 1];
        if (gap > 0 && (step == 0 || gap < step))
            step = gap;
    }
    return step;
}

// `ticks` after `base` on the 33-bit clock.
std::uint64_t on_clock(std::uint64_t base, std::int64_t ticks) {
    const auto wrap = static_cast<std::int64_t>(kTsClockWrap);
    return static_cast<std::uint64_t>(((static_cast<std::int64_t>(base) + ticks) % wrap + wrap) %
                                      wrap);
}

}  // namespace

std::optional<PieceClock> read_ts_clock(Bytes head, Bytes tail) {
    const auto packing = ts_packing(head);
    if (!packing)
        return std::nullopt;
    const auto first_packets = pes_starts(head, packing->offset, packing->stride);
    const auto chosen = clock_stream(first_packets);
    if (!chosen)
        return std::nullopt;
    const std::uint64_t base = *chosen->pts;
    // Times on the chosen stream, from `base` the short way round.
    std::vector<std::int64_t> head_times;
    std::vector<std::int64_t> all_times;
    for (const PesStart& start : first_packets) {
        if (start.pid == chosen->pid && start.pts)
            head_times.push_back(clock_distance(base, *start.pts));
    }
    all_times = head_times;
    if (const auto skip = tail_packets(tail, *packing)) {
        for (const PesStart& start : pes_starts(tail, *skip, packing->stride)) {
            if (start.pid == chosen->pid && start.pts)
                all_times.push_back(clock_distance(base, *start.pts));
        }
    }
    // A tail without a time of the stream tells nothing of where it ends.
    if (all_times.size() == head_times.size())
        return std::nullopt;
    std::ranges::sort(all_times);
    const std::int64_t step = shortest_step(all_times);
    const std::int64_t earliest = std::ranges::min(head_times);
    const std::int64_t latest = all_times.back();
    return PieceClock{on_clock(base, earliest), on_clock(base, latest + step),
                      static_cast<std::uint64_t>(step)};
}

std::vector<ClockPart> ts_clock_parts(Bytes piece) {
    // How many of its steps a time may lie from the one before and stay on
    // its clock (frames reordered, a frame missed), and 0.1 s more.
    constexpr std::int64_t kFewSteps = 8;
    constexpr auto kLeast = static_cast<std::int64_t>(kTsClockHz / 10);
    const auto packing = ts_packing(piece);
    if (!packing)
        return {};
    const auto starts = pes_starts(piece, packing->offset, packing->stride);
    const auto chosen = clock_stream(starts);
    if (!chosen)
        return {};
    // The chosen stream's PES packets that state a time, in file order.
    std::vector<std::size_t> own;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i].pid == chosen->pid && starts[i].pts)
            own.push_back(i);
    }
    const auto time = [&](std::size_t j) { return *starts[own[j]].pts; };
    const auto apart = [](std::uint64_t a, std::uint64_t b) {
        const std::int64_t d = clock_distance(a, b);
        return d < 0 ? -d : d;
    };
    std::int64_t step = 0;
    for (std::size_t j = 1; j < own.size(); ++j) {
        const std::int64_t d = apart(time(j - 1), time(j));
        if (d > 0 && (step == 0 || d < step))
            step = d;
    }
    // Sound: each packet's time lies as far on from the one before as that
    // one's frames last; a jump is where it lies elsewhere, by more than a
    // few frames.
    std::int64_t frame = 0;
    const auto lasting = chosen->picture ? std::vector<std::optional<std::int64_t>>(own.size())
                                         : sound_lasting(piece, *packing, starts, own, frame);
    const std::int64_t far = kFewSteps * (frame > 0 ? frame : step) + kLeast;
    const auto jumps = [&](std::size_t j) {
        if (const auto lasts = lasting[j - 1])
            return apart(on_clock(time(j - 1), *lasts), time(j)) > far;
        return apart(time(j - 1), time(j)) > far;
    };
    // The PIDs of elementary streams: a packet of none (the program's
    // tables, padding) before a part's first PES packet goes with it.
    std::vector<unsigned> elementary;
    for (const PesStart& start : starts) {
        if (std::ranges::find(elementary, start.pid) == elementary.end())
            elementary.push_back(start.pid);
    }
    const auto pid_at = [&](std::size_t at) {
        return (static_cast<unsigned>(piece[at + 1] & 0x1F) << 8) | piece[at + 2];
    };
    std::vector<ClockPart> out;
    // Each part's first own time, and where it starts.
    std::size_t from = 0;
    std::uint64_t at = 0;
    const auto close = [&](std::size_t to) {
        const std::uint64_t base = time(from);
        std::int64_t earliest = 0;
        std::int64_t latest = 0;
        // The part's own step, as read_ts_clock reads it from its times.
        std::vector<std::int64_t> times;
        for (std::size_t j = from; j < to; ++j) {
            const std::int64_t d = clock_distance(base, time(j));
            earliest = std::min(earliest, d);
            latest = std::max(latest, d);
            times.push_back(d);
        }
        std::ranges::sort(times);
        const std::int64_t own_step = shortest_step(times);
        out.push_back({at, PieceClock{on_clock(base, earliest), on_clock(base, latest + own_step),
                                      static_cast<std::uint64_t>(own_step)}});
    };
    for (std::size_t j = 1; j < own.size(); ++j) {
        if (!jumps(j))
            continue;
        close(j);
        // The first PES packet after the last on the old clock that is on
        // the new one.
        std::size_t first = own[j];
        for (std::size_t i = own[j - 1] + 1; i < own[j]; ++i) {
            if (starts[i].pts &&
                apart(time(j), *starts[i].pts) < apart(time(j - 1), *starts[i].pts)) {
                first = i;
                break;
            }
        }
        std::size_t sync = starts[first].at;
        const std::size_t least = starts[own[j - 1]].at + packing->stride;
        while (sync >= least + packing->stride &&
               std::ranges::find(elementary, pid_at(sync - packing->stride)) == elementary.end())
            sync -= packing->stride;
        at = sync - packing->offset;
        from = j;
    }
    close(own.size());
    return out;
}

bool is_packed_audio(MediaContainer container) {
    return container == MediaContainer::adts || container == MediaContainer::mpeg_audio ||
           container == MediaContainer::ac3 || container == MediaContainer::eac3;
}

bool is_packed_audio(std::string_view demuxer) {
    return demuxer == "aac" || demuxer == "mp3" || demuxer == "ac3" || demuxer == "eac3";
}

std::string_view demuxer_of(MediaContainer container) {
    // In the order of MediaContainer.
    static constexpr std::array<std::string_view, 8> kDemuxers = {
        "", "mpegts", "mp4", "matroska", "aac", "mp3", "ac3", "eac3"};
    const auto index = static_cast<std::size_t>(container);
    return index < kDemuxers.size() ? kDemuxers[index] : std::string_view();
}

std::optional<TsPacking> ts_packing(Bytes head) {
    for (const TsPacking packing : {TsPacking{188, 0}, TsPacking{192, 4}, TsPacking{204, 0}}) {
        if (ts_at(head, packing))
            return packing;
    }
    return std::nullopt;
}

std::size_t id3v2_tag_size(Bytes head) {
    if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3' || head[3] == 0xFF ||
        head[4] == 0xFF) {
        return 0;
    }
    std::size_t body = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if ((head[i] & 0x80) != 0)
            return 0;  // not a synchsafe size
        body = (body << 7) | head[i];
    }
    const bool footer = head[3] >= 4 && (head[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

void Id3v2Skip::step(Bytes header) {
    if (done_)
        return;
    const std::uint64_t tag = id3v2_tag_size(header);
    if (tag == 0) {
        done_ = true;
        return;
    }
    if (tag > limit_ - at_) {
        done_ = true;
        overrun_ = true;
        return;
    }
    at_ += tag;
    done_ = ++tags_ == kMostTags;
}

std::optional<PackedFrame> packed_frame(Bytes bytes) {
    if (auto adts = adts_frame(bytes))
        return adts;
    if (auto mpeg = mpeg_audio_frame(bytes))
        return mpeg;
    return ac3_frame(bytes);
}

MediaContainer packed_container(Bytes bytes) {
    const auto frame = packed_frame(bytes);
    if (!frame)
        return MediaContainer::none;
    const MediaContainer kind = packed_kind(bytes);
    // Where the next frame's header is at hand, it must start where this
    // frame ends, in the same stream; or the tags of the next piece do,
    // where pieces were joined as they came.
    constexpr std::size_t kNextHeader = 8;
    if (bytes.size() < frame->length + kNextHeader)
        return kind;
    const Bytes next = bytes.subspan(frame->length);
    if (id3v2_tag_size(next) != 0)
        return kind;
    const auto second = packed_frame(next);
    if (!second || packed_kind(next) != kind)
        return MediaContainer::none;
    if (kind == MediaContainer::mpeg_audio && !same_mpeg_stream(bytes, next)) {
        // A stream of one frame (a piece that short) then another rate, as
        // where an advert follows it: the frame after the next must go on
        // in the next one's stream.
        if (((bytes[1] ^ next[1]) & 0x1E) != 0 || next.size() < second->length + kNextHeader)
            return MediaContainer::none;
        const Bytes third = next.subspan(second->length);
        if (id3v2_tag_size(third) == 0 &&
            (!packed_frame(third) || packed_kind(third) != kind || !same_mpeg_stream(next, third)))
            return MediaContainer::none;
    }
    return kind;
}

MediaContainer container_at(Bytes bytes) {
    if (is_bmff(bytes))
        return MediaContainer::bmff;
    if (is_ebml(bytes))
        return MediaContainer::ebml;
    if (ts_packing(bytes))
        return MediaContainer::mpegts;
    return packed_container(bytes);
}

MediaContainer container_behind_tags(Bytes rest, bool tagged) {
    const MediaContainer container = container_at(rest);
    if (tagged && !is_packed_audio(container))
        return MediaContainer::none;
    return container;
}

std::optional<std::size_t> leading_id3v2_tags(Bytes bytes) {
    Id3v2Skip tags(bytes.size());
    while (!tags.done())
        tags.step(bytes.subspan(static_cast<std::size_t>(tags.at())));
    if (tags.overrun())
        return std::nullopt;
    return static_cast<std::size_t>(tags.at());
}

std::optional<std::uint64_t> packed_audio_timestamp(Bytes tags) {
    // The owner, its closing zero, then eight bytes, big-endian, of which
    // the low 33 bits count.
    static constexpr std::string_view kOwner{"com.apple.streaming.transportStreamTimestamp\0", 45};
    const auto owner =
        std::search(tags.begin(), tags.end(), kOwner.begin(), kOwner.end(),
                    [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
    if (owner == tags.end() || tags.end() - owner < static_cast<std::ptrdiff_t>(kOwner.size() + 8))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const std::uint8_t byte : std::span(owner + static_cast<std::ptrdiff_t>(kOwner.size()), 8))
        value = (value << 8) | byte;
    return value & ((std::uint64_t{1} << 33) - 1);
}

std::optional<PieceClock> packed_audio_clock(Bytes head, double ticks) {
    const auto tags = leading_id3v2_tags(head);
    if (!tags || *tags == 0)
        return std::nullopt;
    const auto stamp = packed_audio_timestamp(head.first(*tags));
    if (!stamp)
        return std::nullopt;
    const auto first = packed_frame(head.subspan(*tags));
    const std::uint64_t step = first && first->sample_rate != 0
                                   ? std::uint64_t{first->samples} * kTsClockHz / first->sample_rate
                                   : 0;
    // Longer than the clock goes round, or no length: as long as the wrap
    // leaves it.
    const double whole = static_cast<double>(kTsClockWrap);
    const auto lasts = ticks > 0 && ticks < whole
                           ? static_cast<std::uint64_t>(std::llround(ticks)) % kTsClockWrap
                       : ticks >= whole ? kTsClockWrap - 1
                                        : 0;
    return PieceClock{*stamp, (*stamp + lasts) % kTsClockWrap, step};
}

double stamp_seconds(std::uint64_t stamp, double near) {
    constexpr auto kWrap = static_cast<std::int64_t>(kTsClockWrap);
    constexpr auto kTicks = static_cast<double>(kTsClockHz);
    const std::int64_t at = std::llround(near * kTicks);
    std::int64_t delta = (static_cast<std::int64_t>(stamp % kWrap) - at) % kWrap;
    if (delta < 0)
        delta += kWrap;
    if (delta >= kWrap / 2)
        delta -= kWrap;
    return static_cast<double>(at + delta) / kTicks;
}

MediaContainer head_container(Bytes head) {
    const auto tags = leading_id3v2_tags(head);
    if (!tags)
        return MediaContainer::none;
    return container_behind_tags(head.subspan(*tags), *tags > 0);
}

}  // namespace rurov::media
