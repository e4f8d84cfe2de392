// Stitched streams of every shape, made from a seed and checked by one
// rule. A few clips (the test counter: a white band and a beep in the
// first half of every second, at 22.05 to 48 kHz, some with B-frames) are
// encoded once per build and cut by ffmpeg into one-second pieces; each
// seed composes a stream from them without encoding anything anew: runs
// of pieces restamped to clocks anywhere on the 33-bit wrap (most near its
// edges), jumping between pieces or inside one, tags where the runs start,
// missing, moved or extra in each playlist, the sound in the pieces, in a
// rendition of its own or packed (AAC, MP3, AC-3, E-AC-3, a stamp missing
// here and there), runs of sound alone, a decode time an hour off, saved
// as any output, some onto a FAT memory stick. The saved file must be
// what its runs make, end to end, or the task must fail saying why in
// Russian.
//
// The seeds run are a fixed set; RUROV_SHAPE_SEEDS="first:count" runs
// others instead (bench/stream_shapes runs thousands that way). Each test
// prints its shape, so a failing seed can be made again by its number.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fat_mount.hpp"
#include "real_streams_fixture.hpp"
#include "stream_measures.hpp"
#include "ts_restamp.hpp"

namespace rurov::download {
namespace {

using namespace stream_testing;

// One clip: the counter for kClipSeconds at `rate` Hz.
struct Clip {
    const char* name;
    int rate;
    // Its picture reordered (B-frames): every frame states a decode time.
    bool reordered;
};
const Clip kClips[] = {
    {"c48", 48000, false},
    {"c44", 44100, true},
    {"c32", 32000, false},
    {"c22", 22050, true},
};
constexpr std::size_t kClipSeconds = 10;

// Packed codecs: the MPEG-TS sound cut each is taken from, FFmpeg's
// encoder for it, the extension packagers serve it under and the CODECS
// value a master playlist names it by.
struct PackedCodec {
    const char* name;
    const char* encoder;
    const char* extension;
    const char* codecs;
    int lowest_rate;  // AC-3 has no rate below 32 kHz
};
const PackedCodec kPacked[] = {
    {"aac", "aac -b:a 64k", "aac", "mp4a.40.2", 0},
    {"mp3", "libmp3lame -b:a 64k", "mp3", "mp4a.40.34", 0},
    {"ac3", "ac3 -b:a 128k", "ac3", "ac-3", 32000},
    {"eac3", "eac3 -b:a 128k", "ec3", "ec-3", 32000},
};

// The clips' pieces: cuts "m" (picture and sound), "v" (picture), "a"
// (AAC sound) and, per packed codec, "s<codec>" (its sound in MPEG-TS);
// the time each piece's first frame is shown ("refs", of the "m" cut,
// which all cuts of a clip share) and the time of each sound piece's first
// frame ("sound").
class Media : public ServedMedia {
  public:
    explicit Media(MediaFolder folder) : ServedMedia(std::move(folder)) {
        ok_ = all_made(std::size(kClips), [&](std::size_t i) { return make(kClips[i]); });
        for (std::size_t i = 0; ok_ && i < std::size(kClips); ++i) {
            for (const std::string& cut : cuts(kClips[i])) {
                const std::string base = kClips[i].name + cut;
                segments_[base] = playlist_pieces(read_file(dir_ / (base + ".m3u8")));
                ok_ = ok_ && segments_[base].size() >= kClipSeconds;
                for (const auto& piece : segments_[base]) {
                    const std::string body = read_file(dir_ / piece.second);
                    files_["/" + piece.second] = body;
                    if (cut == "m") {
                        const auto at = first_picture_time(body);
                        ok_ = ok_ && at.has_value();
                        refs_[kClips[i].name].push_back(at.value_or(0));
                    }
                    if (cut.starts_with('s') || cut == "a") {
                        const auto at = first_sound_time(body);
                        ok_ = ok_ && at.has_value();
                        sound_[base].push_back(at.value_or(0));
                    }
                }
            }
            ok_ = ok_ && take_shifts(kClips[i]);
        }
    }

    Media(MediaFolder folder, MediaRecord& record) : ServedMedia(std::move(folder), record) {
        record.take(refs_);
        record.take(sound_);
        record.take(shifts_);
    }

    void keep(MediaRecord& record) const {
        ServedMedia::keep(record);
        record.put(refs_);
        record.put(sound_);
        record.put(shifts_);
    }

    // The body of piece `k` of a clip's cut.
    const std::string& body(const std::string& clip, const std::string& cut, std::size_t k) const {
        return files_.at("/" + segments_.at(clip + cut).at(k).second);
    }
    // Where piece `k` of a clip's cut lies in the media folder.
    std::filesystem::path piece_file(const std::string& clip, const std::string& cut,
                                     std::size_t k) const {
        return dir_ / segments_.at(clip + cut).at(k).second;
    }
    std::uint64_t ref(const std::string& clip, std::size_t k) const { return refs_.at(clip).at(k); }
    std::uint64_t sound_time(const std::string& clip, const std::string& cut, std::size_t k) const {
        return sound_.at(clip + cut).at(k);
    }
    // What moves a clip's cut onto the clock of its "m" cut, modulo the
    // wrap: each cut is written by a muxer of its own, which starts its
    // clock at its own first packet (a reordered picture's first decode
    // time, or a sound's first priming frame), so the same second of the
    // clip lies at other times in each.
    std::uint64_t shift(const std::string& clip, const std::string& cut) const {
        const auto at = shifts_.find(clip + cut);
        return at == shifts_.end() ? 0 : at->second.front();
    }

