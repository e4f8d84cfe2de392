#pragma once

// Whether the first bytes of a stream piece are media. A CDN or a login wall
// answers a segment's request with 200 and a page of its own; bytes like
// that must never be joined into the track.
//
// The head must be one of the containers a stream track is joined from,
// whichever the track's file extension names: that is a guess (an HLS
// EXT-X-MAP may lead MPEG-TS as well as fragmented MP4, and packed audio is
// told by its links' suffixes), as it is for the joined track's own check.
// Those containers are MPEG-TS (packets of 188, 192 or 204 bytes), an
// ISO BMFF box that a segment or fragment starts with, a Matroska/WebM
// top-level element (the EBML header, a Cluster, ...), and packed audio
// (ADTS, MPEG audio, AC-3, E-AC-3) behind any leading ID3v2 tags.
//
// The head is judged by the media head (rurov/media/media_head.hpp), the
// rules the joined track's sniff keeps too: tags with nothing after them are
// no media, and a frame of packed audio counts only with the next one where
// the head holds it. A tag that runs on past the piece passes: it may run
// into the next range of its file, and one that claims more than there is
// the joined track's sniff refuses at once.
//
// Only the head is looked at: up to kPieceHeadBytes after the tags, which
// are stepped over without being held. Pure: no I/O, one object per attempt
// of one piece, used on the job's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rurov/media/media_head.hpp"

namespace rurov::download::detail {

// The bytes of a piece's head that decide it: room for a frame of packed
// audio at its usual rates and the next frame's header.
inline constexpr std::size_t kPieceHeadBytes = 4096;

enum class HeadVerdict : std::uint8_t {
    undecided,      // more bytes are needed
    media,          // the head is the track's media
    empty,          // the body had no byte
    text,           // text: a page, a playlist, a message
    foreign,        // bytes of no container a track is joined from
    undecryptable,  // an encrypted piece whose plaintext is no media: the key does not fit
};

class PieceHeadCheck {
  public:
    // `starts_resource`: the piece is a whole resource or its range starts
    // at 0, so its first byte starts a packet, box, element or frame. A
    // piece that goes on inside a resource (a byte range further in) may
    // start anywhere in one and is only refused as text or empty.
    // `encrypted`: the piece's bytes as sent are AES-128 ciphertext, which
    // is never text; its plaintext is checked for a container.
    PieceHeadCheck(bool starts_resource, bool encrypted);

    // The next bytes as the server sent them (before decryption); only an
    // encrypted piece reads them.
    void sent(std::span<const char> bytes);
    // The next plaintext bytes.
    void plain(std::span<const char> bytes);
    // The body has ended: decides on what came.
    void end();
    // The head is held in memory no longer: whatever is undecided by now is
    // inside leading tags (which no page starts with), and passes.
    void settle();

    [[nodiscard]] HeadVerdict verdict() const;

  private:
    void judge_plain();

    bool starts_resource_;
    bool encrypted_;
    std::array<std::uint8_t, kPieceHeadBytes> head_{};  // plaintext after the tags
    std::size_t fill_ = 0;
    std::array<std::uint8_t, kPieceHeadBytes> sent_head_{};  // ciphertext, encrypted pieces
    std::size_t sent_fill_ = 0;
    std::uint64_t skip_ = 0;  // tag bytes still to step over
    media::Id3v2Skip tags_;
    bool any_plain_ = false;  // a plaintext byte came (tags included)
    HeadVerdict plain_ = HeadVerdict::undecided;
    HeadVerdict sent_ = HeadVerdict::undecided;
};

// Whether `head` reads as text: UTF-8 (a leading byte-order mark allowed)
// of printable characters, tabs, line and page breaks only; a multi-byte
// character cut at the end of `head` counts. Empty is no text.
[[nodiscard]] bool looks_like_text(std::span<const std::uint8_t> head);

}  // namespace rurov::download::detail
