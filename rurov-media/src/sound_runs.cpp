#include "rurov/media/sound_runs.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "rurov/media/media_head.hpp"

namespace rurov::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kTsPacket = 188;

// The head of packed audio whose frame starts `b`.
std::optional<RunHead> packed_head(Bytes b) {
    if (auto frame = packed_frame(b))
        return frame->head;
    return std::nullopt;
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

std::optional<RunHead> ts_head(Bytes bytes, TsPacking packing) {
    unsigned pmt_pid = 0x2000;  // none yet
    std::optional<unsigned> sound_pid;
    RunHead head;
    bool listed = false;
    bool unknown = false;           // a stream that may be sound of a codec not read here
    std::vector<std::uint8_t> pes;  // the sound's first PES packet, so far
    for (std::size_t at = packing.offset; at + kTsPacket <= bytes.size(); at += packing.stride) {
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
            // The codecs are named as their raw demuxers are.
            if (is_packed_audio(head.audio_codec))
                sound = packed_head(frame);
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

std::optional<RunHead> read_run_head(Bytes bytes) {
    if (const auto packing = ts_packing(bytes))
        return ts_head(bytes, *packing);
    // Packed audio, judged as the joined track is: a frame behind whole
    // tags, and where the bytes hold the next frame, that frame.
    const auto tags = leading_id3v2_tags(bytes);
    if (!tags || !is_packed_audio(container_behind_tags(bytes.subspan(*tags), *tags > 0)))
        return std::nullopt;
    return packed_head(bytes.subspan(*tags));
}

}  // namespace rurov::media