  private:
    // When the second beep of a cut starts on its own clock, ticks: its
    // first pieces decoded as one stream where their timestamps put them,
    // to the sample. The second, as a coding's start (its priming, a frame
    // that leans on frames before it) may muffle or move the first.
    std::optional<std::uint64_t> beep_start(const std::string& base) const {
        const auto& pieces = segments_.at(base);
        std::string input = "concat:";
        for (std::size_t k = 0; k < 3 && k < pieces.size(); ++k)
            input += (k == 0 ? "" : "|") + (dir_ / pieces[k].second).string();
        const std::string pcm = run_shell(
            "ffmpeg -v error -copyts -i " + quote(input) +
            " -map 0:a:0 -af aresample=first_pts=0 -f s16le -ac 1 -ar 48000 - 2>/dev/null");
        // A beep starts after a tenth of a second of quiet.
        std::size_t quiet = 4800;
        int beeps = 0;
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
            std::int16_t sample = 0;
            std::memcpy(&sample, pcm.data() + i, 2);
            if (std::abs(static_cast<int>(sample)) <= 8000) {
                ++quiet;
                continue;
            }
            if (quiet >= 4800 && ++beeps == 2)
                return (i / 2) * kTicksPerSecond / 48000;
            quiet = 0;
        }
        return std::nullopt;
    }

    // Each cut's shift onto the "m" cut's clock: the picture's by its first
    // frame, the sound's by its second beep.
    bool take_shifts(const Clip& clip) {
        const std::string m = std::string(clip.name) + "m";
        const std::string v = std::string(clip.name) + "v";
        const auto picture = first_picture_time(files_.at("/" + segments_.at(v).at(0).second));
        const auto heard = beep_start(m);
        if (!picture || !heard)
            return false;
        shifts_[v] = {clock_add(refs_.at(clip.name).at(0), kClockWrap - *picture)};
        for (const std::string& cut : cuts(clip)) {
            if (cut != "a" && !cut.starts_with('s'))
                continue;
            const auto own = beep_start(clip.name + cut);
            if (!own)
                return false;
            shifts_[clip.name + cut] = {clock_add(*heard, kClockWrap - *own)};
        }
        return true;
    }

    static std::vector<std::string> cuts(const Clip& clip) {
        std::vector<std::string> out = {"m", "v", "a"};
        for (const auto& packed : kPacked) {
            if (clip.rate >= packed.lowest_rate)
                out.push_back(std::string("s") + packed.name);
        }
        return out;
    }

    bool make(const Clip& clip) const {
        const std::string seconds = std::to_string(kClipSeconds);
        const std::string rate = std::to_string(clip.rate);
        // A key frame every half second, so that a piece can be cut in two.
        const std::string video =
            std::string(
                "-c:v libx264 -preset ultrafast -g 50 -x264-params scenecut=0 "
                "-force_key_frames \"expr:gte(t,n_forced*0.5)\" -pix_fmt yuv420p ") +
            (clip.reordered ? "-bf 2" : "-bf 0");
        // One frame of sound a PES packet, so that a piece's sound can be
        // cut where its picture is.
        const auto hls = [&](const std::string& cut) {
            const std::string base = clip.name + cut;
            return "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_options "
                   "pes_payload_size=0 -hls_segment_filename " +
                   quote(dir_ / (base + "%03d.ts")) + " " + quote(dir_ / (base + ".m3u8"));
        };
        std::vector<std::string> args = {
            "-f lavfi -i \"testsrc=size=160x120:rate=25:duration=" + seconds +
                ",drawbox=x=0:y=0:w=160:h=24:color=white:t=fill:enable='lt(mod(t,1),0.5)'\"",
            "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.5),0.5*sin(2*PI*1000*t),0)':s=" + rate +
                ":d=" + seconds + "\"",
            "-map 0:v -map 1:a " + video + " -c:a aac -b:a 64k -ac 2 " + hls("m"),
            "-map 0:v " + video + " " + hls("v"),
            "-map 1:a -c:a aac -b:a 64k -ac 2 " + hls("a"),
        };
        for (const auto& packed : kPacked) {
            if (clip.rate >= packed.lowest_rate)
                args.push_back("-map 1:a -c:a " + std::string(packed.encoder) + " -ac 2 " +
                               hls(std::string("s") + packed.name));
        }
        return run_ffmpeg(args);
    }

