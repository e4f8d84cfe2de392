// Streams stitched as ad servers make them: runs (HLS EXT-X-DISCONTINUITY)
// whose timestamps jump ahead or back where the programme resumes, adverts
// whose sound comes at another rate, many short runs whose encoders each
// prime and pad their sound. Debian's ffmpeg makes a counter with a white
// band and a beep in the first half of every second, a local server serves
// the stitched playlists, a real download manager saves them, and the saved
// file is measured: its length, the longest hole in its picture, and the
// last beep beside the last band.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fat_mount.hpp"
#include "real_streams_fixture.hpp"
#include "rurov/media/media_head.hpp"
#include "stream_clock.hpp"
#include "stream_measures.hpp"
#include "ts_restamp.hpp"

namespace rurov::download {
namespace {

using namespace stream_testing;

// Three cuts of one source: picture and sound in one piece ("m"), the
// picture alone ("v") and the sound alone ("a").
constexpr const char* kCuts[] = {"m", "v", "a"};

// One source: the counter for `seconds`, its sound at `rate` Hz, cut into
// pieces of `piece` seconds whose timestamps start `offset` seconds on.
struct Source {
    std::string name;
    int seconds;
    int rate;
    double offset;
    int piece = 2;
    // Its picture reordered (B-frames): each frame decoded ahead of when
    // it is shown.
    bool reordered = false;
};

// Where MPEG-TS's 33-bit clock of 90 kHz wraps, seconds.
constexpr double kWrap = 8589934592.0 / 90000;

// Adverts of 4 s placed so that a programme resuming at its 13.4-s piece
// (17.4 s after "j9") jumps by J seconds after them ("ad48j4": at 48 kHz,
// J = 4; "jm4": -4).
const Source kSources[] = {
    {"prog", 60, 48000, 0},
    {"ad48j2", 4, 48000, 6.02},
    {"ad48j4", 4, 48000, 4.02},
    {"ad48j9", 4, 48000, 3.02},
    {"ad48jm4", 4, 48000, 12.02},
    {"ad22j2", 4, 22050, 6.02},
    {"ad22j4", 4, 22050, 4.02},
    {"ad22j9", 4, 22050, 3.02},
    {"ad22jm4", 4, 22050, 12.02},
    {"ad11", 4, 11025, 30},
    {"ad44", 4, 44100, 30},
    {"ad44j4", 4, 44100, 4.02},
    {"sec44", 120, 44100, 0, 1},
    {"sec48", 120, 48000, 0, 1},
    // The programme 20 min on, whose pieces an untagged jump splices in,
    // and the programme with B-frames.
    {"late", 12, 48000, 1200},
    {"reordered", 12, 48000, 0, 2, true},
    // Near the wrap, each first frame 1.4 s after its offset: an advert
    // starting 8 s before it, and a programme 40.5 s before it, which
    // crosses it. Adverts 1,000 s above the programme's clock.
    {"adwrap", 4, 22050, kWrap - 9.4},
    {"wrap40", 48, 48000, kWrap - 41.9},
    // With B-frames, from 8 s before the wrap.
    {"wrapreordered", 12, 48000, kWrap - 9.4, 2, true},
    {"ad22far", 4, 22050, 1004.02},
    {"ad48far", 4, 48000, 1004.02},
    // The programme 10 h on, which a jump inside a piece splices in.
    {"later", 12, 48000, 36000},
};

// Packed sound of every codec but AAC's, the raw muxer FFmpeg writes it
// with and the extension packagers serve it under (Apple's ".ec3"). The
// sound cut of a source in the codec is named after it ("progac3"), its
// packed pieces "p" and the codec ("progpac3").
struct PackedCodec {
    const char* codec;
    const char* extension;
};
constexpr PackedCodec kPackedCodecs[] = {{"ac3", "ac3"}, {"eac3", "ec3"}};

// The sources whose sound is also cut in every packed codec: the
// programme and one advert at 44.1 kHz (AC-3 has no 22.05 kHz).
bool packed_in_every_codec(const Source& source) {
    return source.name == "prog" || source.name == "ad44j4";
}

class Media : public stream_testing::ServedMedia {
  public:
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        ok_ = stream_testing::all_made(std::size(kSources),
                                       [&](std::size_t i) { return make(kSources[i]); });
        if (!ok_)
            return;
        for (const auto& source : kSources) {
            std::vector<std::string> cuts(std::begin(kCuts), std::end(kCuts));
            if (fragmented(source))
                cuts.insert(cuts.end(), {"mf", "vf", "af"});
            if (packed_in_every_codec(source)) {
                for (const auto& packed : kPackedCodecs)
                    cuts.emplace_back(packed.codec);
            }
            for (const std::string& cut : cuts) {
                const std::string base = source.name + cut;
                segments_[base] =
                    stream_testing::playlist_pieces(read_file(dir_.path() / (base + ".m3u8")));
                for (const auto& piece : segments_[base])
                    files_["/" + piece.second] = read_file(dir_.path() / piece.second);
                // fMP4's init segment, which no playlist line names as a piece.
                if (cut.ends_with('f'))
                    files_["/" + base + "-init.mp4"] =
                        read_file(dir_.path() / (base + "-init.mp4"));
                ok_ = ok_ && segments_[base].size() >= 2;
            }
        }
        // The programme and the stitched adverts as packed audio too: ADTS
        // ("p"), and AC-3 and E-AC-3 where they are cut in those ("pac3");
        // of the sources of one-second pieces, their first 20 s.
        struct Packing {
            std::string source;
            std::string cut;    // the MPEG-TS cut packed
            std::string muxer;  // FFmpeg's raw muxer of its codec
            std::string extension;
            std::string packed;  // the cut of the packed pieces
        };
        std::vector<Packing> packings;
        for (const auto& source : kSources) {
            if (source.name == "prog" || source.name == "late" ||
                source.name.find('j') != std::string::npos || source.name.starts_with("sec"))
                packings.push_back({source.name, "a", "adts", "aac", "p"});
            if (packed_in_every_codec(source)) {
                for (const auto& [codec, extension] : kPackedCodecs)
                    packings.push_back(
                        {source.name, codec, codec, extension, std::string("p") + codec});
            }
        }
        std::vector<Segments> made(packings.size());
        ok_ = ok_ && stream_testing::all_made(packings.size(), [&](std::size_t i) {
                  const Packing& p = packings[i];
                  const std::size_t most = p.source.starts_with("sec") ? 20 : SIZE_MAX;
                  return pack(pieces(p.source, p.cut.c_str(), 0, most), p.muxer, p.extension,
                              made[i]);
              });
        for (std::size_t i = 0; ok_ && i < packings.size(); ++i)
            segments_[packings[i].source + packings[i].packed] = std::move(made[i]);
        ok_ = ok_ && misdate("reordered", "m", 1) && misdate("reordered", "m", 4) &&
              misdate("reordered", "m", 3, 1) && misdate("wrapreordered", "m", 0, 1) &&
              misdate("wrapreordered", "m", 3, 1) && misdate("wrapreordered", "m", 4, 1) &&
              misdate_every("reordered", "m") && encode_apart("prog", kApartPieces);
    }

    // The programme's pieces of packed AC-3 encoded one by one.
    static constexpr std::size_t kApartPieces = 10;

    // As kept.
    using ServedMedia::ServedMedia;

