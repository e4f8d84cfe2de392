#include "rurov/media/sound_runs.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "rurov/media/input_format.hpp"

namespace rurov::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kTsPacket = 188;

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

// The full-bandwidth channels of (E-)AC-3's acmod.
constexpr std::array<std::uint32_t, 8> kAc3Channels = {2, 1, 2, 3, 3, 4, 4, 5};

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
    PackedFrame frame{length, {{}, "aac", std::nullopt}};
    // Configuration 0 leaves the channels to a PCE in the frame itself.
    if (config != 0)
        frame.head.shape = AudioShape{kAdtsRates[rate], config == 7 ? 8u : config};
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
    return PackedFrame{length, {{}, std::string(kNames[layer - 1]), AudioShape{hz, channels}}};
}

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

  private:
    Bytes bytes_;
    std::size_t at_ = 0;
};

// The codec and shape an AC-3 or E-AC-3 sync frame states. Bitstream ids up
// to 10 are AC-3 (9 and 10 at half and a quarter of the coded rate), 11 to
// 16 E-AC-3.
std::optional<RunHead> ac3_head(Bytes b) {
    if (b.size() < 8 || b[0] != 0x0B || b[1] != 0x77)
        return std::nullopt;
    static constexpr std::array<std::uint32_t, 3> kRates = {48000, 44100, 32000};
    const unsigned bsid = b[5] >> 3;
    Bits bits(b.subspan(2));
    if (bsid <= 10) {
        bits.skip(16);  // crc1
        const unsigned fscod = bits.take(2);
        bits.skip(6 + 5 + 3);  // frmsizecod, bsid, bsmod
        const unsigned acmod = bits.take(3);
        if (fscod == 3)
            return std::nullopt;
        if ((acmod & 0x01) != 0 && acmod != 1)
            bits.skip(2);  // cmixlev
        if ((acmod & 0x04) != 0)
            bits.skip(2);  // surmixlev
        if (acmod == 2)
            bits.skip(2);  // dsurmod
        const unsigned lfe = bits.take(1);
        const std::uint32_t hz = kRates[fscod] >> (std::max(bsid, 8U) - 8);
        return RunHead{{}, "ac3", AudioShape{hz, kAc3Channels[acmod] + lfe}};
    }
    if (bsid > 16)
        return std::nullopt;
    bits.skip(2 + 3 + 11);  // strmtyp, substreamid, frmsiz
    const unsigned fscod = bits.take(2);
    const unsigned second = bits.take(2);  // fscod2, or numblkscod
    if (fscod == 3 && second == 3)
        return std::nullopt;
    // fscod 3: the rate is half of the one fscod2 names.
    const std::uint32_t hz = fscod == 3 ? kRates[second] / 2 : kRates[fscod];
    const unsigned acmod = bits.take(3);
    const unsigned lfe = bits.take(1);
    return RunHead{{}, "eac3", AudioShape{hz, kAc3Channels[acmod] + lfe}};
}

// The head of packed audio whose frame starts `b`.
std::optional<RunHead> packed_head(Bytes b) {
    if (auto frame = packed_frame(b))
        return frame->head;
    return ac3_head(b);
}

// The codec of an elementary stream of MPEG-TS by its PMT entry and its
// kind. `unknown`: a stream that may be sound of a codec the table does not
// know (a private stream without a descriptor that names it); other
// streams of no known codec are data (ID3 timed metadata, SCTE-35 cues,
// subtitles).
struct TsStream {
    std::string codec;
    bool audio = false;
    bool video = false;
    bool unknown = false;
};

TsStream ts_stream(std::uint8_t type, Bytes descriptors) {
    switch (type) {
        case 0x01:
            return {"mpeg1video", false, true};
        case 0x02:
            return {"mpeg2video", false, true};
        case 0x10:
            return {"mpeg4", false, true};
        case 0x1B:
            return {"h264", false, true};
        case 0x24:
            return {"hevc", false, true};
        case 0x03:
        case 0x04:
            return {"mp3", true, false};  // its layer is told by the frame
        case 0x0F:
            return {"aac", true, false};
        case 0x11:
            return {"aac_latm", true, false};
        case 0x81:
            return {"ac3", true, false};
        case 0x87:
            return {"eac3", true, false};
        case 0x06:
            for (std::size_t at = 0; at + 2 <= descriptors.size();) {
                const std::uint8_t tag = descriptors[at];
                const std::size_t length = descriptors[at + 1];
                const Bytes body =
                    descriptors.subspan(at + 2, std::min(length, descriptors.size() - at - 2));
                const std::string_view id(reinterpret_cast<const char*>(body.data()),
                                          std::min<std::size_t>(body.size(), 4));
                if (tag == 0x6A || (tag == 0x05 && id == "AC-3"))
                    return {"ac3", true, false};
                if (tag == 0x7A || (tag == 0x05 && id == "EAC3"))
                    return {"eac3", true, false};
                if (tag == 0x05 && id == "Opus")
                    return {"opus", true, false};
                if (tag == 0x56 || tag == 0x59 || tag == 0x45)
                    return {};  // teletext, subtitles, VBI
                at += 2 + length;
            }
            return {"", false, false, true};
        default:
            // Private types of the 0x80s carry sound on discs and cable
            // (LPCM, DTS, TrueHD), but 0x86 is SCTE-35's cues.
            if (type >= 0x80 && type <= 0x8F && type != 0x86)
                return {"", false, false, true};
            return {};
    }
}