    std::map<std::string, std::vector<std::uint64_t>> refs_;
    std::map<std::string, std::vector<std::uint64_t>> sound_;
    std::map<std::string, std::vector<std::uint64_t>> shifts_;  // one value each
};

// Where a stream's sound comes from.
enum class Sound : std::uint8_t {
    muxed,      // in the picture's pieces
    rendition,  // MPEG-TS pieces of a rendition of its own
    packed,     // packed audio pieces of a rendition of its own
    alone,      // the stream is sound alone
};

const char* sound_name(Sound sound) {
    switch (sound) {
        case Sound::muxed:
            return "muxed";
        case Sound::rendition:
            return "ts-rendition";
        case Sound::packed:
            return "packed";
        case Sound::alone:
            return "sound-alone";
    }
    return "?";
}

// One run: pieces [from, from + count) of a clip, on a clock of its own.
struct ShapeRun {
    std::size_t clip;
    std::size_t from;
    std::size_t count;
    // Sound alone (its pieces the clip's "a" cut) amid runs with a picture.
    bool alone = false;
    // It starts half a second into the piece before `from`, that half
    // spliced behind the first half of the last piece of the run before:
    // a jump inside one piece.
    bool half_before = false;
    // The time its first frame is shown (its first sound, when alone).
    std::uint64_t clock = 0;
};

// A stream made from a seed: what it is made of and how it is saved.
struct Shape {
    std::uint64_t seed = 0;
    Sound sound = Sound::muxed;
    std::size_t codec = 0;  // of kPacked, where the sound is packed
    core::OutputFormat output = core::OutputFormat::mp4;
    bool fat = false;
    std::vector<ShapeRun> runs;
    // The pieces a tag stands before, in each playlist (piece 0 is the
    // first piece of the stream).
    std::set<std::size_t> picture_tags;
    std::set<std::size_t> sound_tags;
    // A picture frame misdated: piece and frame (of those that state a
    // decode time).
    std::optional<std::pair<std::size_t, std::size_t>> misdated;
    // Packed pieces without their timestamp tag.
    std::set<std::size_t> unstamped;

    std::size_t pieces() const {
        std::size_t n = 0;
        for (const ShapeRun& run : runs)
            n += run.count;
        return n;
    }
    bool has_picture_track() const { return sound != Sound::alone; }
    bool two_tracks() const { return sound == Sound::rendition || sound == Sound::packed; }
};

std::string clock_text(std::uint64_t clock) {
    const double seconds = static_cast<double>(clock) / kTicksPerSecond;
    const double before_wrap = static_cast<double>(kClockWrap - clock) / kTicksPerSecond;
    std::ostringstream out;
    out.precision(3);
    out << std::fixed;
    if (before_wrap <= 120)
        out << "wrap-" << before_wrap << "s";
    else
        out << seconds << "s";
    return out.str();
}

std::string set_text(const std::set<std::size_t>& set) {
    std::string out = "{";
    for (const std::size_t k : set)
        out += (out.size() > 1 ? "," : "") + std::to_string(k);
    return out + "}";
}

std::string describe(const Shape& shape) {
    std::ostringstream out;
    out << "seed " << shape.seed << ": " << sound_name(shape.sound);
    if (shape.sound == Sound::packed)
        out << " " << kPacked[shape.codec].name;
    out << ", as " << core::json_name(shape.output) << (shape.fat ? " onto FAT" : "") << "; runs";
    for (const ShapeRun& run : shape.runs) {
        out << " [" << kClips[run.clip].name << " " << (run.half_before ? "from " : "")
            << (run.half_before ? std::to_string(run.from - 1) + ".5" : std::to_string(run.from))
            << "+" << run.count << (run.alone ? " sound-alone" : "") << " @"
            << clock_text(run.clock) << "]";
    }
    out << "; picture tags " << set_text(shape.picture_tags);
    if (shape.two_tracks())
        out << ", sound tags " << set_text(shape.sound_tags);
    if (shape.misdated)
        out << "; decode time misdated at piece " << shape.misdated->first << " frame "
            << shape.misdated->second;
    if (!shape.unstamped.empty())
        out << "; unstamped " << set_text(shape.unstamped);
    return out.str();
}

// The seed's dice: std::mt19937_64, whose sequence the standard fixes,
// read by arithmetic of our own, so that a seed makes the same shape
// wherever it is run.
class Dice {
  public:
    explicit Dice(std::uint64_t seed) : rng_(seed) {}
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

  private:
    std::mt19937_64 rng_;
};

// A clock for a run of `seconds`: near 0, in the last minute before the
// wrap, with the wrap inside the run, or anywhere.
std::uint64_t some_clock(Dice& dice, double seconds) {
    const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond);
    const double r = dice.unit();
    if (r < 0.25)
        return dice.below(10 * kTicksPerSecond);
    if (r < 0.5)
        return kClockWrap - 1 - dice.below(60 * kTicksPerSecond);
    if (r < 0.65)
        return kClockWrap - 1 - dice.below(ticks);
    return dice.below(kClockWrap);
}