    // Pieces [from, to) of one cut of a source (all of it by default).
    Segments pieces(const std::string& source, const char* cut, std::size_t from = 0,
                    std::size_t to = SIZE_MAX) const {
        const Segments& all = segments_.at(source + cut);
        to = std::min(to, all.size());
        return {all.begin() + static_cast<std::ptrdiff_t>(from),
                all.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    // Pieces [from, to) of one cut of a source, piece `k` misdated at its
    // `nth` frame that states both times (misdate()).
    Segments misdated(const std::string& source, const char* cut, std::size_t k, std::size_t from,
                      std::size_t to, int nth = 3) const {
        Segments out = pieces(source, cut, from, to);
        if (k >= from && k < to)
            out[k - from].second = misdated_name(source, cut, k, nth);
        return out;
    }

    // How long `run`'s sound (behind `init`, where it names one) lasts by
    // its timestamps: from its first packet to the end of its last.
    double sound_span(const Segments& run, const std::string& init = "") const {
        std::string joined = "concat:";
        if (!init.empty())
            joined += (dir_.path() / init).string() + "|";
        for (const auto& piece : run)
            joined += (dir_.path() / piece.second).string() + "|";
        joined.pop_back();
        std::istringstream lines(run_shell(
            "ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,duration_time "
            "-of csv=p=0 " +
            quote(joined)));
        double first = 0;
        double end = 0;
        bool any = false;
        for (std::string line; std::getline(lines, line);) {
            const auto comma = line.find(',');
            if (comma == std::string::npos)
                continue;
            const double at = std::strtod(line.c_str(), nullptr);
            const double lasts = std::strtod(line.c_str() + comma + 1, nullptr);
            first = any ? std::min(first, at) : at;
            end = any ? std::max(end, at + lasts) : at + lasts;
            any = true;
        }
        return end - first;
    }

  private:
    static std::string misdated_name(const std::string& source, const char* cut, std::size_t k,
                                     int nth) {
        return source + cut + "-misdated" + std::to_string(k) +
               (nth == 3 ? "" : "-" + std::to_string(nth)) + ".ts";
    }

    // The programme's first `count` pieces of sound as a per-segment
    // transcoder writes them: each 2-s piece encoded to AC-3 on its own,
    // padded to whole frames of 1,536 samples (so each lasts 16 ms longer
    // than its stamps step), behind the tag of its first sample's time
    // (the encoder's 256 samples of delay before the piece's own first),
    // on the picture's clock (FFmpeg's 1.4-s start). The cut "pieceac3".
    bool encode_apart(const std::string& source, std::size_t count) {
        Segments out;
        for (std::size_t k = 0; k < count; ++k) {
            const std::string name = source + "apart" + std::to_string(k) + ".ac3";
            const std::string from = std::to_string(2 * k);
            if (!stream_testing::run_ffmpeg(
                    {"-f lavfi -i \"aevalsrc='if(lt(mod(t+" + from +
                         ",1),0.5),0.5*sin(2*PI*1000*(t+" + from + ")),0)':s=48000:d=2\"",
                     "-c:a ac3 -b:a 128k -ac 2 -f ac3", quote(dir_.path() / name)}))
                return false;
            const std::uint64_t stamp = 126000 + k * 180000 - 480;
            files_["/" + name] = id3_tag(timestamp_frame(stamp)) + read_file(dir_.path() / name);
            out.emplace_back("#EXTINF:2.000000,", name);
        }
        segments_[source + "pieceac3"] = std::move(out);
        return true;
    }

    // Piece `k` of one cut of a source served once more (misdated()) with
    // the decode time of its picture's `nth` frame that states both times
    // an hour before the frame is shown: five bytes of one PES header.
    bool misdate(const std::string& source, const char* cut, std::size_t k, int nth = 3) {
        const Segments& all = segments_.at(source + cut);
        if (k >= all.size())
            return false;
        std::string body = files_.at("/" + all[k].second);
        if (misdate_body(body, nth) == 0)
            return false;
        files_["/" + misdated_name(source, cut, k, nth)] = body;
        return true;
    }

    // Every piece of one cut of a source served once more with the decode
    // time of each picture frame that states both times an hour before the
    // frame is shown, as a hostile muxer writes them: the cut `cut` +
    // "hostile" ("reorderedmhostile").
    bool misdate_every(const std::string& source, const char* cut) {
        Segments out;
        for (const auto& [info, name] : segments_.at(source + cut)) {
            std::string body = files_.at("/" + name);
            if (misdate_body(body, 0) == 0)
                return false;
            const std::string hostile = "hostile-" + name;
            files_["/" + hostile] = std::move(body);
            out.emplace_back(info, hostile);
        }
        segments_[source + cut + "hostile"] = std::move(out);
        return true;
    }

    // Puts the decode time of the `nth` picture PES of `body` that states
    // both times (every one for 0) an hour before its frame is shown: how
    // many were put so.
    static int misdate_body(std::string& body, int nth) {
        // The 33-bit timestamp of five PES header bytes, and back.
        const auto stamp_at = [&](std::size_t at) {
            const auto b = [&](std::size_t i) {
                return static_cast<std::uint64_t>(static_cast<std::uint8_t>(body[at + i]));
            };
            return ((b(0) >> 1) & 0x07) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 |
                   b(4) >> 1;
        };
        const auto put_stamp = [&](std::size_t at, std::uint64_t stamp, unsigned prefix) {
            body[at] = static_cast<char>(prefix << 4 | ((stamp >> 30) & 0x07) << 1 | 1);
            body[at + 1] = static_cast<char>((stamp >> 22) & 0xFF);
            body[at + 2] = static_cast<char>(((stamp >> 15) & 0x7F) << 1 | 1);
            body[at + 3] = static_cast<char>((stamp >> 7) & 0xFF);
            body[at + 4] = static_cast<char>((stamp & 0x7F) << 1 | 1);
        };
        // The `nth` picture PES that states both times (the third: a frame
        // past the first of the piece; the first: the piece's first frame),
        // decoded ahead of when it is shown.
        int met = 0;
        for (std::size_t at = 0; at + 188 <= body.size(); at += 188) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(body[i]); };
            if (byte(at) != 0x47 || (byte(at + 1) & 0x40) == 0)
                continue;
            std::size_t pes = at + 4;
            if ((byte(at + 3) & 0x20) != 0)
                pes += 1 + byte(at + 4);
            if (pes + 19 > at + 188 || byte(pes) != 0 || byte(pes + 1) != 0 || byte(pes + 2) != 1 ||
                (byte(pes + 3) & 0xF0) != 0xE0 || (byte(pes + 7) >> 6) != 3)
                continue;
            if (++met < nth)
                continue;
            const std::uint64_t shown = stamp_at(pes + 9);
            constexpr std::uint64_t kHour = 3600ULL * 90000;
            constexpr std::uint64_t kWrap = 1ULL << 33;
            put_stamp(pes + 14, (shown + kWrap - kHour) % kWrap, 1);
            if (nth != 0)
                return met;
        }
        return nth == 0 ? met : 0;
    }

    // The MPEG-TS sound pieces `ts` as packed audio (FFmpeg's raw `muxer`,
    // served as `extension`), each behind the tag of its first frame's
    // timestamp, as a packager writes them: into `out`, their bodies into
    // files_ (a piece at a time, from one thread each).
    bool pack(const Segments& ts, const std::string& muxer, const std::string& extension,
              Segments& out) {
        for (const auto& [info, name] : ts) {
            const auto from = dir_.path() / name;
            const std::string packed = name.substr(0, name.size() - 3) + "." + extension;
            const std::string stamp = run_shell(
                "ffprobe -v error -select_streams a:0 -show_entries packet=pts -read_intervals "
                "%+#1 -of csv=p=0 " +
                quote(from));
            if (stamp.empty() ||
                !stream_testing::run_ffmpeg(
                    {"-i", quote(from), "-c copy -f " + muxer, quote(dir_.path() / packed)}))
                return false;
            const std::string body =
                id3_tag(timestamp_frame(std::strtoull(stamp.c_str(), nullptr, 10))) +
                read_file(dir_.path() / packed);
            {
                const std::scoped_lock lock(files_lock_);
                files_["/" + packed] = body;
            }
            out.emplace_back(info, packed);
        }
        return true;
    }

    bool make(const Source& source) const {
        const auto& d = dir_.path();
        const std::string seconds = std::to_string(source.seconds);
        const std::string picture =
            "-f lavfi -i \"testsrc=size=160x120:rate=25:duration=" + seconds +
            ",drawbox=x=0:y=0:w=160:h=24:color=white:t=fill:enable='lt(mod(t,1),0.5)'\"";
        const std::string sound =
            "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.5),0.5*sin(2*PI*1000*t),0)':s=" +
            std::to_string(source.rate) + ":d=" + seconds + "\"";
        const std::string video = std::string("-c:v libx264 -preset ultrafast -g 25 ") +
                                  (source.reordered ? "-bf 2 " : "") + "-pix_fmt yuv420p";
        const std::string audio = "-c:a aac -b:a 64k -ac 2";
        const auto hls = [&](const std::string& cut) {
            return "-output_ts_offset " + std::to_string(source.offset) + " -f hls -hls_time " +
                   std::to_string(source.piece) + " -hls_playlist_type vod -hls_segment_filename " +
                   quote(d / (source.name + cut + "%03d.ts")) + " " +
                   quote(d / (source.name + cut + ".m3u8"));
        };
        // fMP4 pieces ("mf", "vf", "af") behind an init segment each
        // ("progmf-init.mp4"), their clock from 0 whatever the offset.
        const auto fmp4 = [&](const std::string& cut) {
            const std::string base = source.name + cut;
            return "-f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 "
                   "-hls_fmp4_init_filename " +
                   base + "-init.mp4 -hls_segment_filename " + quote(d / (base + "%03d.m4s")) +
                   " " + quote(d / (base + ".m3u8"));
        };
        std::vector<std::string> outputs = {
            picture, sound,    "-map 0:v -map 1:a", video, audio,   hls("m"), "-map 0:v",
            video,   hls("v"), "-map 1:a",          audio, hls("a")};
        if (packed_in_every_codec(source)) {
            for (const auto& packed : kPackedCodecs)
                outputs.insert(outputs.end(),
                               {"-map 1:a -c:a " + std::string(packed.codec) + " -b:a 128k -ac 2",
                                hls(packed.codec)});
        }
        return stream_testing::run_ffmpeg(outputs) &&
               (!fragmented(source) ||
                stream_testing::run_ffmpeg({picture, sound, "-map 0:v -map 1:a", video, audio,
                                            fmp4("mf"), "-map 0:v", video, fmp4("vf"), "-map 1:a",
                                            audio, fmp4("af")}));
    }