// The payload of a TS packet, after its adaptation field.
Bytes ts_payload(Bytes packet) {
    const unsigned control = (packet[3] >> 4) & 0x03;
    if ((control & 0x01) == 0)
        return {};
    std::size_t from = 4;
    if ((control & 0x02) != 0)
        from += 1 + packet[4];
    return from < packet.size() ? packet.subspan(from) : Bytes{};
}

unsigned pid_of(Bytes packet) {
    return (static_cast<unsigned>(packet[1] & 0x1F) << 8) | packet[2];
}

bool unit_start(Bytes packet) {
    return (packet[1] & 0x40) != 0;
}

// The section a packet's payload starts (after its pointer field).
Bytes section_of(Bytes payload) {
    if (payload.empty() || 1u + payload[0] >= payload.size())
        return {};
    return payload.subspan(1 + payload[0]);
}

std::optional<RunHead> ts_head(Bytes bytes) {
    unsigned pmt_pid = 0x2000;  // none yet
    std::optional<unsigned> sound_pid;
    RunHead head;
    bool listed = false;
    bool unknown = false;           // a stream that may be sound of a codec not read here
    std::vector<std::uint8_t> pes;  // the sound's first PES packet, so far
    for (std::size_t at = 0; at + kTsPacket <= bytes.size(); at += kTsPacket) {
        const Bytes packet = bytes.subspan(at, kTsPacket);
        if (packet[0] != 0x47)
            return std::nullopt;
        const unsigned pid = pid_of(packet);
        const Bytes payload = ts_payload(packet);
        if (pid == 0 && unit_start(packet) && pmt_pid == 0x2000) {
            const Bytes pat = section_of(payload);
            if (pat.size() < 8 || pat[0] != 0x00)
                continue;
            const std::size_t length = (static_cast<std::size_t>(pat[1] & 0x0F) << 8) | pat[2];
            if (length < 9)
                continue;
            const std::size_t end = std::min(pat.size(), 3 + length - 4);  // before the CRC
            for (std::size_t p = 8; p + 4 <= end; p += 4) {
                if (((pat[p] << 8) | pat[p + 1]) != 0) {
                    pmt_pid = (static_cast<unsigned>(pat[p + 2] & 0x1F) << 8) | pat[p + 3];
                    break;
                }
            }
        } else if (pid == pmt_pid && unit_start(packet) && !listed) {
            const Bytes pmt = section_of(payload);
            if (pmt.size() < 12 || pmt[0] != 0x02)
                continue;
            const std::size_t length = (static_cast<std::size_t>(pmt[1] & 0x0F) << 8) | pmt[2];
            if (3 + length > pmt.size() || length < 13)
                return std::nullopt;  // a PMT over several packets: not read here
            const std::size_t end = 3 + length - 4;
            std::size_t p = 12 + ((static_cast<std::size_t>(pmt[10] & 0x0F) << 8) | pmt[11]);
            while (p + 5 <= end) {
                const std::uint8_t type = pmt[p];
                const unsigned es_pid =
                    (static_cast<unsigned>(pmt[p + 1] & 0x1F) << 8) | pmt[p + 2];
                const std::size_t info =
                    (static_cast<std::size_t>(pmt[p + 3] & 0x0F) << 8) | pmt[p + 4];
                const Bytes descriptors =
                    pmt.subspan(p + 5, std::min(info, end > p + 5 ? end - p - 5 : 0));
                const TsStream stream = ts_stream(type, descriptors);
                unknown = unknown || stream.unknown;
                if (stream.video && head.video_codec.empty())
                    head.video_codec = stream.codec;
                if (stream.audio && !sound_pid) {
                    head.audio_codec = stream.codec;
                    sound_pid = es_pid;
                }
                p += 5 + info;
            }
            listed = true;
            if (!sound_pid && unknown)
                return std::nullopt;
            if (!sound_pid)
                return head;  // a picture alone
        } else if (sound_pid && pid == *sound_pid) {
            if (unit_start(packet)) {
                if (!pes.empty())
                    return std::nullopt;  // a whole PES without a frame header
            } else if (pes.empty()) {
                continue;  // the tail of a PES begun before the segment
            }
            pes.insert(pes.end(), payload.begin(), payload.end());
            if (pes.size() < 9)
                continue;
            if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
                return std::nullopt;
            const std::size_t from = 9 + pes[8];
            if (pes.size() < from + 8)
                continue;
            const Bytes frame = Bytes(pes).subspan(from);
            std::optional<RunHead> sound;
            if (head.audio_codec == "aac" || head.audio_codec == "mp3") {
                sound = packed_head(frame);
            } else if (head.audio_codec == "ac3" || head.audio_codec == "eac3") {
                sound = ac3_head(frame);
            }
            // A codec whose header is not read here (LATM, Opus): its kind
            // alone.
            if (sound) {
                head.audio_codec = sound->audio_codec;
                head.shape = sound->shape;
            }
            return head;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PackedFrame> packed_frame(Bytes bytes) {
    if (auto adts = adts_frame(bytes))
        return adts;
    return mpeg_audio_frame(bytes);
}

std::optional<RunHead> read_run_head(Bytes bytes) {
    if (bytes.size() >= kTsPacket && bytes[0] == 0x47)
        return ts_head(bytes);
    while (const std::size_t tag = id3v2_tag_size(bytes)) {
        if (tag >= bytes.size())
            return std::nullopt;
        bytes = bytes.subspan(tag);
    }
    return packed_head(bytes);
}

}  // namespace rurov::media
