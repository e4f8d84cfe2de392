#pragma once

// MPEG-TS pieces remade without encoding them anew: every timestamp moved
// by an offset on the 33-bit 90-kHz clock, a piece cut where its frames
// pass a time, a frame's decode time misdated, the continuity counters
// numbered on across pieces of other sources, and the frames of a piece's
// sound taken out of their PES packets as packed audio carries them.
// Packets are the standard's 188 bytes; a body that is not whole packets
// is left as it is past its last whole one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rurov::download::stream_testing {

inline constexpr std::uint64_t kClockWrap = 1ULL << 33;
inline constexpr std::uint64_t kTicksPerSecond = 90000;
inline constexpr std::size_t kPacket = 188;

// Where the PES header of the packet at `at` starts its optional fields
// (the byte after PES_header_data_length), or none where the packet does
// not start a PES packet that carries times.
struct PesAt {
    std::size_t header;  // the first byte of the PES packet (00 00 01)
    std::uint8_t stream_id;
    bool pts;
    bool dts;
};

inline std::uint8_t byte_of(const std::string& body, std::size_t at) {
    return static_cast<std::uint8_t>(body[at]);
}

inline unsigned pid_of(const std::string& body, std::size_t at) {
    return (byte_of(body, at + 1) & 0x1Fu) << 8 | byte_of(body, at + 2);
}

// Where the packet's payload starts; none where it has none.
inline std::optional<std::size_t> payload_of(const std::string& body, std::size_t at) {
    const std::uint8_t control = (byte_of(body, at + 3) >> 4) & 0x03;
    if ((control & 0x01) == 0)
        return std::nullopt;
    std::size_t payload = at + 4;
    if ((control & 0x02) != 0)
        payload += 1 + byte_of(body, at + 4);
    if (payload >= at + kPacket)
        return std::nullopt;
    return payload;
}

inline std::optional<PesAt> pes_at(const std::string& body, std::size_t at) {
    if (byte_of(body, at) != 0x47 || (byte_of(body, at + 1) & 0x40) == 0)
        return std::nullopt;
    const auto payload = payload_of(body, at);
    if (!payload || *payload + 14 > at + kPacket)
        return std::nullopt;
    const std::size_t p = *payload;
    if (byte_of(body, p) != 0 || byte_of(body, p + 1) != 0 || byte_of(body, p + 2) != 1)
        return std::nullopt;
    const std::uint8_t id = byte_of(body, p + 3);
    // Audio (0xC0-0xDF), video (0xE0-0xEF) and private stream 1 (AC-3 and
    // E-AC-3): the streams whose headers carry times.
    if (!(id == 0xBD || (id >= 0xC0 && id <= 0xEF)))
        return std::nullopt;
    const std::uint8_t flags = byte_of(body, p + 7) >> 6;
    return PesAt{p, id, (flags & 0x02) != 0, flags == 3 && p + 19 <= at + kPacket};
}

// The 33-bit time of the five bytes at `at`, and back with the four-bit
// `prefix` the field starts with.
inline std::uint64_t stamp_at(const std::string& body, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(byte_of(body, at + i)); };
    return ((b(0) >> 1) & 0x07) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

inline void put_stamp(std::string& body, std::size_t at, std::uint64_t stamp) {
    const unsigned prefix = byte_of(body, at) >> 4;
    body[at] = static_cast<char>(prefix << 4 | ((stamp >> 30) & 0x07) << 1 | 1);
    body[at + 1] = static_cast<char>((stamp >> 22) & 0xFF);
    body[at + 2] = static_cast<char>(((stamp >> 15) & 0x7F) << 1 | 1);
    body[at + 3] = static_cast<char>((stamp >> 7) & 0xFF);
    body[at + 4] = static_cast<char>((stamp & 0x7F) << 1 | 1);
}

inline std::uint64_t clock_add(std::uint64_t at, std::uint64_t offset) {
    return (at + offset) % kClockWrap;
}

// `body` with every PES time and every PCR `offset` ticks later, modulo
// 2^33 (an offset of kClockWrap - d moves it d earlier).
inline std::string restamp_ts(std::string body, std::uint64_t offset) {
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        if (byte_of(body, at) != 0x47)
            continue;
        // The PCR: its 33-bit base in the adaptation field's first six
        // bytes after the flags, its 9-bit extension left as it is.
        if ((byte_of(body, at + 3) & 0x20) != 0 && byte_of(body, at + 4) >= 7 &&
            (byte_of(body, at + 5) & 0x10) != 0) {
            const std::size_t pcr = at + 6;
            std::uint64_t base = 0;
            for (int i = 0; i < 4; ++i)
                base = base << 8 | byte_of(body, pcr + static_cast<std::size_t>(i));
            base = base << 1 | byte_of(body, pcr + 4) >> 7;
            base = clock_add(base, offset);
            for (int i = 0; i < 4; ++i)
                body[pcr + static_cast<std::size_t>(i)] =
                    static_cast<char>((base >> (25 - 8 * i)) & 0xFF);
            body[pcr + 4] = static_cast<char>((base & 1) << 7 | (byte_of(body, pcr + 4) & 0x7F));
        }
        const auto pes = pes_at(body, at);
        if (!pes)
            continue;
        if (pes->pts)
            put_stamp(body, pes->header + 9, clock_add(stamp_at(body, pes->header + 9), offset));
        if (pes->dts)
            put_stamp(body, pes->header + 14, clock_add(stamp_at(body, pes->header + 14), offset));
    }
    return body;
}