    // The sources also cut into fMP4 pieces: the programme and one advert
    // of its shape, which the programme's init segment describes too.
    static bool fragmented(const Source& source) {
        return source.name == "prog" || source.name == "ad48j4";
    }

    std::mutex files_lock_;
};

struct Case {
    std::string name;
    std::vector<Segments> picture;  // the runs of the picture's playlist
    std::vector<Segments> sound;    // of a sound rendition of its own; none: in the picture's
    core::OutputFormat output;
    double seconds;  // the runs' length, end to end
    // fMP4: the init segments the picture's and the sound's pieces follow.
    std::string picture_init = {};
    std::string sound_init = {};
    // Every second's beep heard where its second starts: no sound lost.
    bool every_beep = false;
    // The longest the picture may hold a frame: longer where a run has
    // sound alone.
    double longest_hold = 0.1;
    // How far the last beep and band may stand from where the runs' length
    // puts them: further after a run of sound alone, which lasts as its own
    // timestamps say, its encoder's priming and padding with it.
    double slack = 0.045;
    // Sound alone before the first frame (black the while) and after the
    // last (that frame held), seconds.
    double alone_before = 0;
    double alone_after = 0;
};

bool has_picture(core::OutputFormat output) {
    return output != core::OutputFormat::m4a && output != core::OutputFormat::mp3 &&
           output != core::OutputFormat::wav;
}

// The saved file of `c` lasts as long as its runs, its picture has no
// hole, and its last beep and last band come together, each where the
// stream's last second begins.
void check_saved(const Case& c, const core::Task& task) {
    SCOPED_TRACE(c.name + " as " + std::string(core::json_name(c.output)));
    ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
    const std::filesystem::path saved = task.output_path;
    const auto samples = samples_of(saved, SoundRead::placed);
    const double sound_seconds = static_cast<double>(samples.size()) / 48000.0;
    const auto beeps = beep_onsets(samples);
    ASSERT_FALSE(beeps.empty());
    EXPECT_NEAR(beeps.back(), c.seconds - 1, c.slack);
    EXPECT_NEAR(sound_seconds, c.seconds, 0.1);
    if (c.every_beep) {
        // The first second's beep starts the sound, which an onset may not
        // mark: those of the later seconds.
        std::vector<double> later;
        std::ranges::copy_if(beeps, std::back_inserter(later), [](double at) { return at > 0.5; });
        const auto seconds = static_cast<std::size_t>(std::lround(c.seconds));
        ASSERT_EQ(later.size(), seconds - 1) << ::testing::PrintToString(beeps);
        // Each a second after the one before, from the second second's
        // (Matroska keeps the encoder's priming ahead of all of them).
        EXPECT_NEAR(later[0], 1, 0.045);
        for (std::size_t i = 0; i < later.size(); ++i)
            EXPECT_NEAR(later[i] - later[0], static_cast<double>(i), c.slack - 0.02)
                << "the beep of second " << i + 1 << " in " << ::testing::PrintToString(beeps);
    }
    if (!has_picture(c.output))
        return;
    EXPECT_NEAR(length_of(saved), c.seconds, 0.1);
    const auto times = picture_times(saved);
    ASSERT_FALSE(times.empty()) << "no picture";
    EXPECT_LE(longest_hole(times), c.longest_hold);
    EXPECT_NEAR(times.front(), c.alone_before, c.slack);
    const auto bands = band_onsets(saved);
    ASSERT_FALSE(bands.empty());
    const double last_band = c.seconds - c.alone_after - 1;
    EXPECT_NEAR(bands.back(), last_band, c.slack);
    const double beep = *std::ranges::min_element(
        beeps, {}, [&](double at) { return std::abs(at - bands.back()); });
    EXPECT_NEAR(beep, bands.back(), 0.045) << "the last band beside its beep";
}

class StreamClockTest : public stream_testing::RealStreamsTest<Media> {
  protected:
    // The programme's first 4 s, `advert`, and the programme again from
    // the piece its jump resumes it at (13.4 s; 17.4 s after "j9"), one cut.
    std::vector<Segments> midroll(const std::string& advert, const char* cut) const {
        const std::size_t resume = advert.ends_with("j9") ? 8 : 6;
        return {media_->pieces("prog", cut, 0, 2), media_->pieces(advert, cut),
                media_->pieces("prog", cut, resume, resume + 2)};
    }

    // Five breaks of `advert` in the first 60 s of the programme, one cut.
    std::vector<Segments> breaks(const std::string& advert, const char* cut) const {
        std::vector<Segments> runs;
        for (std::size_t b = 0; b < 5; ++b) {
            runs.push_back(media_->pieces("prog", cut, b * 3, b * 3 + 3));
            runs.push_back(media_->pieces(advert, cut));
        }
        runs.push_back(media_->pieces("prog", cut, 15, 20));
        return runs;
    }

    // 120 runs of a second, 48 and 44.1 kHz in turn, one cut.
    std::vector<Segments> alternating(const char* cut) const {
        std::vector<Segments> runs;
        for (std::size_t r = 0; r < 120; ++r)
            runs.push_back(media_->pieces(r % 2 == 0 ? "sec48" : "sec44", cut, r, r + 1));
        return runs;
    }

    // The first 4 s of `first`, then 4 s more of it and 4 s of `second`
    // (from its 8th second) with no tag between them, one cut.
    std::vector<Segments> splice(const std::string& first, const std::string& second,
                                 const char* cut) const {
        auto tail = media_->pieces(first, cut, 2, 4);
        const auto late = media_->pieces(second, cut, 4, 6);
        tail.insert(tail.end(), late.begin(), late.end());
        return {media_->pieces(first, cut, 0, 2), tail};
    }

    // The pieces of splice(), as the runs their timestamps make.
    std::vector<Segments> splice_runs(const std::string& first, const std::string& second,
                                      const char* cut) const {
        return {media_->pieces(first, cut, 0, 2), media_->pieces(first, cut, 2, 4),
                media_->pieces(second, cut, 4, 6)};
    }

    // How long sound alone of `runs` lasts: each run as its own timestamps
    // say, end to end.
    double sound_seconds(const std::vector<Segments>& runs, const std::string& init = "") const {
        double seconds = 0;
        for (const auto& run : runs)
            seconds += media_->sound_span(run, init);
        return seconds;
    }

    // Time for a download of a stream whose picture may be encoded anew
    // (WebM), three at once on a busy machine.
    static constexpr std::chrono::seconds kBudget{240};

    // Serves `picture` (and `sound`, when it has runs, as its sound
    // rendition), each behind its init segment where it names one, and
    // saves its only row as `output`: the task as it ended.
    core::Task download(const std::string& name, const std::vector<Segments>& picture,
                        const std::vector<Segments>& sound, core::OutputFormat output,
                        const std::string& picture_init = "", const std::string& sound_init = "") {
        server_.put("/" + name + "-v.m3u8", behind(playlist_of(picture), picture_init));
        if (sound.empty())
            return download_first_row("/" + name + "-v.m3u8", output, kBudget);
        server_.put("/" + name + "-a.m3u8", behind(playlist_of(sound), sound_init));
        server_.put("/" + name + "-master.m3u8",
                    stream_testing::master_with_sound(name + "-v.m3u8", name + "-a.m3u8"));
        return download_first_row("/" + name + "-master.m3u8", output, kBudget);
    }

    // Saves every case, three at once, and checks each saved file.
    void save_all(const std::vector<Case>& cases) {
        stream_testing::three_at_once(cases.size(), [&](std::size_t i) {
            const Case& c = cases[i];
            check_saved(
                c, download(c.name, c.picture, c.sound, c.output, c.picture_init, c.sound_init));
        });
    }