Shape make_shape(std::uint64_t seed) {
    using enum core::OutputFormat;
    Dice dice(seed);
    Shape shape;
    shape.seed = seed;
    const double s = dice.unit();
    shape.sound = s < 0.35   ? Sound::muxed
                  : s < 0.6  ? Sound::rendition
                  : s < 0.85 ? Sound::packed
                             : Sound::alone;
    shape.codec = dice.below(std::size(kPacked));
    // The clips the sound may come from.
    std::vector<std::size_t> clips;
    for (std::size_t c = 0; c < std::size(kClips); ++c) {
        if (shape.sound != Sound::packed || kClips[c].rate >= kPacked[shape.codec].lowest_rate)
            clips.push_back(c);
    }
    const std::size_t runs = dice.chance(0.1) ? 1 : 2 + dice.below(4);
    for (std::size_t r = 0; r < runs; ++r) {
        ShapeRun run;
        run.clip = clips[dice.below(clips.size())];
        run.count = 1 + dice.below(4);
        run.from = dice.below(kClipSeconds - run.count + 1);
        run.alone = shape.sound == Sound::muxed && dice.chance(0.15);
        // A jump inside a piece: where both sides have the same cut, the
        // sound is in MPEG-TS and the clip has a piece before this one.
        if (r > 0 && run.from > 0 && shape.sound != Sound::packed &&
            run.alone == shape.runs.back().alone && dice.chance(0.12))
            run.half_before = true;
        const double seconds = static_cast<double>(run.count) + (run.half_before ? 0.5 : 0);
        const double c = dice.unit();
        if (r > 0 && c < 0.15) {
            // The clock goes on, no jump: another clip only.
            const ShapeRun& last = shape.runs.back();
            run.clock = clock_add(last.clock, last.count * kTicksPerSecond);
        } else if (r > 0 && c < 0.35) {
            // Near where the last run ended, ahead or back.
            const ShapeRun& last = shape.runs.back();
            const std::uint64_t jump = kTicksPerSecond / 5 + dice.below(30 * kTicksPerSecond);
            const std::uint64_t end = clock_add(last.clock, last.count * kTicksPerSecond);
            run.clock = dice.chance(0.5) ? clock_add(end, jump) : clock_add(end, kClockWrap - jump);
        } else {
            run.clock = some_clock(dice, seconds);
        }
        shape.runs.push_back(run);
    }
    // The first run cannot start with a spliced half.
    shape.runs.front().half_before = false;
    if (std::ranges::all_of(shape.runs, &ShapeRun::alone))
        shape.runs.front().alone = false;
    for (std::size_t r = 1; r < shape.runs.size(); ++r) {
        if (shape.runs[r].alone != shape.runs[r - 1].alone)
            shape.runs[r].half_before = false;
    }

    // Where the runs start, and the tags of each playlist about them.
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (const ShapeRun& run : shape.runs) {
        // A spliced run starts inside the last piece of the run before.
        if (at != 0)
            starts.push_back(run.half_before ? at - 1 : at);
        at += run.count;
    }
    const std::size_t pieces = at;
    const auto tags = [&](std::set<std::size_t>& set) {
        for (const std::size_t start : starts) {
            const double t = dice.unit();
            if (t < 0.65) {
                set.insert(start);
            } else if (t < 0.85) {
                // Missing.
            } else {
                // Moved a piece either way.
                const std::size_t moved = dice.chance(0.5) ? start + 1 : start - 1;
                if (moved > 0 && moved < pieces)
                    set.insert(moved);
            }
        }
        if (pieces > 1 && dice.chance(0.15))
            set.insert(1 + dice.below(pieces - 1));
        set.erase(0);
    };
    tags(shape.picture_tags);
    if (shape.two_tracks())
        tags(shape.sound_tags);

    // A decode time an hour off at a frame of a reordered picture: often the
    // first frame of a run.
    if (shape.has_picture_track() && dice.chance(0.15)) {
        std::vector<std::size_t> reordered;
        std::size_t k = 0;
        for (const ShapeRun& run : shape.runs) {
            for (std::size_t i = 0; i < run.count; ++i, ++k) {
                if (kClips[run.clip].reordered && !run.alone)
                    reordered.push_back(k);
            }
        }
        if (!reordered.empty())
            shape.misdated = {reordered[dice.below(reordered.size())],
                              dice.chance(0.5) ? 0 : dice.below(8)};
    }
    if (shape.sound == Sound::packed && dice.chance(0.15))
        shape.unstamped.insert(dice.below(pieces));

    const double o = dice.unit();
    if (shape.sound == Sound::alone) {
        shape.output = o < 0.4 ? m4a : o < 0.7 ? mp3 : original;
    } else {
        shape.output = o < 0.25   ? mp4
                       : o < 0.5  ? mkv
                       : o < 0.62 ? mov
                       : o < 0.68 ? webm
                       : o < 0.8  ? original
                       : o < 0.9  ? m4a
                                  : mp3;
    }
    shape.fat = dice.chance(0.12);
    return shape;
}

// The seeds CI runs, each a shape the code saves right: packed AAC in
// four runs on clocks hours apart (4); packed AAC saved as MP3 onto a FAT
// stick (19); runs of sound alone amid the picture, kept as they came
// (21); a TS rendition saved as MP3, a first decode time an hour off (29);
// sound alone in four runs as MP3 (34); five muxed runs as M4A, a decode
// time off (52); a TS rendition as MOV with a jump inside a piece (56);
// packed E-AC-3 with a piece unstamped (73); muxed runs with a run of
// sound alone whose sound the tools read on as picture, as M4A (40, 68);
// a TS rendition whose pieces jump inside one, untagged, as MOV (64).
// Near the wrap: packed AAC in two runs in the last minute before it (17),
// a run 5 s before it (50), a TS rendition whose runs lie a day apart from
// the picture's (83), one whose pieces jump 0.8 s back inside one (8).
// Laid runs onto a FAT stick as MKV (71).
std::vector<std::uint64_t> ci_seeds() {
    return {4, 8, 17, 19, 21, 29, 34, 40, 50, 52, 56, 64, 68, 71, 73, 83};
}

// The seeds to run: RUROV_SHAPE_SEEDS="first:count" where it is set, else
// those of CI.
std::vector<std::uint64_t> seeds() {
    const char* asked = std::getenv("RUROV_SHAPE_SEEDS");
    if (asked == nullptr || *asked == '\0')
        return ci_seeds();
    const std::string text = asked;
    const auto colon = text.find(':');
    const std::uint64_t first = std::strtoull(text.c_str(), nullptr, 10);
    const std::uint64_t count =
        colon == std::string::npos ? 1 : std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = first; s < first + count; ++s)
        out.push_back(s);
    return out;
}

