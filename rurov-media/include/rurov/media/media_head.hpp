#pragma once

// What the first bytes of a piece of a stream, or of a track joined from
// pieces, are: the one place that knows a media head. The download engine
// asks it whether a piece's head is media (the piece check), which demuxer
// reads a joined track (its sniff) and what shape a run of sound is in (the
// run heads), so that a head one of them takes is never refused by another.
//
// Heads come in MPEG-TS (packets of 188, 192 or 204 bytes), ISO BMFF, a
// Matroska/WebM top-level element, and packed audio (ADTS, MPEG audio,
// AC-3, E-AC-3, as RFC 8216 lets HLS carry it) behind any leading ID3v2
// tags. Pure functions over bytes, safe on any input and from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/media/ffmpeg.hpp"

namespace rurov::media {

enum class MediaContainer : std::uint8_t {
    none,        // no container a stream is made of
    mpegts,      // MPEG-TS at any of its packet strides
    bmff,        // ISO BMFF (MP4, fragmented MP4, CMAF)
    ebml,        // Matroska or WebM
    adts,        // packed AAC
    mpeg_audio,  // packed MPEG audio (MP1, MP2, MP3)
    ac3,         // packed AC-3
    eac3,        // packed E-AC-3
};

// ADTS, MPEG audio, AC-3 and E-AC-3: the containers that may follow ID3v2
// tags, and that are frames one after another.
[[nodiscard]] bool is_packed_audio(MediaContainer container);
// The same of a container named by its demuxer ("aac", "mp3", "ac3",
// "eac3").
[[nodiscard]] bool is_packed_audio(std::string_view demuxer);

// The demuxer FFmpeg and ffprobe read `container` with: "mpegts", "mp4",
// "matroska", "aac", "mp3", "ac3", "eac3"; the empty text for none.
[[nodiscard]] std::string_view demuxer_of(MediaContainer container);

// Where MPEG-TS packets lie: `stride` bytes apart, the sync byte `offset`
// bytes into each (M2TS puts a 4-byte time code before every 188-byte
// packet).
struct TsPacking {
    std::size_t stride = 188;
    std::size_t offset = 0;
    bool operator==(const TsPacking&) const = default;
};

// The MPEG-TS packing of `head`: 188, 192 (sync byte 4 in) or 204 bytes,
// with at least one whole packet and a sync byte at each of the first
// packets the head holds (up to four). None for anything else.
[[nodiscard]] std::optional<TsPacking> ts_packing(std::span<const std::uint8_t> head);

// The bytes of an ID3v2 tag's header, which tell its size.
inline constexpr std::size_t kId3v2HeaderBytes = 10;

// The size (header, body and footer) of the ID3v2 tag whose header starts
// `head`, as the header states it: "ID3", a major version and revision other
// than 0xFF, then the body's size as four synchsafe bytes (each below 0x80);
// the footer (version 4 with the footer flag) adds 10 bytes. 0 when `head`
// does not start with such a header (10 bytes are enough to tell). The tag
// itself may end past `head`.
[[nodiscard]] std::size_t id3v2_tag_size(std::span<const std::uint8_t> head);

// Steps over the ID3v2 tags that lead packed audio, one header at a time,
// wherever the bytes come from (memory, a file, a body as it arrives): at
// most kMostTags of them, each ending within `limit` bytes of the start.
class Id3v2Skip {
  public:
    static constexpr int kMostTags = 16;

    explicit Id3v2Skip(std::uint64_t limit) : limit_(limit) {}

    // Where the next tag would start: the bytes of the tags stepped over.
    [[nodiscard]] std::uint64_t at() const { return at_; }
    // No tag follows at at(), or the most were stepped over.
    [[nodiscard]] bool done() const { return done_; }
    // A tag starts at at() but claims more than the limit leaves it: the
    // bytes are no media.
    [[nodiscard]] bool overrun() const { return overrun_; }

    // `header`: the bytes at at(), at least kId3v2HeaderBytes of them unless
    // the limit ends sooner. Steps over the tag they start, or ends the tags.
    void step(std::span<const std::uint8_t> header);