    // A media playlist's `text` with its pieces behind the init segment
    // `init` (none: as it is).
    static std::string behind(std::string text, const std::string& init) {
        if (init.empty())
            return text;
        const std::string version = "#EXT-X-VERSION:3\n";
        const auto at = text.find(version);
        return text.replace(at, version.size(),
                            "#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"" + init + "\"\n");
    }
};

// The programme leaves off after 4 s for a 4-s advert and resumes at its
// 13.4-s or 17.4-s piece, which the advert's timestamps put 2, 4 or 9 s ahead of its
// end, or 4 s behind: the runs are laid end to end, 12 s, whatever the
// jump, the advert's rate, or where the sound comes from.
TEST_F(StreamClockTest, RunsAreLaidEndToEndWhateverTheJump) {
    using core::OutputFormat;
    // Each advert saved with the sound in the picture's pieces (as every
    // output the page offers) and apart, in a rendition of its own (as the
    // outputs with a picture: saved as sound alone, such a stream is
    // fetched without its picture).
    struct Row {
        const char* advert;
        OutputFormat together;
        OutputFormat apart;
    };
    const Row rows[] = {
        {"ad48j2", OutputFormat::mp4, OutputFormat::mp4},
        {"ad22j2", OutputFormat::mkv, OutputFormat::mkv},
        {"ad48j4", OutputFormat::webm, OutputFormat::mov},
        {"ad22j4", OutputFormat::mov, OutputFormat::webm},
        {"ad48j9", OutputFormat::m4a, OutputFormat::mp4},
        {"ad22j9", OutputFormat::mp3, OutputFormat::mkv},
        {"ad48jm4", OutputFormat::wav, OutputFormat::mov},
        {"ad22jm4", OutputFormat::mp4, OutputFormat::webm},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        const std::string advert = row.advert;
        cases.push_back({advert, midroll(advert, "m"), {}, row.together, 12});
        cases.push_back(
            {advert + "-apart", midroll(advert, "v"), midroll(advert, "a"), row.apart, 12});
    }
    save_all(cases);
}

// A stream of sound alone (a sound-only playlist, or the sound rendition of
// a stream saved as sound): each run lasts as its own timestamps say, laid
// end to end, whatever the jump between them.
TEST_F(StreamClockTest, SoundAloneIsLaidByItsTimestamps) {
    using core::OutputFormat;
    // Alone, or as the rendition of a stream whose picture is left. The
    // sound of one shape is copied where its container holds it (m4a), so
    // most rows take that road.
    struct Row {
        const char* advert;
        bool apart;
        OutputFormat output;
    };
    const Row rows[] = {
        {"ad48j2", false, OutputFormat::m4a}, {"ad22j2", true, OutputFormat::mp3},
        {"ad48j4", true, OutputFormat::m4a},  {"ad22j4", false, OutputFormat::m4a},
        {"ad48j9", false, OutputFormat::wav}, {"ad22j9", true, OutputFormat::wav},
        {"ad48jm4", true, OutputFormat::m4a}, {"ad22jm4", false, OutputFormat::mp3},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        const std::string advert = row.advert;
        cases.push_back({advert + (row.apart ? "-sound-apart" : "-sound"),
                         midroll(advert, row.apart ? "v" : "a"),
                         row.apart ? midroll(advert, "a") : std::vector<Segments>{}, row.output,
                         sound_seconds(midroll(advert, "a"))});
    }
    // Packed audio alone, its frames as they are.
    for (const auto& [advert, output] :
         {std::pair{"ad48j4", OutputFormat::m4a}, std::pair{"ad22jm4", OutputFormat::mp3}}) {
        cases.push_back({std::string(advert) + "-packed-alone",
                         midroll(advert, "p"),
                         {},
                         output,
                         sound_seconds(midroll(advert, "a"))});
    }
    save_all(cases);
}

// A sound rendition of packed audio (ADTS behind each piece's timestamp
// tag) is placed beside the picture by its timestamps, run for run:
// whatever the jump or the advert's rate, the runs are laid end to end.
TEST_F(StreamClockTest, PackedSoundIsPlacedByItsTimestamps) {
    using core::OutputFormat;
    const std::pair<const char*, OutputFormat> rows[] = {
        {"ad48j2", OutputFormat::mp4},  {"ad22j2", OutputFormat::mkv},
        {"ad48j4", OutputFormat::mov},  {"ad22j4", OutputFormat::webm},
        {"ad48j9", OutputFormat::mp4},  {"ad22j9", OutputFormat::mkv},
        {"ad48jm4", OutputFormat::mov}, {"ad22jm4", OutputFormat::webm},
    };
    std::vector<Case> cases;
    for (const auto& [name, output] : rows) {
        const std::string advert = name;
        cases.push_back(
            {advert + "-packed", midroll(advert, "v"), midroll(advert, "p"), output, 12});
    }
    save_all(cases);
}

// A rendition of packed AC-3 or E-AC-3 beside an MPEG-TS picture that
// starts 1.4 s on (FFmpeg's start), each piece behind its timestamp tag:
// in one run its sound starts where its first stamp puts it beside the
// picture, with it or, where the rendition begins a piece later, 2 s into
// it (packed AAC alike); stitched (a 4-s advert at 44.1 kHz, the programme
// resuming 4 s ahead) its runs are laid end to end by their stamps. In
// step and as long as the picture, in every video output.
TEST_F(StreamClockTest, PackedAc3AndEac3ArePlacedByTheirStamps) {
    using enum core::OutputFormat;
    enum class Shape { one_run, later, stitched };
    struct Row {
        std::string codec;
        Shape shape;
        std::vector<core::OutputFormat> outputs;
    };
    const Row rows[] = {
        {"ac3", Shape::one_run, {mp4, mov, original}},
        {"ac3", Shape::later, {mkv}},
        {"ac3", Shape::stitched, {mkv, webm}},
        {"eac3", Shape::one_run, {mkv, webm, original}},
        {"eac3", Shape::stitched, {mp4, mov}},
        {"aac", Shape::later, {mp4}},
    };
    std::vector<Case> cases;
    for (const auto& row : rows) {
        // ADTS is the "p" cut, the others are named after their codec.
        const std::string packed = row.codec == "aac" ? "p" : "p" + row.codec;
        for (const auto output : row.outputs) {
            const char* shape = row.shape == Shape::one_run ? "-"
                                : row.shape == Shape::later ? "-later-"
                                                            : "-stitched-";
            const std::string name = row.codec + shape + std::string(core::json_name(output));
            if (row.shape == Shape::stitched) {
                cases.push_back(
                    {name, midroll("ad44j4", "v"), midroll("ad44j4", packed.c_str()), output, 12});
            } else {
                const std::size_t from = row.shape == Shape::later ? 1 : 0;
                cases.push_back({name,
                                 {media_->pieces("prog", "v", 0, 4)},
                                 {media_->pieces("prog", packed.c_str(), from, 4)},
                                 output,
                                 8});
            }
        }
    }
    save_all(cases);
}

// fMP4 pieces behind one init segment whose clock jumps back where an
// advert starts from 0 and ahead where the programme resumes: the runs are
// laid end to end, with the sound in the pieces or in a rendition of its
// own.
TEST_F(StreamClockTest, FragmentedRunsAreLaidEndToEnd) {
    using core::OutputFormat;
    const auto runs = [&](const char* cut, std::size_t resume) {
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("ad48j4", cut),
                                     media_->pieces("prog", cut, resume, resume + 2)};
    };
    std::vector<Case> cases;
    std::size_t o = 0;
    for (const std::size_t resume : {3, 6}) {
        for (const OutputFormat output : {OutputFormat::mp4, OutputFormat::mkv}) {
            cases.push_back({"fmp4-" + std::to_string(resume) + "-" + std::to_string(o++),
                             runs("mf", resume),
                             {},
                             output,
                             12,
                             "progmf-init.mp4"});
        }
        cases.push_back({"fmp4-apart-" + std::to_string(resume), runs("vf", resume),
                         runs("af", resume), resume == 3 ? OutputFormat::webm : OutputFormat::mov,
                         12, "progvf-init.mp4", "progaf-init.mp4"});
        cases.push_back({"fmp4-sound-" + std::to_string(resume),
                         runs("af", resume),
                         {},
                         resume == 3 ? OutputFormat::m4a : OutputFormat::mp3,
                         sound_seconds(runs("af", resume), "progaf-init.mp4"),
                         "progaf-init.mp4"});
    }
    save_all(cases);
}