// The made stream: its playlists' pieces (served path and body), in order.
struct Made {
    std::vector<std::pair<std::string, std::string>> picture;
    std::vector<std::pair<std::string, std::string>> sound;
};

// What a run adds to the saved file, end to end: where it starts, how long
// it lasts, whether it shows a picture, and where in it each second's
// beep and band begins.
struct Placed {
    double start = 0;
    double seconds = 0;
    bool picture = true;
    std::vector<double> seconds_at;  // output times of its seconds' starts
    // For each of its seconds, whether its beep may be muffled: packed MP3
    // cut from the middle of the clip's, decoded from a piece that starts
    // a run of the sound's playlist (a tag before it, or the run's first),
    // whose first frames lean on bytes of the piece before (the bit
    // reservoir) that the stream does not hold there. Its beep is heard up
    // to kMuffled late.
    std::vector<bool> muffled;
};

// How late a muffled first beep may be heard: a few MP3 frames.
constexpr double kMuffled = 0.15;

// The frames the runs with a picture show: 25 a second.
double shown_frames(const std::vector<Placed>& runs) {
    double seconds = 0;
    for (const Placed& run : runs) {
        if (run.picture)
            seconds += run.seconds;
    }
    return seconds * 25;
}

// The bytes a refusal for want of room says the download needs; none
// where it is no such refusal.
std::optional<double> room_asked(const std::string& why) {
    const std::string needs = "нужно ";
    const auto at = why.find(needs);
    if (!why.starts_with("Недостаточно места") || at == std::string::npos)
        return std::nullopt;
    std::string number = why.substr(at + needs.size());
    std::ranges::replace(number, ',', '.');
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    const std::string unit(end);
    const double scale = unit.starts_with(" ГБ")   ? 1e9
                         : unit.starts_with(" МБ") ? 1e6
                         : unit.starts_with(" КБ") ? 1e3
                                                   : 1;
    return value * scale;
}

bool has_cyrillic(const std::string& text) {
    return std::ranges::any_of(text, [](char c) {
        const auto b = static_cast<std::uint8_t>(c);
        return b == 0xD0 || b == 0xD1;
    });
}