// The times of the PES packets of `body` that start in it, by PID, in the
// order they come: the shown time of each.
inline std::map<unsigned, std::vector<std::uint64_t>> pes_times(const std::string& body) {
    std::map<unsigned, std::vector<std::uint64_t>> out;
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        if (const auto pes = pes_at(body, at); pes && pes->pts)
            out[pid_of(body, at)].push_back(stamp_at(body, pes->header + 9));
    }
    return out;
}

// The first time a picture frame of `body` is shown (the smallest among
// its video PES packets); none where it holds no picture.
inline std::optional<std::uint64_t> first_picture_time(const std::string& body) {
    std::optional<std::uint64_t> first;
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        const auto pes = pes_at(body, at);
        if (pes && pes->pts && pes->stream_id >= 0xE0) {
            const std::uint64_t t = stamp_at(body, pes->header + 9);
            first = first ? std::min(*first, t) : t;
        }
    }
    return first;
}

// The first time of any sound PES packet of `body`.
inline std::optional<std::uint64_t> first_sound_time(const std::string& body) {
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        const auto pes = pes_at(body, at);
        if (pes && pes->pts && pes->stream_id < 0xE0)
            return stamp_at(body, pes->header + 9);
    }
    return std::nullopt;
}

// The packets of `body` whose PES packet is shown before `at` (`before`)
// or at it and after (`!before`), PID by PID; the tables (PAT, PMT and the
// rest that carry no PES) go with the part before. `at` is on the body's
// own clock, which must not wrap within it.
inline std::string cut_ts(const std::string& body, std::uint64_t at, bool before) {
    std::map<unsigned, bool> keeping;  // PID -> whether its current PES is kept
    std::string out;
    for (std::size_t p = 0; p + kPacket <= body.size(); p += kPacket) {
        const unsigned pid = pid_of(body, p);
        if (const auto pes = pes_at(body, p); pes && pes->pts)
            keeping[pid] = (stamp_at(body, pes->header + 9) < at) == before;
        const auto kept = keeping.find(pid);
        if (kept == keeping.end() ? before : kept->second)
            out.append(body, p, kPacket);
    }
    return out;
}

// `body` with the decode time of its `k`-th picture frame that states one
// set an hour before the frame is shown (five bytes of one PES header);
// as it is where it has no such frame.
inline std::string misdate_ts(std::string body, std::size_t k) {
    constexpr std::uint64_t kHour = 3600 * kTicksPerSecond;
    std::size_t met = 0;
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        const auto pes = pes_at(body, at);
        if (!pes || !pes->dts || pes->stream_id < 0xE0 || met++ != k)
            continue;
        put_stamp(body, pes->header + 14,
                  clock_add(stamp_at(body, pes->header + 9), kClockWrap - kHour));
        break;
    }
    return body;
}

// The pieces `bodies`, in the order a playlist lists them, with every
// PID's continuity counter going on from the piece before, as one
// multiplexer would have written them.
inline void number_on(std::vector<std::string>& bodies) {
    std::map<unsigned, std::uint8_t> next;
    for (std::string& body : bodies) {
        for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
            if (byte_of(body, at) != 0x47 || !payload_of(body, at))
                continue;
            std::uint8_t& cc = next[pid_of(body, at)];
            body[at + 3] = static_cast<char>((byte_of(body, at + 3) & 0xF0) | cc);
            cc = static_cast<std::uint8_t>((cc + 1) & 0x0F);
        }
    }
}

// The sound frames of `body` (the payloads of its first sound stream's
// PES packets, in order): ADTS, MP3, AC-3 or E-AC-3 as packed audio
// carries them.
inline std::string sound_frames(const std::string& body) {
    std::optional<unsigned> sound;
    std::string out;
    for (std::size_t at = 0; at + kPacket <= body.size(); at += kPacket) {
        const unsigned pid = pid_of(body, at);
        const auto payload = payload_of(body, at);
        if (!payload)
            continue;
        std::size_t from = *payload;
        if (const auto pes = pes_at(body, at)) {
            if (!sound && pes->stream_id < 0xE0)
                sound = pid;
            from = pes->header + 9 + byte_of(body, pes->header + 8);
        }
        if (sound && *sound == pid && from < at + kPacket)
            out.append(body, from, at + kPacket - from);
    }
    return out;
}

}  // namespace rurov::download::stream_testing