// A run starts where a piece's timestamps do not go on from the piece
// before, tagged or not, and lasts as long as its frames: a tagged 12-s
// stream (nothing jumps at its tag) whose programme jumps 20 min ahead or
// back between two untagged pieces is saved 12 s long, in step, its sound
// in the pieces, in a rendition of its own or packed; so is one without a
// tag, and one whose picture names a decode time an hour before a frame is
// shown, in its first run or a later one.
TEST_F(StreamClockTest, UntaggedJumpsStartRunsAndFramesSetTheirLength) {
    using core::OutputFormat;
    // The programme's first 12 s, its last 4 s from `second`, a tag after
    // 4 s, one cut.
    const auto spliced = [&](const std::string& first, const std::string& second, const char* cut) {
        return splice(first, second, cut);
    };
    // The runs `runs` as one, untagged.
    const auto untagged = [](const std::vector<Segments>& runs) {
        Segments all;
        for (const auto& run : runs)
            all.insert(all.end(), run.begin(), run.end());
        return std::vector<Segments>{all};
    };
    // The same pieces, as the runs their timestamps make.
    const auto as_runs = [&](const std::string& first, const std::string& second, const char* cut) {
        return splice_runs(first, second, cut);
    };
    // The programme with B-frames, a tag after 6 s, a frame of piece `k`
    // misdated.
    const auto misdated = [&](std::size_t k) {
        return std::vector<Segments>{media_->misdated("reordered", "m", k, 0, 3),
                                     media_->misdated("reordered", "m", k, 3, 6)};
    };
    save_all({
        {"ahead-mp4", spliced("prog", "late", "m"), {}, OutputFormat::mp4, 12},
        {"back-mkv", spliced("late", "prog", "m"), {}, OutputFormat::mkv, 12},
        {"ahead-apart-mov", spliced("prog", "late", "v"), spliced("prog", "late", "a"),
         OutputFormat::mov, 12},
        {"back-sound-m4a",
         spliced("late", "prog", "a"),
         {},
         OutputFormat::m4a,
         sound_seconds(as_runs("late", "prog", "a"))},
        // Packed audio's runs by its timestamp tags and frames.
        {"ahead-packed-mkv", spliced("prog", "late", "v"), spliced("prog", "late", "p"),
         OutputFormat::mkv, 12},
        // No tag at all.
        {"ahead-untagged-mp4", untagged(spliced("prog", "late", "m")), {}, OutputFormat::mp4, 12},
        {"misdated-first-run-mp4", misdated(1), {}, OutputFormat::mp4, 12},
        {"misdated-second-run-mkv", misdated(4), {}, OutputFormat::mkv, 12},
    });
}

// Sound alone whose timestamps jump 20 min between its runs asks room for
// the sound its runs make, never for the span the jump leaves: saved onto
// a 64-MB memory stick, which 20 min of raw sound would not fit, it ends
// as long as its runs.
TEST_F(StreamClockTest, SoundAloneAsksRoomForItsRunsAlone) {
    using core::OutputFormat;
    testing::FatMount fat;
    SKIP_WITHOUT_FAT(fat);
    download_dir_ = fat.path() / "downloads";
    const auto spliced = [&](const std::string& first, const std::string& second) {
        return splice(first, second, "a");
    };
    const auto lasts = [&](const std::string& first, const std::string& second) {
        return sound_seconds(splice_runs(first, second, "a"));
    };
    save_all({
        {"room-ahead-m4a", spliced("prog", "late"), {}, OutputFormat::m4a, lasts("prog", "late")},
        {"room-back-mp3", spliced("late", "prog"), {}, OutputFormat::mp3, lasts("late", "prog")},
    });
}

// Runs laid end to end onto a memory stick: a FAT32 drive mounted through
// FUSE as a desktop mounts one, which reads back nothing of a file while a
// descriptor still writes it. A 4-s advert at 22.05 kHz between runs of the
// programme 4 s apart, its sound in the pieces or in a rendition of its
// own, and fMP4 runs behind their init segments, saved as MP4 and as
// Matroska: each completes, and read back out of the image after it is
// unmounted it lasts as long as its runs, its picture without a hole, its
// sound in step.
TEST_F(StreamClockTest, LaidRunsReadBackWholeFromAFatImage) {
    using core::OutputFormat;
    testing::FatMount fat(32);
    SKIP_WITHOUT_FAT(fat);
    download_dir_ = fat.path() / "downloads";
    const auto fragmented = [&](const char* cut) {
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("ad48j4", cut),
                                     media_->pieces("prog", cut, 6, 8)};
    };
    const std::vector<Case> cases = {
        {"fat-ts-mp4", midroll("ad22j4", "m"), {}, OutputFormat::mp4, 12},
        {"fat-ts-mkv", midroll("ad22j4", "m"), {}, OutputFormat::mkv, 12},
        {"fat-apart-mp4", midroll("ad22j4", "v"), midroll("ad22j4", "a"), OutputFormat::mp4, 12},
        {"fat-apart-mkv", midroll("ad22j4", "v"), midroll("ad22j4", "a"), OutputFormat::mkv, 12},
        {"fat-fmp4-mp4", fragmented("mf"), {}, OutputFormat::mp4, 12, "progmf-init.mp4"},
        {"fat-fmp4-apart-mkv", fragmented("vf"), fragmented("af"), OutputFormat::mkv, 12,
         "progvf-init.mp4", "progaf-init.mp4"},
    };
    std::vector<core::Task> ended(cases.size());
    stream_testing::three_at_once(cases.size(), [&](std::size_t i) {
        const Case& c = cases[i];
        ended[i] = download(c.name, c.picture, c.sound, c.output, c.picture_init, c.sound_init);
    });
    EXPECT_TRUE(fat.unmount()) << "a file of the downloads left open";
    const auto read_back = dir_ / "read-back";
    std::filesystem::create_directories(read_back);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        core::Task task = ended[i];
        if (task.status == core::TaskStatus::completed) {
            const std::filesystem::path placed = task.output_path;
            const auto copy = read_back / placed.filename();
            write_file(copy, fat.read_back(placed));
            task.output_path = copy.string();
        }
        check_saved(cases[i], task);
    }
}

// fMP4 runs saved into a download folder whose path holds a "|", which
// FFmpeg's concat protocol would take for a seam in the file's name: the
// tools read the track by the descriptor the run holds it at, so the runs
// are laid end to end there as anywhere.
TEST_F(StreamClockTest, FragmentedRunsAreLaidInAFolderWithABarInItsPath) {
    using core::OutputFormat;
    download_dir_ = dir_ / "one|two" / "downloads";
    const auto runs = [&](const char* cut) {
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("ad48j4", cut),
                                     media_->pieces("prog", cut, 3, 5)};
    };
    save_all({
        {"bar-fmp4", runs("mf"), {}, OutputFormat::mp4, 12, "progmf-init.mp4"},
        {"bar-fmp4-apart", runs("vf"), runs("af"), OutputFormat::mkv, 12, "progvf-init.mp4",
         "progaf-init.mp4"},
    });
}