  private:
    std::uint64_t limit_;
    std::uint64_t at_ = 0;
    int tags_ = 0;
    bool done_ = false;
    bool overrun_ = false;
};

// The bytes of the whole ID3v2 tags that lead `bytes` (as Id3v2Skip steps
// over them); none when one claims more than `bytes` hold.
[[nodiscard]] std::optional<std::size_t> leading_id3v2_tags(std::span<const std::uint8_t> bytes);

// The timestamp of the first frame of an HLS packed-audio segment, on the
// 90-kHz clock of MPEG-TS (33 bits), as `tags` (its leading ID3v2 tags)
// give it in their PRIV frame owned by
// "com.apple.streaming.transportStreamTimestamp"; none without one.
[[nodiscard]] std::optional<std::uint64_t> packed_audio_timestamp(
    std::span<const std::uint8_t> tags);

// The 90-kHz clock of MPEG-TS (and of packed audio's timestamp tag) counts
// in 33 bits and wraps.
inline constexpr std::uint64_t kTsClockWrap = std::uint64_t{1} << 33;
inline constexpr std::uint64_t kTsClockHz = 90000;

// Where a piece lies on its stream's 90-kHz clock, as its own timestamps
// say: from its first frame shown to the end of its last, every value in
// 33 bits (a piece across the clock's wrap ends below where it starts).
struct PieceClock {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    // A frame's duration: the shortest step between the frames read (for
    // sound carried several frames to a PES packet, a packet's); 0 where
    // only one was read.
    std::uint64_t step = 0;
    bool operator==(const PieceClock&) const = default;
};

// `to` − `from` on the 33-bit clock, taken the short way round: a wrap is
// no jump. From −2^32 to 2^32 − 1.
[[nodiscard]] std::int64_t clock_distance(std::uint64_t from, std::uint64_t to);

// The clock of an MPEG-TS piece from its first bytes `head` and its last
// bytes `tail` (the same bytes, or overlapping them, for a short piece):
// the presentation times of the PES packets that start in them, of the
// first picture stream (by its stream id, the lowest PID) where the head
// has one, else of the first sound stream. The first frame shown is the
// earliest in the head, the last the latest in either; the end is one step
// after it. None where the head is no MPEG-TS, or the chosen stream states
// no time in the head or none in the tail (a tail within one large frame:
// read more of it).
[[nodiscard]] std::optional<PieceClock> read_ts_clock(std::span<const std::uint8_t> head,
                                                      std::span<const std::uint8_t> tail);

// One part of an MPEG-TS piece on one clock: where it starts in the piece
// (a packet's first byte) and where it lies on that clock.
struct ClockPart {
    std::uint64_t at = 0;
    PieceClock clock;
    bool operator==(const ClockPart&) const = default;
};

// The parts of the whole MPEG-TS piece `piece` between the jumps of its
// clock inside it: where the chosen stream's (as read_ts_clock chooses it)
// presentation time moves from the one before it by more than a few (8) of
// its steps and 0.1 s, either way round the wrap. Sound carries several
// frames to a PES packet: where its ADTS, MPEG audio, AC-3 or E-AC-3
// frames can be walked, a packet's time is judged against where the frames
// of the one before end, by a few of its frames and 0.1 s. A part starts at the
// packet of the first PES packet of any stream that is on its clock (its
// time nearer that part's first than the last of the part before), or
// before that at the program tables that lead it; each part's clock is
// read as read_ts_clock reads a piece's, from that part's times alone. One part, at 0, where the
// clock does not jump; none where the piece is no MPEG-TS or the stream states no time.
[[nodiscard]] std::vector<ClockPart> ts_clock_parts(std::span<const std::uint8_t> piece);

// The clock of a packed-audio piece whose first bytes are `head`: from the
// timestamp of its leading ID3v2 tags (packed_audio_timestamp) for `ticks`
// (how long its frames last, on the 90-kHz clock), a frame's duration that
// of the first frame behind the tags. None without a timestamp.
[[nodiscard]] std::optional<PieceClock> packed_audio_clock(std::span<const std::uint8_t> head,
                                                           double ticks);

// Where the 90-kHz timestamp `stamp` (33 bits, as packed_audio_timestamp
// gives it) stands in seconds on a clock that reads `near` seconds close
// by: the stamp taken in the wrap of the clock nearest `near`.
[[nodiscard]] double stamp_seconds(std::uint64_t stamp, double near);

// The head of one run of a stream. Codec names are ffprobe's ("h264",
// "aac", "mp3" ...); an empty name: the run has no such stream, or its kind
// could not be told.
struct RunHead {
    std::string video_codec;
    std::string audio_codec;
    // As the first frame's header states it. HE-AAC states its core rate,
    // half what it decodes to: a shape to tell runs apart, not to make the
    // output in.
    std::optional<AudioShape> shape;
    bool operator==(const RunHead&) const = default;
};

// One frame of packed audio.
struct PackedFrame {
    std::size_t length = 0;  // the frame's bytes, its header included
    RunHead head;            // its codec and shape; no picture
    // The samples it adds to its stream at `sample_rate`, as its header
    // states them; 0 for a dependent E-AC-3 substream (its frame's are
    // counted once, by the independent one).
    std::uint32_t samples = 0;
    std::uint32_t sample_rate = 0;
    bool operator==(const PackedFrame&) const = default;
};

// The ADTS, MPEG audio, AC-3 or E-AC-3 frame whose header starts `bytes`
// (the first 8 bytes tell ADTS and MPEG audio; AC-3 and E-AC-3 read up to
// 16); none for anything else. Its shape, where the header states it: an
// ADTS frame of channel configuration 0 has its channels from the program
// config element that starts it (none without one), and an E-AC-3
// dependent substream adds to the channels of the frame before it (none).
[[nodiscard]] std::optional<PackedFrame> packed_frame(std::span<const std::uint8_t> bytes);

// The container of packed audio whose frame starts `bytes`: a frame, and
// where `bytes` hold the next frame's header, a frame of the same kind
// there (or an ID3v2 tag, as where pieces were joined). None for anything
// else.
[[nodiscard]] MediaContainer packed_container(std::span<const std::uint8_t> bytes);

// The container whose packet, box, element or frame starts `bytes`, with no
// tags stepped over.
[[nodiscard]] MediaContainer container_at(std::span<const std::uint8_t> bytes);

// The container of bytes whose leading ID3v2 tags were stepped over: `rest`
// the bytes after them, `tagged` whether there were any. Only packed audio
// comes behind tags; tags and nothing after them are no media.
[[nodiscard]] MediaContainer container_behind_tags(std::span<const std::uint8_t> rest, bool tagged);

// The container of the bytes `head` (a piece, or the start of a file): its
// leading ID3v2 tags stepped over (a tag that claims more than `head` holds
// makes it none), then container_behind_tags.
[[nodiscard]] MediaContainer head_container(std::span<const std::uint8_t> head);

}  // namespace rurov::media