class StreamShapes : public RealStreamsTest<Media>,
                     public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    // What moves `run`'s pieces of `cut` onto the clock its picture's are
    // composed on; none for a run of sound alone, composed on its own.
    std::uint64_t shift_of(const ShapeRun& run, const std::string& cut) const {
        return run.alone ? 0 : media_->shift(kClips[run.clip].name, cut);
    }

    // The stream of `shape`, its pieces restamped, cut and misdated as it
    // says, each playlist's continuity counters numbered on.
    Made compose(const Shape& shape) const {
        Made made;
        const std::string dir = "/s" + std::to_string(shape.seed) + "/";
        const bool packed = shape.sound == Sound::packed;
        // The picture playlist's cut of a run, and the sound's.
        const auto picture_cut = [&](const ShapeRun& run) -> std::string {
            if (shape.sound == Sound::alone || run.alone)
                return "a";
            return shape.sound == Sound::muxed ? "m" : "v";
        };
        const std::string sound_cut = packed ? std::string("s") + kPacked[shape.codec].name : "a";
        // A run's offset: its clock less the time its first piece's first
        // frame shows on the clip's own clock.
        const auto offset_of = [&](const ShapeRun& run) {
            const std::string clip = kClips[run.clip].name;
            std::uint64_t first = run.half_before
                                      ? media_->ref(clip, run.from - 1) + kTicksPerSecond / 2
                                      : media_->ref(clip, run.from);
            if (run.alone)
                first = run.half_before
                            ? media_->sound_time(clip, "a", run.from - 1) + kTicksPerSecond / 2
                            : media_->sound_time(clip, "a", run.from);
            return clock_add(run.clock, kClockWrap - first);
        };
        // A run's offset for the pieces of `cut`: a run of sound alone is
        // on the clock of its own cut already.
        const auto offset_in = [&](const ShapeRun& run, const std::string& cut) {
            return run.alone ? offset_of(run) : clock_add(offset_of(run), shift_of(run, cut));
        };
        // A time of the "m" cut's clock on `cut`'s.
        const auto on_cut = [&](const ShapeRun& run, const std::string& cut, std::uint64_t at) {
            return clock_add(at, kClockWrap - shift_of(run, cut));
        };
        // The bodies of one playlist of the stream, in MPEG-TS.
        const auto ts_pieces = [&](const std::function<std::string(const ShapeRun&)>& cut_of) {
            std::vector<std::string> bodies;
            for (std::size_t r = 0; r < shape.runs.size(); ++r) {
                const ShapeRun& run = shape.runs[r];
                const std::string clip = kClips[run.clip].name;
                const std::string cut = cut_of(run);
                const std::uint64_t offset = offset_in(run, cut);
                for (std::size_t i = 0; i < run.count; ++i) {
                    const std::size_t k = run.from + i;
                    std::string body = restamp_ts(media_->body(clip, cut, k), offset);
                    const bool spliced = r + 1 < shape.runs.size() &&
                                         shape.runs[r + 1].half_before && i + 1 == run.count;
                    if (spliced) {
                        // Its first half, then the second half of the piece
                        // before the next run's first, on that run's clock.
                        const ShapeRun& next = shape.runs[r + 1];
                        const std::string next_clip = kClips[next.clip].name;
                        const std::string next_cut = cut_of(next);
                        const std::uint64_t half =
                            on_cut(run, cut, media_->ref(clip, k) + kTicksPerSecond / 2);
                        const std::uint64_t next_half =
                            on_cut(next, next_cut,
                                   media_->ref(next_clip, next.from - 1) + kTicksPerSecond / 2);
                        body = restamp_ts(cut_ts(media_->body(clip, cut, k), half, true), offset) +
                               restamp_ts(cut_ts(media_->body(next_clip, next_cut, next.from - 1),
                                                 next_half, false),
                                          offset_in(next, next_cut));
                    }
                    bodies.push_back(std::move(body));
                }
            }
            return bodies;
        };

        auto pictures = ts_pieces(picture_cut);
        if (shape.misdated) {
            auto& body = pictures[shape.misdated->first];
            body = misdate_ts(body, shape.misdated->second);
        }
        // Each playlist's pieces, numbered on, under the names it lists.
        const auto list = [&](std::vector<std::string> bodies, const std::string& name,
                              std::vector<std::pair<std::string, std::string>>& into) {
            number_on(bodies);
            for (std::size_t k = 0; k < bodies.size(); ++k)
                into.emplace_back(dir + name + std::to_string(k) + ".ts", std::move(bodies[k]));
        };
        list(std::move(pictures), "v", made.picture);
        if (shape.sound == Sound::rendition)
            list(ts_pieces([](const ShapeRun&) { return std::string("a"); }), "a", made.sound);
        if (packed) {
            std::size_t k = 0;
            for (const ShapeRun& run : shape.runs) {
                const std::string clip = kClips[run.clip].name;
                const std::uint64_t offset = offset_in(run, sound_cut);
                for (std::size_t i = 0; i < run.count; ++i, ++k) {
                    const std::size_t piece = run.from + i;
                    std::string body = sound_frames(media_->body(clip, sound_cut, piece));
                    if (!shape.unstamped.contains(k))
                        body = id3_tag(timestamp_frame(
                                   clock_add(media_->sound_time(clip, sound_cut, piece), offset))) +
                               body;
                    made.sound.emplace_back(
                        dir + "a" + std::to_string(k) + "." + kPacked[shape.codec].extension,
                        std::move(body));
                }
            }
        }
        return made;
    }

    static std::string playlist(const std::vector<std::pair<std::string, std::string>>& pieces,
                                const std::set<std::size_t>& tags) {
        std::string text =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (tags.contains(k))
                text += "#EXT-X-DISCONTINUITY\n";
            const std::string& path = pieces[k].first;
            text += "#EXTINF:1.0,\n" + path.substr(path.rfind('/') + 1) + "\n";
        }
        return text + "#EXT-X-ENDLIST\n";
    }

    // Serves the made stream; the path of its playlist to analyse.
    std::string serve(const Shape& shape, const Made& made) {
        const std::string dir = "/s" + std::to_string(shape.seed) + "/";
        for (const auto& [path, body] : made.picture)
            server_.put(path, body);
        for (const auto& [path, body] : made.sound)
            server_.put(path, body);
        server_.put(dir + "v.m3u8", playlist(made.picture, shape.picture_tags));
        if (!shape.two_tracks())
            return dir + "v.m3u8";
        server_.put(dir + "a.m3u8", playlist(made.sound, shape.sound_tags));
        const std::string codecs =
            shape.sound == Sound::packed ? kPacked[shape.codec].codecs : "mp4a.40.2";
        server_.put(dir + "master.m3u8",
                    "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,"
                    "URI=\"a.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,"
                    "CODECS=\"avc1.42c00c," +
                        codecs + "\",AUDIO=\"aud\"\nv.m3u8\n");
        return dir + "master.m3u8";
    }

    // How long run `r`'s sound lasts by its own timestamps (from its first
    // frame to the end of its last, as a half piece cut from either end
    // leaves it), and how far its first frame comes before its first
    // second: seconds both.
    std::pair<double, double> run_sound(const Shape& shape, std::size_t r) const {
        const ShapeRun& run = shape.runs[r];
        const std::string clip = kClips[run.clip].name;
        const bool packed = shape.sound == Sound::packed;
        const std::string cut = packed ? std::string("s") + kPacked[shape.codec].name : "a";
        const bool cut_after = r + 1 < shape.runs.size() && shape.runs[r + 1].half_before;
        const std::size_t first = run.half_before ? run.from - 1 : run.from;
        const std::size_t last = run.from + run.count - 1;
        // On the cut's own clock, as its pieces were cut.
        const std::uint64_t begins =
            clock_add(media_->ref(clip, first) + (run.half_before ? kTicksPerSecond / 2 : 0),
                      kClockWrap - shift_of(run, cut));
        const std::uint64_t ends = cut_after
                                       ? clock_add(media_->ref(clip, last) + kTicksPerSecond / 2,
                                                   kClockWrap - shift_of(run, cut))
                                       : kClockWrap;
        // A PES packet may hold several frames: a cut keeps or drops the
        // frames of a packet together, by the packet's time.
        std::optional<double> low;
        double high = 0;
        for (std::size_t k = first; k <= last; ++k) {
            std::vector<std::uint64_t> packets;
            for (const auto& [pid, times] : pes_times(media_->body(clip, cut, k)))
                packets.insert(packets.end(), times.begin(), times.end());
            std::ranges::sort(packets);
            std::istringstream frames(
                run_shell("ffprobe -v error -select_streams a:0 -show_entries "
                          "packet=pts,duration -of csv=p=0 " +
                          quote(media_->piece_file(clip, cut, k))));
            for (std::string line; std::getline(frames, line);) {
                const auto comma = line.find(',');
                if (comma == std::string::npos)
                    continue;
                const auto at = std::strtoull(line.c_str(), nullptr, 10);
                const auto lasts = std::strtod(line.c_str() + comma + 1, nullptr);
                const auto packet = std::ranges::upper_bound(packets, at);
                const std::uint64_t from = packet == packets.begin() ? at : *std::prev(packet);
                if ((run.half_before && from < begins) || from >= ends)
                    continue;
                low = low ? std::min(*low, static_cast<double>(at)) : static_cast<double>(at);
                high = std::max(high, static_cast<double>(at) + lasts);
            }
        }
        if (!low)
            return {0, 0};
        return {(high - *low) / kTicksPerSecond,
                (static_cast<double>(begins) - *low) / kTicksPerSecond};
    }

    // Where each run lands in the saved file: runs with a picture last as
    // their frames do, runs of sound alone as their sound does (and every
    // run does in a file of sound alone fetched without its picture).
    std::vector<Placed> placed(const Shape& shape) const {
        const bool sound_only_fetch =
            shape.sound == Sound::alone ||
            (shape.two_tracks() &&
             (shape.output == core::OutputFormat::m4a || shape.output == core::OutputFormat::mp3));
        std::vector<Placed> out;
        double at = 0;
        std::size_t first_piece = 0;  // of the run, in the stream
        for (std::size_t r = 0; r < shape.runs.size(); ++r) {
            const ShapeRun& run = shape.runs[r];
            const std::string clip = kClips[run.clip].name;
            const bool cut_after = r + 1 < shape.runs.size() && shape.runs[r + 1].half_before;
            // The clip's seconds the run plays: [begin, end).
            const double begin = static_cast<double>(run.from) - (run.half_before ? 0.5 : 0.0);
            const double end = static_cast<double>(run.from + run.count) - (cut_after ? 0.5 : 0.0);
            Placed p;
            p.start = at;
            p.picture = !run.alone && !sound_only_fetch;
            p.seconds = end - begin;
            // Sound alone lasts as its sound does, from its first frame,
            // which comes a little before its picture's would.
            double lead = 0;
            if (!p.picture)
                std::tie(p.seconds, lead) = run_sound(shape, r);
            for (double second = std::ceil(begin); second + 0.5 <= end + 1e-9; second += 1)
                p.seconds_at.push_back(at + lead + (second - begin));
            const bool mp3 = shape.sound == Sound::packed &&
                             std::string_view(kPacked[shape.codec].name) == "mp3";
            for (std::size_t i = 0; i < p.seconds_at.size(); ++i) {
                // Packed runs start at a piece: second i is piece i's.
                p.muffled.push_back(mp3 && run.from + i > 0 &&
                                    (i == 0 || shape.sound_tags.contains(first_piece + i)));
            }
            first_piece += run.count;
            at += p.seconds;
            out.push_back(std::move(p));
        }
        return out;
    }

    // Checks the task of `shape` as it ended against the one rule.
    void check(const Shape& shape, const Made& made, const core::Task& task) {
        using core::OutputFormat;
        if (task.status == core::TaskStatus::failed) {
            const std::string why = task.error.value_or("");
            std::fprintf(stderr, "shape refused: %s\n", why.c_str());
            EXPECT_TRUE(has_cyrillic(why)) << "failed without saying why in Russian: " << why;
            // FFmpeg choking on what it was handed says nothing of the
            // stream; nor does asking room for far more than it holds.
            EXPECT_FALSE(why.starts_with("FFmpeg не смог обработать запись"))
                << "FFmpeg failed on the stream as it was laid: " << why;
            std::size_t bytes = 0;
            for (const auto& piece : made.picture)
                bytes += piece.second.size();
            for (const auto& piece : made.sound)
                bytes += piece.second.size();
            const auto asked = room_asked(why);
            EXPECT_FALSE(asked && *asked > 50.0 * static_cast<double>(bytes))
                << "room asked for a stream of " << bytes << " bytes: " << why;
            return;
        }
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        // The stream as it came: one track is its pieces joined, byte for
        // byte.
        if (shape.output == OutputFormat::original && !shape.two_tracks()) {
            std::string joined;
            for (const auto& piece : made.picture)
                joined += piece.second;
            const std::string kept = read_file(saved);
            EXPECT_EQ(kept.size(), joined.size());
            EXPECT_TRUE(kept == joined) << "the stream as it came is not its pieces joined";
            return;
        }
        const auto runs = placed(shape);
        const double seconds = runs.back().start + runs.back().seconds;
        if (shape.output == OutputFormat::original) {
            // Two tracks merged on one clock, as they came: every frame and
            // the sound there.
            EXPECT_NEAR(static_cast<double>(picture_times(saved).size()), shown_frames(runs),
                        static_cast<double>(runs.size()) + 1)
                << "the picture's frames";
            EXPECT_NE(stream_codecs(saved).find(",audio"), std::string::npos) << "no sound";
            return;
        }
        // A file far longer than its runs is not measured further: its
        // sound and picture read out whole would take hours.
        const double length = length_of(saved);
        if (!(length < seconds + 10)) {
            ADD_FAILURE() << "the file lasts " << length << " s for runs of " << seconds << " s";
            return;
        }
        const auto samples = samples_of(saved, SoundRead::placed);
        const auto beeps = beep_onsets(samples);
        EXPECT_NEAR(static_cast<double>(samples.size()) / 48000.0, seconds, 0.1)
            << "the sound's length";
        // Each run's beeps heard where it plays, and none elsewhere.
        std::vector<double> expected;
        for (const Placed& run : runs)
            expected.insert(expected.end(), run.seconds_at.begin(), run.seconds_at.end());
        const auto near = [](const std::vector<double>& times, double at, double within) {
            return std::ranges::any_of(times, [&](double t) { return std::abs(t - at) <= within; });
        };
        // A muffled first beep: heard from its second's start to kMuffled
        // after it.
        const auto muffled_at = [&](double at) {
            return std::ranges::any_of(runs, [&](const Placed& run) {
                for (std::size_t i = 0; i < run.seconds_at.size(); ++i) {
                    if (run.muffled[i] && std::abs(run.seconds_at[i] - at) < 1e-9)
                        return true;
                }
                return false;
            });
        };
        const auto heard_late = [&](double at) {
            return std::ranges::any_of(beeps,
                                       [&](double t) { return t >= at && t <= at + kMuffled; });
        };
        for (std::size_t r = 0; r < runs.size(); ++r) {
            for (const double at : runs[r].seconds_at) {
                if (at > 0.3) {
                    EXPECT_TRUE(near(beeps, at, 0.075) || (muffled_at(at) && heard_late(at)))
                        << "run " << r << ": no beep at " << at << " s among "
                        << ::testing::PrintToString(beeps);
                }
            }
        }
        // The sound's last frame may hold the start of the beep after the
        // last second, as the pieces' sound outlasts their picture a little.
        const auto late_after_muffled = [&](double beep) {
            return std::ranges::any_of(expected, [&](double at) {
                return muffled_at(at) && beep >= at && beep <= at + kMuffled;
            });
        };
        for (const double beep : beeps) {
            if (beep < seconds - 0.1) {
                EXPECT_TRUE(near(expected, beep, 0.1) || late_after_muffled(beep))
                    << "a beep at " << beep << " s where no run's second starts";
            }
        }

        const bool picture_output = shape.output != OutputFormat::m4a &&
                                    shape.output != OutputFormat::mp3 &&
                                    shape.sound != Sound::alone;
        if (!picture_output)
            return;
        const auto times = picture_times(saved);
        ASSERT_FALSE(times.empty()) << "no picture";
        // Every run's frames, a frame either way a run.
        EXPECT_NEAR(static_cast<double>(times.size()), shown_frames(runs),
                    static_cast<double>(runs.size()) + 1)
            << "the picture's frames";
        EXPECT_NEAR(length, seconds, 0.1) << "the file's length";
        // No hole in the picture but where runs of sound alone play.
        const auto alone_over = [&](double from, double to) {
            for (const Placed& run : runs) {
                if (!run.picture && run.start < to && run.start + run.seconds > from)
                    return true;
            }
            return false;
        };
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] - times[i - 1] > 0.1) {
                EXPECT_TRUE(alone_over(times[i - 1] + 0.05, times[i] - 0.05))
                    << "the picture holds from " << times[i - 1] << " s to " << times[i] << " s";
            }
        }
        const auto first_picture = std::ranges::find_if(runs, &Placed::picture);
        EXPECT_NEAR(times.front(), first_picture->start, 0.075) << "the first frame";
        // In step where every run with a picture ends: its last band beside
        // its beep.
        const auto bands = band_onsets(saved);
        // The band of the first second shown starts the picture, which an
        // onset may not mark (the measure shows the first frame from 0 on,
        // also where runs of sound alone come before it): those of the
        // later seconds.
        const double marked_from = times.front() + 0.3;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (!runs[r].picture || runs[r].seconds_at.empty())
                continue;
            for (const double at : runs[r].seconds_at) {
                if (at > marked_from) {
                    EXPECT_TRUE(near(bands, at, 0.075))
                        << "run " << r << ": no band at " << at << " s among "
                        << ::testing::PrintToString(bands);
                }
            }
            const double last = runs[r].seconds_at.back();
            if (last <= marked_from || runs[r].muffled.back())
                continue;
            const auto band =
                std::ranges::min_element(bands, {}, [&](double t) { return std::abs(t - last); });
            const auto beep =
                std::ranges::min_element(beeps, {}, [&](double t) { return std::abs(t - last); });
            if (band != bands.end() && beep != beeps.end()) {
                EXPECT_NEAR(*band, *beep, 0.045 + 1e-6) << "run " << r << " out of step at its end";
            }
        }
    }
};

// Time for a download whose picture may be encoded anew (WebM) on a busy
// machine.
constexpr std::chrono::seconds kBudget{240};

TEST_P(StreamShapes, SavedAsItsRunsOrRefusedInRussian) {
    const Shape shape = make_shape(GetParam());
    const std::string text = describe(shape);
    std::fprintf(stderr, "shape of %s\n", text.c_str());
    SCOPED_TRACE(text);
    std::optional<testing::FatMount> fat;
    if (shape.fat) {
        fat.emplace();
        SKIP_WITHOUT_FAT(*fat);
        download_dir_ = fat->path() / "downloads";
    }
    const Made made = compose(shape);
    const std::string path = serve(shape, made);
    const core::Task task = download_first_row(path, shape.output, kBudget);
    check(shape, made, task);
}

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t>& info) {
    return "seed_" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamShapes, ::testing::ValuesIn(seeds()), seed_name);

}  // namespace
}  // namespace rurov::download