// A sound rendition is placed beside the picture by its own timestamps,
// whatever the count or the place of the tags in either playlist: tagged at
// other pieces than the picture on one clock, untagged beside a tagged
// picture or tagged beside an untagged one, with a tag more around an
// advert, and with rates that change untagged every 2 s (the picture one
// run), in MPEG-TS or packed. Every second's sound is heard where its
// second is shown.
TEST_F(StreamClockTest, RenditionRunsAreMatchedByTime) {
    using core::OutputFormat;
    const auto runs = [&](const char* cut, std::initializer_list<std::size_t> tags,
                          std::size_t end = 10) {
        std::vector<Segments> out;
        std::size_t from = 0;
        for (const std::size_t tag : tags) {
            out.push_back(media_->pieces("prog", cut, from, tag));
            from = tag;
        }
        out.push_back(media_->pieces("prog", cut, from, end));
        return out;
    };
    // 10 runs of 2 s at 48 and 44.1 kHz in turn, untagged: one run of the
    // playlist.
    const auto rates = [&](const char* cut) {
        Segments run;
        for (std::size_t r = 0; r < 10; ++r) {
            const auto two = media_->pieces(r % 2 == 0 ? "sec48" : "sec44", cut, 2 * r, 2 * r + 2);
            run.insert(run.end(), two.begin(), two.end());
        }
        return std::vector<Segments>{run};
    };
    auto advert = midroll("ad48j4", "a");
    const auto first = advert.front();
    advert.front() = {first.front()};
    advert.insert(advert.begin() + 1, Segments{first.back()});
    std::vector<Case> cases = {
        {"tags-6-3", runs("v", {6}), runs("a", {3}), OutputFormat::mp4, 20},
        {"tags-3-6", runs("v", {3}), runs("a", {6}), OutputFormat::mkv, 20},
        {"tags-6-3-packed", runs("v", {6}), runs("p", {3}), OutputFormat::mov, 20},
        {"picture-untagged", runs("v", {}), runs("a", {3, 7}), OutputFormat::mp4, 20},
        {"sound-untagged", runs("v", {2, 6}), runs("a", {}), OutputFormat::mkv, 20},
        {"advert-tag-more", midroll("ad48j4", "v"), advert, OutputFormat::mp4, 12},
        {"rates-untagged", rates("v"), rates("a"), OutputFormat::mp4, 20},
        {"rates-untagged-packed", rates("v"), rates("p"), OutputFormat::mp4, 20},
    };
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

// A run of sound alone (an advert without a picture between runs with one)
// keeps all its sound: the picture holds its last frame while it plays, and
// what follows is in step. So does one whose sound the tools, reading the
// file on from the programme, take for a frame of its picture (the advert
// at 44.1 kHz carries its sound where the programme's picture was, and a
// start code amid it): as sound alone, or with the picture.
TEST_F(StreamClockTest, ARunWithoutPictureKeepsItsSound) {
    using core::OutputFormat;
    const auto advert = media_->pieces("ad48j4", "a");
    const std::vector<Segments> runs = {media_->pieces("prog", "m", 0, 2), advert,
                                        media_->pieces("prog", "m", 6, 8)};
    const std::vector<Segments> framed = {media_->pieces("prog", "m", 0, 2),
                                          media_->pieces("ad44j4", "a"),
                                          media_->pieces("prog", "m", 6, 8)};
    std::vector<Case> cases;
    for (const OutputFormat output :
         {OutputFormat::m4a, OutputFormat::mp3, OutputFormat::mov, OutputFormat::wav}) {
        cases.push_back(
            {"sound-framed-run-" + std::string(core::json_name(output)), framed, {}, output, 12});
        cases.back().longest_hold = 4.1;
    }
    for (const OutputFormat output : {OutputFormat::mp4, OutputFormat::mkv}) {
        const std::string as(core::json_name(output));
        cases.push_back({"sound-alone-run-" + as, runs, {}, output, 12});
        cases.back().longest_hold = 4.1;
        // The advert before the programme: black until its first frame.
        cases.push_back({"sound-alone-first-" + as,
                         {advert, media_->pieces("prog", "m", 0, 4)},
                         {},
                         output,
                         12});
        cases.back().alone_before = 4;
        // And after it: its last frame held.
        cases.push_back({"sound-alone-last-" + as,
                         {media_->pieces("prog", "m", 0, 4), advert},
                         {},
                         output,
                         12});
        cases.back().longest_hold = 4.1;
        cases.back().alone_after = 4;
    }
    for (Case& c : cases) {
        c.every_beep = true;
        c.slack = 0.075;
    }
    save_all(cases);
}

// A stream of runs that cannot be laid end to end is saved on one clock
// (refused where the file so saved disagrees with its runs), and its job's
// log names why; a stream of one run, or one laid, leaves nothing to say.
TEST_F(StreamClockTest, RunsNotLaidAreNamedInTheLog) {
    using core::OutputFormat;
    struct Row {
        std::string name;
        std::vector<Segments> picture;
        std::vector<Segments> sound;
        std::string said;  // in the log; empty: nothing
    };
    // An advert whose sound's clock lies where no picture run is.
    const std::vector<Row> rows = {
        {"log-elsewhere",
         {media_->pieces("prog", "v", 0, 2), media_->pieces("prog", "v", 2, 4)},
         {media_->pieces("prog", "a", 0, 2), media_->pieces("ad11", "a")},
         "(sound-run-outside-picture)"},
        {"log-one-run", {media_->pieces("prog", "m", 0, 2)}, {}, ""},
        {"log-laid", midroll("ad48j4", "m"), {}, ""},
    };
    stream_testing::three_at_once(rows.size(), [&](std::size_t i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto task = download(row.name, row.picture, row.sound, OutputFormat::mkv);
        const bool refused =
            task.status == core::TaskStatus::failed &&
            task.error.value_or("").starts_with("Собранный файл не совпадает с потоком: ");
        ASSERT_TRUE(task.status == core::TaskStatus::completed || (refused && !row.said.empty()))
            << task.error.value_or("");
        const std::string log = log_of(task);
        if (row.said.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("прогоны потока не уложены встык " + row.said), std::string::npos)
                << log;
        }
    });
    // Without ffprobe nothing tells where the runs lie.
    use_tools(std::make_shared<testing::FfmpegAlone>());
    const auto task = download("log-no-probe", midroll("ad48j4", "m"), {}, OutputFormat::mkv);
    ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
    EXPECT_NE(log_of(task).find("(tools-missing)"), std::string::npos) << log_of(task);
}

// A saved stream of runs is as long as its runs and shows each run's
// frames where it lays them, or it is never "completed": a tagged stream
// whose last run is one piece holding 2 s of the programme and then 2 s
// from far ahead or behind (a jump inside a piece, which no tag and no
// piece boundary marks), or whose run after its tag names a decode time an
// hour before its first frame is shown, or whose run of sound alone rides
// the picture's PID, either ends 12 s long and in step,
// or fails saying in Russian what of the saved file disagrees with its
// runs; failed so, it keeps its pieces, and a retry lays them again without
// fetching any.
TEST_F(StreamClockTest, ASavedFileThatDisagreesWithItsRunsNeverCompletes) {
    using core::OutputFormat;
    // The programme's first 4 s, a 4-s advert, and the one piece of
    // programme piece `before` then piece `after`, each cut `cut`: served
    // as "{name}-{cut}-jump.ts".
    const auto jumped = [&](const std::string& name, const char* cut, int before, int after) {
        const auto piece = [&](int k) {
            return media_
                ->pieces("prog", cut, static_cast<std::size_t>(k), static_cast<std::size_t>(k) + 1)
                .front()
                .second;
        };
        const std::string spliced = name + "-" + cut + "-jump.ts";
        server_.put("/" + spliced, media_->files().at("/" + piece(before)) +
                                       media_->files().at("/" + piece(after)));
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("ad48j4", cut),
                                     Segments{{"#EXTINF:4.000000,", spliced}}};
    };
    // The programme with B-frames, a tag after 6 s, the first frame of the
    // run after it decoded an hour before it is shown.
    const std::vector<Segments> misdated_first = {media_->pieces("reordered", "m", 0, 3),
                                                  media_->misdated("reordered", "m", 3, 3, 6, 1)};
    std::vector<Case> cases = {
        {"run-misdated-first-mkv", misdated_first, {}, OutputFormat::mkv, 12},
        {"piece-jumps-ahead-mp4", jumped("ahead", "m", 6, 12), {}, OutputFormat::mp4, 12},
        {"piece-jumps-back-mkv", jumped("back", "m", 12, 3), {}, OutputFormat::mkv, 12},
        {"piece-jumps-apart-mov", jumped("apart", "v", 6, 12), jumped("apart", "a", 6, 12),
         OutputFormat::mov, 12},
    };
    // A 4-s advert of sound alone at 44.1 kHz riding the PID the
    // programme's picture uses, which the tools may list as a frame of
    // picture: laid so, its sound would be lost, the file 4 s short of its
    // runs, sound alone as much as with the picture.
    const std::vector<Segments> framed = {media_->pieces("prog", "m", 0, 2),
                                          media_->pieces("ad44j4", "a"),
                                          media_->pieces("prog", "m", 6, 8)};
    for (const OutputFormat output : {OutputFormat::m4a, OutputFormat::mp3, OutputFormat::wav}) {
        cases.push_back(
            {"advert-framed-" + std::string(core::json_name(output)), framed, {}, output, 12});
        cases.back().every_beep = true;
        cases.back().longest_hold = 4.1;
        cases.back().slack = 0.075;
    }
    constexpr std::string_view kDisagrees = "Собранный файл не совпадает с потоком: ";
    std::vector<core::Task> failed(cases.size());
    stream_testing::three_at_once(cases.size(), [&](std::size_t i) {
        const Case& c = cases[i];
        const core::Task task = download(c.name, c.picture, c.sound, c.output);
        if (task.status == core::TaskStatus::completed) {
            check_saved(c, task);
            return;
        }
        SCOPED_TRACE(c.name);
        ASSERT_EQ(task.status, core::TaskStatus::failed);
        EXPECT_TRUE(task.error.value_or("").starts_with(kDisagrees)) << task.error.value_or("");
        EXPECT_FALSE(std::filesystem::exists(task.output_path)) << task.output_path;
        failed[i] = task;
    });
    // Retried, each failed one is laid again from the pieces it kept.
    for (const core::Task& task : failed) {
        if (task.id.empty())
            continue;
        SCOPED_TRACE(task.id + " again");
        server_.clear_log();
        ASSERT_TRUE(manager_->resume(task.id));
        core::Task again;
        ASSERT_TRUE(testing::wait_until_ended(*store_, task.id, again, kBudget));
        EXPECT_EQ(again.status, core::TaskStatus::failed);
        EXPECT_EQ(again.error, task.error);
        for (const std::string& path : server_.log())
            EXPECT_FALSE(path.ends_with(".ts")) << "fetched again: " << path;
    }
}

