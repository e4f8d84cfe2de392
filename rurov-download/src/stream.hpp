#pragma once

// HLS and DASH downloads: the tracks of a plan, read from a fresh copy of its
// playlists or manifest, and the stream job that fetches their pieces, joins
// each track, checks it with ffprobe, lays a stream of runs end to end, and
// merges or converts the result.
//
// Everything here runs on the job's thread and blocks it; every network wait
// and the join watch the job's token and end with DownloadError::stopped().

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/core/job.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::download {

// Bytes offset .. offset + length - 1 of a resource.
struct StreamByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const StreamByteRange&) const = default;
};

// AES-128-CBC details of an encrypted segment: the key's absolute URL and the
// IV (the playlist's explicit one, or the media sequence number).
struct StreamKey {
    std::string url;
    std::array<std::uint8_t, 16> iv{};
    bool operator==(const StreamKey&) const = default;
};

// One segment to fetch. The URL is kept as text (a DASH track may have
// 200,000 of them) and parsed when the segment is fetched.
struct StreamSegment {
    std::string url;                            // absolute
    std::optional<StreamByteRange> byte_range;  // absent: the whole resource
    std::optional<StreamKey> key;               // absent: not encrypted
    // The duration the playlist or manifest states for the segment (HLS
    // EXTINF, a DASH template's duration or timeline), in microseconds; 0
    // when it states none.
    std::uint64_t micros = 0;
    bool operator==(const StreamSegment&) const = default;
};

// One media track of an hls or dash plan. In a list of two, the first is the
// video track and the second the audio track; a track's index names its
// files in the work folder.
struct StreamTrack {
    std::optional<StreamSegment> init_segment;  // piece 0 when present
    std::vector<StreamSegment> media_segments;
    core::Headers headers;  // the plan's headers, sent with every segment and key request
    // Of the track's files: "ts", "mp4", "m4a", "webm", or packed audio's
    // "aac", "mp3", "ac3", "eac3".
    std::string extension;
    // Bit rate × duration as the manifest gives them, in bytes: the size the
    // progress assumes until a media piece is finished. 0 for an HLS audio
    // track whose bytes the video variant's bit rate covers already.
    std::optional<std::uint64_t> expected_bytes;
    // The ISO 639-2 code of the track's sound, as the manifest or playlist
    // names it (DASH lang, HLS LANGUAGE); empty when it names none. Tags
    // the saved audio stream where FFmpeg writes the file.
    std::string language;
    // The positions in `media_segments` of the segments that start a new
    // run of the stream (HLS EXT-X-DISCONTINUITY), ascending, none of them 0.
    std::vector<std::size_t> discontinuities;
    // Seconds the track's timestamps run ahead of the presentation's clock
    // (a DASH presentationTimeOffset): taken off where tracks are put in step.
    double clock_offset = 0;
    // The track carries sound alone (an audio rendition or representation,
    // packed audio): a failure of one of its pieces is told as the sound's.
    bool sound_only = false;

    // The init segment (when present) and every media segment.
    [[nodiscard]] std::size_t piece_count() const {
        return media_segments.size() + (init_segment ? 1 : 0);
    }
    bool operator==(const StreamTrack&) const = default;
};

// Fetches the plan's playlists again and makes one track per playlist: the
// video playlist (or the only one), then the audio playlist; an audio output
// (mp3, m4a, wav) takes only the audio playlist when there is one. Refuses a
// master playlist, a live stream, encryption other than AES-128 and a change
// of initialisation section within a playlist.
[[nodiscard]] Result<std::vector<StreamTrack>, DownloadError> build_hls_tracks(
    const JobContext& context, const core::HlsPlan& plan, core::OutputFormat output);

// Fetches the manifest again (once per representation) and makes one track
// per requested representation: video, then audio; an audio output takes
// only the audio representation when there is one. Refuses a DRM-protected
// manifest and a representation that is gone.
[[nodiscard]] Result<std::vector<StreamTrack>, DownloadError> build_dash_tracks(
    const JobContext& context, const core::DashPlan& plan, core::OutputFormat output);

// The runner of hls and dash plans, after the tracks were built: fetches
// every piece into the work folder (download_stream), calls
// enter_processing, checks each track's runs from its pieces (check_runs:
// a track whose codec changes between its runs is refused, one whose sound
// changes its rate or channels has it made run by run in one shape), joins
// and checks the tracks (join_tracks), then, for every output but the
// stream as it came, lays a stream of runs end to end (lay_runs) and
// converts that; else hands a single track to convert_output or merges
// video and audio with FFmpeg on one clock, and places the result at (a
// free variant of) `target`. Returns the placed path.
[[nodiscard]] Result<std::filesystem::path, DownloadError> download_streams(
    const JobRun& job, std::span<const StreamTrack> tracks, const std::filesystem::path& target);

}  // namespace rurov::download