// What joining packed audio keeps of its pieces reads back as it was
// written, and nothing else reads as pieces.
TEST(PackedPieces, ReadAsWritten) {
    const std::vector<PackedPiece> pieces = {
        {1000, 126000}, {0, std::nullopt}, {18446744073709551615ULL, 8589934591ULL}};
    EXPECT_EQ(read_packed_pieces(packed_pieces_text(pieces)), pieces);
    EXPECT_EQ(read_packed_pieces(""), std::vector<PackedPiece>{});
    for (const char* text : {"1000 126000", "1000\n", "1000  5\n", "x 5\n", "1000 8589934592\n",
                             "1000 -5\n", "-1 -\n", "1000 5 6\n", " 1000 5\n"}) {
        EXPECT_EQ(read_packed_pieces(text), std::nullopt) << text;
    }
}

// Runs that each keep their encoder's priming and padding lose or gain a
// little at every splice: five breaks of a 4-s advert in a 60-s stream, at
// the programme's rate and at others, and 120 runs of a second alternating
// 48 and 44.1 kHz, still end in step and as long as their picture.
TEST_F(StreamClockTest, ManySplicesStayInStep) {
    using core::OutputFormat;
    save_all({
        {"alternating", alternating("m"), {}, OutputFormat::mp4, 120},
        {"breaks11", breaks("ad11", "m"), {}, OutputFormat::mkv, 60},
        {"breaks44", breaks("ad44", "m"), {}, OutputFormat::mp4, 60},
        {"breaks48", breaks("ad48j4", "m"), {}, OutputFormat::mov, 60},
        {"breaks11-sound", breaks("ad11", "m"), {}, OutputFormat::m4a, 60},
    });
}

// Sound alone of many runs lasts as long as its runs: 120 of a second
// alternating 48 and 44.1 kHz, and five breaks at the programme's rate,
// whose sound is copied where runs are not laid.
TEST_F(StreamClockTest, ManyRunsOfSoundAloneLastAsLongAsTheyDo) {
    using core::OutputFormat;
    save_all({
        {"alternating-alone",
         alternating("a"),
         {},
         OutputFormat::m4a,
         sound_seconds(alternating("a"))},
        {"breaks48-alone",
         breaks("ad48j4", "a"),
         {},
         OutputFormat::m4a,
         sound_seconds(breaks("ad48j4", "a"))},
    });
}

// Runs whose clock lies near MPEG-TS's wrap (every 24-hour channel's clock
// crosses it each 26.5 h) are each placed where FFmpeg reads their first
// frame, though FFmpeg reads times in the minute before the wrap as
// negative: an advert 8 s before it between runs of the programme, in the
// pieces or in a rendition of its own; the programme's first run there; a
// stream starting 8.5 s before it, the wrap inside a run, in the pieces and
// apart; and one starting 40.5 s before it with tags 6 and 20 s in.
TEST_F(StreamClockTest, RunsNearTheWrapArePlacedWhereTheToolsReadThem) {
    using core::OutputFormat;
    const auto advert = [&](const char* cut) {
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("adwrap", cut),
                                     media_->pieces("prog", cut, 2, 4)};
    };
    // From 8.5 s before the wrap, tagged 4 s in: the wrap 8.5 s in.
    const auto across = [&](const char* cut) {
        return std::vector<Segments>{media_->pieces("wrap40", cut, 16, 18),
                                     media_->pieces("wrap40", cut, 18, 22)};
    };
    std::vector<Case> cases = {
        {"wrap-advert-mp4", advert("m"), {}, OutputFormat::mp4, 12},
        {"wrap-advert-apart-mkv", advert("v"), advert("a"), OutputFormat::mkv, 12},
        {"wrap-first-run-mp4",
         {media_->pieces("wrap40", "m", 16, 18), media_->pieces("ad22j4", "m"),
          media_->pieces("wrap40", "m", 20, 22)},
         {},
         OutputFormat::mp4,
         12},
        {"wrap-inside-run-mkv", across("m"), {}, OutputFormat::mkv, 12},
        {"wrap-inside-run-apart-mp4", across("v"), across("a"), OutputFormat::mp4, 12},
        {"wrap-40-mp4",
         {media_->pieces("wrap40", "m", 0, 3), media_->pieces("wrap40", "m", 3, 10),
          media_->pieces("wrap40", "m", 10, 24)},
         {},
         OutputFormat::mp4,
         48},
    };
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

// A sound rendition whose advert's clock runs 1,000 s above the
// programme's is matched to the picture by time all the same, though
// ffprobe reads the programme after such a start as a wrap on: the advert
// in the middle of the picture with the rendition starting at it (silent
// before it), at 22.05 and 48 kHz, and a pre-roll in both playlists.
TEST_F(StreamClockTest, RenditionsAreMatchedOnClocksFarApart) {
    using core::OutputFormat;
    struct Row {
        Case c;
        double heard_from;  // the first beep, seconds; the picture shown from 0
    };
    const auto midroll_from_advert = [&](const std::string& advert, OutputFormat output) {
        return Case{"far-" + advert + "-" + std::string(core::json_name(output)),
                    midroll(advert, "v"),
                    {media_->pieces(advert, "a"), media_->pieces("prog", "a", 6, 8)},
                    output,
                    12};
    };
    std::vector<Row> rows = {
        {midroll_from_advert("ad22far", OutputFormat::mp4), 4},
        {midroll_from_advert("ad48far", OutputFormat::mkv), 4},
        // Kept as it came, the two tracks merged.
        {midroll_from_advert("ad22far", OutputFormat::original), 4},
        {{"far-preroll-mp4",
          {media_->pieces("ad22far", "v"), media_->pieces("prog", "v", 0, 4)},
          {media_->pieces("ad22far", "a"), media_->pieces("prog", "a", 0, 4)},
          OutputFormat::mp4,
          12},
         0},
    };
    rows.back().c.every_beep = true;
    stream_testing::three_at_once(rows.size(), [&](std::size_t i) {
        const Row& row = rows[i];
        const auto task = download(row.c.name, row.c.picture, row.c.sound, row.c.output);
        check_saved(row.c, task);
        if (row.heard_from == 0 || task.status != core::TaskStatus::completed)
            return;
        SCOPED_TRACE(row.c.name);
        // Silent before the first beep heard, then every second's beep
        // where its second is shown.
        const auto beeps = beep_onsets(samples_of(task.output_path, SoundRead::placed));
        const auto count = static_cast<std::size_t>(std::lround(row.c.seconds - row.heard_from));
        ASSERT_EQ(beeps.size(), count) << ::testing::PrintToString(beeps);
        for (std::size_t b = 0; b < beeps.size(); ++b)
            EXPECT_NEAR(beeps[b], row.heard_from + static_cast<double>(b), 0.045)
                << "the beep of second " << row.heard_from + static_cast<double>(b) + 1;
    });
}

// A piece stitched of two, as a splicer cuts a jump of the clock in
// mid-piece: piece `k` of `source`'s cut `cut`, then piece `later` of
// `second`'s, laid end to end and served by `server` under a name of its
// own; 4 s by its playlist.
Segments::value_type stitched(const Media& media, MediaServer& server, const std::string& source,
                              std::size_t k, const std::string& second, std::size_t later,
                              const char* cut) {
    const auto one = media.pieces(source, cut, k, k + 1).front().second;
    const auto two = media.pieces(second, cut, later, later + 1).front().second;
    const std::string name = one.substr(0, one.size() - 3) + "-then-" + two;
    server.put("/" + name, media.files().at("/" + one) + media.files().at("/" + two));
    return {"#EXTINF:4.000000,", name};
}

// A piece whose clock jumps inside it, untagged, starts a run where it
// jumps: 10 s ahead, a minute back, 20 min and 10 h ahead, in a tagged
// stream whose sound is in the pieces; and where the sound rendition's
// piece alone jumps inside (the picture's between two pieces); and 0.6 s
// back, less than the piece's first and last times tell. Each is as long
// as its runs, every second's beep in step.
TEST_F(StreamClockTest, AJumpInsideAPieceStartsARunThere) {
    using core::OutputFormat;
    // The programme's first 4 s, the 4-s advert, then a piece of 2 s of
    // the programme from its piece `k` and 2 s of `second` from piece
    // `later` on, and its next 2 s: 14 s, the jump inside the piece
    // untagged.
    const auto jump_inside = [&](std::size_t k, const std::string& second, std::size_t later,
                                 const char* cut) {
        Segments resumed = {stitched(*media_, server_, "prog", k, second, later, cut)};
        const auto next = media_->pieces(second, cut, later + 1, later + 2);
        resumed.insert(resumed.end(), next.begin(), next.end());
        return std::vector<Segments>{media_->pieces("prog", cut, 0, 2),
                                     media_->pieces("ad48j4", cut), resumed};
    };
    std::vector<Case> cases = {
        {"inside-ahead-mp4", jump_inside(6, "prog", 12, "m"), {}, OutputFormat::mp4, 14},
        {"inside-back-mkv", jump_inside(29, "prog", 0, "m"), {}, OutputFormat::mkv, 14},
        {"inside-20min-mov", jump_inside(6, "late", 2, "m"), {}, OutputFormat::mov, 14},
        {"inside-10h-mp4", jump_inside(6, "later", 2, "m"), {}, OutputFormat::mp4, 14},
    };
    // The picture's jump between its pieces.
    std::vector<Segments> picture = {media_->pieces("prog", "v", 0, 2),
                                     media_->pieces("ad48j4", "v"),
                                     media_->pieces("prog", "v", 6, 7)};
    const auto resumed = media_->pieces("prog", "v", 12, 14);
    picture.back().insert(picture.back().end(), resumed.begin(), resumed.end());
    cases.push_back(
        {"inside-sound-only-mkv", picture, jump_inside(6, "prog", 12, "a"), OutputFormat::mkv, 14});
    // The programme's first 4 s, the advert, then its pieces 6 and 7 laid
    // in one piece, the second moved 0.6 s back, and piece 8 moved as much:
    // the piece's first and last times lie as far apart as its playlist
    // says, and its sound comes several frames to a PES packet.
    const auto back_inside = [&](const char* cut) {
        const auto pieces = media_->pieces("prog", cut, 6, 9);
        const auto body = [&](std::size_t i) { return media_->files().at("/" + pieces[i].second); };
        const std::uint64_t back = kClockWrap - kTicksPerSecond * 6 / 10;
        const std::string stitched_name = std::string("back-inside-") + cut + ".ts";
        const std::string next_name = std::string("back-after-") + cut + ".ts";
        server_.put("/" + stitched_name, body(0) + restamp_ts(body(1), back));
        server_.put("/" + next_name, restamp_ts(body(2), back));
        return std::vector<Segments>{
            media_->pieces("prog", cut, 0, 2), media_->pieces("ad48j4", cut),
            Segments{{"#EXTINF:4.000000,", stitched_name}, {pieces[2].first, next_name}}};
    };
    cases.push_back(
        {"inside-back-under-a-second-mp4", back_inside("m"), {}, OutputFormat::mp4, 14});
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

// Sound alone whose piece jumps 20 min inside it, untagged, asks room for
// the sound its runs make: saved onto a 64-MB memory stick, it ends as
// long as its runs.
TEST_F(StreamClockTest, AJumpInsideAPieceOfSoundAloneAsksRoomForItsRuns) {
    using core::OutputFormat;
    testing::FatMount fat;
    SKIP_WITHOUT_FAT(fat);
    download_dir_ = fat.path() / "downloads";
    Segments run = media_->pieces("prog", "a", 0, 2);
    run.push_back(stitched(*media_, server_, "prog", 2, "late", 3, "a"));
    const auto next = media_->pieces("late", "a", 4, 5);
    run.insert(run.end(), next.begin(), next.end());
    const double lasts =
        sound_seconds({media_->pieces("prog", "a", 0, 3), media_->pieces("late", "a", 3, 5)});
    save_all({{"inside-room-m4a", {run}, {}, OutputFormat::m4a, lasts}});
}

// A run whose first picture frame states a decode time an hour before it
// is shown (B-frames, five bytes of one PES header) is read by its frames
// alone: its frames where they are shown, its sound heard. So also near
// MPEG-TS's wrap: such a run in the last minute before it, one across it,
// and one starting at it whose first decode time lies an hour before it;
// and so is a stream whose every decode time lies an hour before its
// frame is shown, as a muxer whose decode clock runs an hour behind
// writes them.
TEST_F(StreamClockTest, AFirstDecodeTimeNotBelievedIsNotTaken) {
    using core::OutputFormat;
    const std::vector<Segments> runs = {media_->misdated("reordered", "m", 3, 0, 3, 1),
                                        media_->misdated("reordered", "m", 3, 3, 6, 1)};
    // From 8 s before the wrap, tagged 6 s in: the wrap 8 s in.
    const std::vector<Segments> near_wrap = {media_->misdated("wrapreordered", "m", 0, 0, 3, 1),
                                             media_->misdated("wrapreordered", "m", 3, 3, 6, 1)};
    const std::vector<Segments> at_wrap = {media_->pieces("wrapreordered", "m", 0, 4),
                                           media_->misdated("wrapreordered", "m", 4, 4, 6, 1)};
    const std::vector<Segments> hostile = {media_->pieces("reordered", "mhostile", 0, 3),
                                           media_->pieces("reordered", "mhostile", 3, 6)};
    std::vector<Case> cases = {
        {"misdated-first-frame-mp4", runs, {}, OutputFormat::mp4, 12},
        {"misdated-first-frame-mkv", runs, {}, OutputFormat::mkv, 12},
        {"misdated-near-wrap-mp4", near_wrap, {}, OutputFormat::mp4, 12},
        {"misdated-near-wrap-mkv", near_wrap, {}, OutputFormat::mkv, 12},
        {"misdated-at-wrap-mp4", at_wrap, {}, OutputFormat::mp4, 12},
        {"every-decode-time-misdated-mp4", hostile, {}, OutputFormat::mp4, 12},
        {"every-decode-time-misdated-mkv", hostile, {}, OutputFormat::mkv, 12},
    };
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

// A rendition of packed AC-3 encoded piece by piece, each piece padded to
// whole frames and stamped with its first sample: each piece plays where
// its stamp puts it beside the MPEG-TS picture, the overlap cut, in one
// run or tagged; every second's beep in step after 20 s.
TEST_F(StreamClockTest, PackedPiecesEncodedApartArePlacedByTheirStamps) {
    using core::OutputFormat;
    const auto pieces = [&](const char* cut, std::size_t from, std::size_t to) {
        return media_->pieces("prog", cut, from, to);
    };
    std::vector<Case> cases = {
        {"apart-one-run-mp4",
         {pieces("v", 0, 10)},
         {pieces("pieceac3", 0, 10)},
         OutputFormat::mp4,
         20},
        {"apart-tagged-mkv",
         {pieces("v", 0, 4), pieces("v", 4, 10)},
         {pieces("pieceac3", 0, 4), pieces("pieceac3", 4, 10)},
         OutputFormat::mkv,
         20},
    };
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

// Packed piece `name` as `media` serves it: the bytes of its leading
// tags, its timestamp, and its frames, in order.
struct PackedBody {
    std::string tags;
    std::uint64_t stamp = 0;
    std::vector<std::string> frames;
};

PackedBody packed_body(const Media& media, const std::string& name) {
    const std::string& body = media.files().at("/" + name);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    PackedBody out;
    const std::size_t tags = media::leading_id3v2_tags(bytes).value_or(0);
    out.tags = body.substr(0, tags);
    out.stamp = media::packed_audio_timestamp(bytes.first(tags)).value_or(0);
    for (std::size_t at = tags; at < body.size();) {
        const auto frame = media::packed_frame(bytes.subspan(at));
        if (!frame)
            break;
        out.frames.push_back(body.substr(at, frame->length));
        at += frame->length;
    }
    return out;
}

// A packed rendition whose runs are short of a stamp or of a frame: the
// advert's first piece without its timestamp tag (its run starts where its
// later stamp less the frames before it put it), and a tag before the
// advert's last piece, the one 23-ms frame its packager ends it with (cut
// from its run past the end of its picture, left out where no picture run
// holds it). Each as long as its runs, every second's beep in step.
TEST_F(StreamClockTest, PackedRunsShortOfAStampOrAFrameAreLaid) {
    using core::OutputFormat;
    auto unstamped = midroll("ad48j4", "p");
    {
        auto& first = unstamped[1].front();
        std::string frames;
        for (const auto& frame : packed_body(*media_, first.second).frames)
            frames += frame;
        const std::string name = "unstamped-" + first.second;
        server_.put("/" + name, frames);
        first.second = name;
    }
    auto last_cut = midroll("ad44j4", "p");
    last_cut.insert(last_cut.begin() + 2, Segments{last_cut[1].back()});
    last_cut[1].pop_back();
    std::vector<Case> cases = {
        {"unstamped-first-mp4", midroll("ad48j4", "v"), unstamped, OutputFormat::mp4, 12},
        {"last-frame-cut-mkv", midroll("ad44j4", "v"), last_cut, OutputFormat::mkv, 12},
    };
    for (Case& c : cases)
        c.every_beep = true;
    save_all(cases);
}

}  // namespace
}  // namespace rurov::download
