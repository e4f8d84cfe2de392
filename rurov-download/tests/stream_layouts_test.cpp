// Stream layouts as packagers write them, analysed and planned by the HLS and
// DASH providers and downloaded by a real download manager from a local
// server: packed audio (ADTS and MP3 segments behind ID3 tags), MPEG-TS
// segments whose PAT and PMT stand in an EXT-X-MAP section, DASH
// representations of MPEG-TS, an initialisation section encrypted with the
// key before it, and the sound's language from the manifest or playlist.
// ffprobe says what the saved file holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

#include "manager_doubles.hpp"
#include "real_streams_fixture.hpp"
#include "rurov/core/net.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/hls_provider.hpp"

namespace rurov::download {
namespace {

using stream_testing::playlist_of;
using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;

// The key and IV of the encrypted layout, as openssl takes them.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
const std::string kIvHex = "f0e0d0c0b0a090807060504030201000";

// The ID3 tag that starts every packed-audio segment.
std::string timestamp_tag(std::uint64_t timestamp) {
    return stream_testing::id3_tag(stream_testing::timestamp_frame(timestamp));
}

// Every file of `folder` whose name starts with `prefix`, in name order.
std::vector<std::filesystem::path> files_of(const std::filesystem::path& folder,
                                            const std::string& prefix) {
    std::set<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix))
            names.insert(entry.path());
    }
    return {names.begin(), names.end()};
}

// Debian's ffmpeg and openssl write, once for the suite, three seconds of
// each layout under its own folder of `files()`, with its playlist or
// manifest.
class Media : public stream_testing::ServedMedia {
  public:
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        const auto& d = dir_.path();
        // Inputs first, then what the output is made of.
        const std::string picture = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3";
        const std::string sound = "-f lavfi -i sine=frequency=440:duration=3";
        const std::string h264 = "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p";
        const std::string segments = "-f segment -segment_time 1";
        ok_ =
            run({sound, "-c:a aac -b:a 48k", segments, "-segment_format adts",
                 quote(d / "a%03d.aac")}) &&
            run({sound, "-c:a libmp3lame -b:a 48k", segments,
                 "-segment_format mp3 -segment_format_options write_xing=0:id3v2_version=0",
                 quote(d / "m%03d.mp3")}) &&
            run({picture, sound, "-map 0:v -map 1:a", h264, "-c:a aac -b:a 48k",
                 "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                 quote(d / "t%03d.ts"), quote(d / "t.m3u8")}) &&
            run({picture, h264, "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                 quote(d / "v%03d.ts"), quote(d / "v.m3u8")}) &&
            run({sound, "-c:a aac -b:a 48k",
                 "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                 quote(d / "s%03d.ts"), quote(d / "s.m3u8")}) &&
            run({picture, "-c:v libx265 -preset ultrafast -x265-params log-level=error -g 25",
                 "-pix_fmt yuv420p -f hls -hls_time 1 -hls_playlist_type vod",
                 "-hls_segment_filename", quote(d / "h%03d.ts"), quote(d / "h.m3u8")}) &&
            run({"-f lavfi -i testsrc=size=320x240:rate=25:duration=3", h264,
                 "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename",
                 quote(d / "w%03d.ts"), quote(d / "w.m3u8")}) &&
            run({picture, sound, "-map 0:v -map 1:a", h264, "-c:a aac -b:a 48k",
                 "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4",
                 "-hls_fmp4_init_filename f-init.mp4 -hls_segment_filename", quote(d / "f%03d.m4s"),
                 quote(d / "f.m3u8")}) &&
            run({picture, sound, "-map 0:v -map 1:a", h264, "-c:a aac -b:a 48k",
                 "-f dash -seg_duration 1 -use_template 1 -use_timeline 1",
                 "-adaptation_sets 'id=0,streams=v id=1,streams=a'",
                 "-init_seg_name 'd-init$RepresentationID$.m4s'",
                 "-media_seg_name 'd-$RepresentationID$-$Number%05d$.m4s'", quote(d / "d.mpd")}) &&
            // The same sound on a clock 10 s ahead.
            run({sound, "-c:a aac -b:a 48k -output_ts_offset 10",
                 "-f dash -seg_duration 1 -use_template 1 -use_timeline 1",
                 "-init_seg_name 'o-init$RepresentationID$.m4s'",
                 "-media_seg_name 'o-$RepresentationID$-$Number%05d$.m4s'", quote(d / "o.mpd")}) &&
            run({picture, sound, "-map 0:v -map 1:a", h264, "-c:a libopus -b:a 48k",
                 "-f dash -seg_duration 1 -use_template 1 -use_timeline 1",
                 "-adaptation_sets 'id=0,streams=v id=1,streams=a'",
                 "-init_seg_name 'p-init$RepresentationID$.m4s'",
                 "-media_seg_name 'p-$RepresentationID$-$Number%05d$.m4s'", quote(d / "p.mpd")}) &&
            // The picture, and the sound on a clock 2 s ahead, each in one
            // file that a SegmentList names in byte ranges.
            run({picture, h264, "-f dash -single_file 1 -seg_duration 1", quote(d / "lv.mpd")}) &&
            run({sound, "-c:a aac -b:a 48k -output_ts_offset 2",
                 "-f dash -single_file 1 -seg_duration 1", quote(d / "la.mpd")});
        if (!ok_)
            return;
        packed_audio("aac", "a");
        packed_audio("mp3", "m");
        ts_behind_map();
        dash_of_ts();
        encrypted_init();
        dash_with_language();
        hls_with_language();
        discontinuity("codec", "h0");
        discontinuity("size", "w0");
        packed_rendition();
        hls_audio_late();
        dash_audio_late();
        dash_single_files();
        for (const auto& file : files_of(dir_.path(), "p-"))
            files_["/dashopus/" + file.filename().string()] = read_file(file);
        files_["/dashopus/manifest.mpd"] = read_file(d / "p.mpd");
    }

    // As kept, with where its tracks start.
    Media(stream_testing::MediaFolder folder, stream_testing::MediaRecord& record)
        : ServedMedia(std::move(folder), record) {
        record.take(starts);
    }
    void keep(stream_testing::MediaRecord& record) const {
        ServedMedia::keep(record);
        record.put(starts);
    }

    // Where the source has each track start, in seconds on the
    // presentation's clock: video, then audio.
    std::map<std::string, std::pair<double, double>> starts;

    // Every stream of the file, one a line: "video", or "audio" followed by
    // ",language" when the file names one other than "und". An MPEG-TS file
    // lists its programs' streams first, in a block of their own.
    static std::string streams(const std::filesystem::path& file) {
        const std::string out = run_shell(
            "ffprobe -v error -show_entries stream=codec_type:stream_tags=language "
            "-of csv=p=0 " +
            quote(file));
        const auto blank = out.rfind("\n\n");
        std::istringstream lines(blank == std::string::npos ? out : out.substr(blank + 2));
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("video") || line.ends_with(",und"))
                line = line.substr(0, line.find(','));
            kept += line + "\n";
        }
        return kept;
    }

    // The first timestamps of the file's video stream and audio stream.
    static std::pair<double, double> stream_starts(const std::filesystem::path& file) {
        std::istringstream lines(
            run_shell("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " +
                      quote(file)));
        std::pair<double, double> starts{-100, -100};
        for (std::string line; std::getline(lines, line);) {
            const double at = std::strtod(line.c_str() + line.find(',') + 1, nullptr);
            if (line.starts_with("video,"))
                starts.first = at;
            if (line.starts_with("audio,"))
                starts.second = at;
        }
        return starts;
    }

    static double duration(const std::filesystem::path& file) {
        const std::string out =
            run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(file));
        return out.empty() ? 0 : std::strtod(out.c_str(), nullptr);
    }

  private:
    static bool run(std::initializer_list<std::string> parts) {
        return stream_testing::run_ffmpeg(parts);
    }

    // Segments of raw ADTS or MP3 frames, each behind its timestamp tag,
    // stamped on the clock of the layouts' MPEG-TS pictures (from FFmpeg's
    // 1.4 s), as a packager stamps sound beside its picture.
    void packed_audio(const std::string& type, const std::string& prefix) {
        std::vector<std::string> names;
        std::uint64_t timestamp = 126000;
        for (const auto& file : files_of(dir_.path(), prefix)) {
            const std::string name = file.filename().string();
            files_["/" + type + "/" + name] = timestamp_tag(timestamp) + read_file(file);
            names.push_back(name);
            timestamp += 90000;
        }
        files_["/" + type + "/index.m3u8"] = playlist_of(names);
    }

    // MPEG-TS segments whose PAT, PMT and SDT packets were taken out into
    // an initialisation section.
    void ts_behind_map() {
        std::string init;
        std::vector<std::string> names;
        for (const auto& file : files_of(dir_.path(), "t0")) {
            const std::string data = read_file(file);
            std::string kept;
            for (std::size_t at = 0; at + 188 <= data.size(); at += 188) {
                const std::string packet = data.substr(at, 188);
                const int pid = ((packet[1] & 0x1F) << 8) | static_cast<unsigned char>(packet[2]);
                if (pid == 0 || pid == 0x11 || pid == 0x1000) {
                    if (names.empty() && init.size() < 3 * 188)
                        init += packet;
                    continue;
                }
                kept += packet;
            }
            names.push_back(file.filename().string());
            files_["/tsmap/" + names.back()] = kept;
        }
        files_["/tsmap/init.ts"] = init;
        files_["/tsmap/index.m3u8"] = playlist_of(names, "#EXT-X-MAP:URI=\"init.ts\"\n");
    }

    // A video and an audio representation of MPEG-TS segments.
    void dash_of_ts() {
        std::string mpd =
            "<?xml version=\"1.0\"?>\n"
            "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
            "mediaPresentationDuration=\"PT3S\" minBufferTime=\"PT1S\" "
            "profiles=\"urn:mpeg:dash:profile:mp2t-simple:2011\">\n<Period>\n";
        for (const auto& [kind, prefix] : {std::pair{"video", "v0"}, std::pair{"audio", "s0"}}) {
            mpd += std::string("<AdaptationSet mimeType=\"") + kind + "/MP2T\">\n" +
                   "<Representation id=\"" + kind + "\" bandwidth=\"100000\" codecs=\"" +
                   (std::string(kind) == "video" ? "avc1.42c00c" : "mp4a.40.2") +
                   "\">\n<SegmentList duration=\"1\">\n";
            for (const auto& file : files_of(dir_.path(), prefix)) {
                const std::string name = file.filename().string();
                files_["/dashts/" + name] = read_file(file);
                mpd += "<SegmentURL media=\"" + name + "\"/>\n";
            }
            mpd += "</SegmentList>\n</Representation>\n</AdaptationSet>\n";
        }
        files_["/dashts/manifest.mpd"] = mpd + "</Period>\n</MPD>\n";
    }

    // fMP4 whose initialisation section and segments are encrypted with the
    // key line that comes before the EXT-X-MAP tag.
    void encrypted_init() {
        const auto encrypt = [&](const std::filesystem::path& file) {
            const auto out = dir_.path() / (file.filename().string() + ".enc");
            int status = 0;
            run_shell("openssl enc -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex + " -in " +
                          quote(file) + " -out " + quote(out),
                      &status);
            return status == 0 ? read_file(out) : std::string();
        };
        std::vector<std::string> names;
        for (const auto& file : files_of(dir_.path(), "f0")) {
            names.push_back(file.filename().string());
            files_["/encinit/" + names.back()] = encrypt(file);
        }
        files_["/encinit/f-init.mp4"] = encrypt(dir_.path() / "f-init.mp4");
        std::string key;
        for (std::size_t i = 0; i < kKeyHex.size(); i += 2)
            key.push_back(static_cast<char>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
        files_["/encinit/k.key"] = key;
        files_["/encinit/index.m3u8"] =
            playlist_of(names, "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x" + kIvHex +
                                   "\n#EXT-X-MAP:URI=\"f-init.mp4\"\n");
    }

    // ffmpeg's own DASH, whose audio names no language, with lang="rus" on
    // the audio set.
    void dash_with_language() {
        for (const auto& file : files_of(dir_.path(), "d-"))
            files_["/dashlang/" + file.filename().string()] = read_file(file);
        std::string mpd = read_file(dir_.path() / "d.mpd");
        const auto audio = mpd.find("contentType=\"audio\"");
        if (audio == std::string::npos) {
            ok_ = false;
            return;
        }
        mpd.insert(audio, "lang=\"rus\" ");
        files_["/dashlang/manifest.mpd"] = mpd;
    }

    // A master whose Russian sound (LANGUAGE="ru") has a playlist of its
    // own, of segments that name no language.
    void hls_with_language() {
        for (const auto& file : files_of(dir_.path(), "s0"))
            files_["/hlslang/" + file.filename().string()] = read_file(file);
        files_["/hlslang/s.m3u8"] = read_file(dir_.path() / "s.m3u8");
        master_with_rendition("/hlslang/",
                              "LANGUAGE=\"ru\",NAME=\"Русский\",DEFAULT=YES,AUTOSELECT=YES,"
                              "URI=\"s.m3u8\"",
                              "mp4a.40.2");
    }

    // A master in `folder` of the H.264 video ("v0" segments) beside the
    // sound rendition of `attributes` (those after GROUP-ID), in `codec`.
    void master_with_rendition(const std::string& folder, const std::string& attributes,
                               const std::string& codec) {
        for (const auto& file : files_of(dir_.path(), "v0"))
            files_[folder + file.filename().string()] = read_file(file);
        files_[folder + "v.m3u8"] = read_file(dir_.path() / "v.m3u8");
        files_[folder + "master.m3u8"] =
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\"," + attributes +
            "\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,CODECS=\"avc1.42c00c," +
            codec + "\",AUDIO=\"aud\"\nv.m3u8\n";
    }

    // Three H.264 segments, an EXT-X-DISCONTINUITY, then the segments of
    // `prefix`: HEVC ("h0") or H.264 of another picture size ("w0").
    void discontinuity(const std::string& folder, const std::string& prefix) {
        std::vector<std::string> names;
        std::string second;
        for (const auto& start : {"v0", prefix.c_str()}) {
            for (const auto& file : files_of(dir_.path(), start)) {
                names.push_back(file.filename().string());
                files_["/" + folder + "/" + names.back()] = read_file(file);
                if (start != std::string("v0") && second.empty())
                    second = names.back();
            }
        }
        std::string text = playlist_of(names);
        text.insert(text.find("#EXTINF:1.0,\n" + second), "#EXT-X-DISCONTINUITY\n");
        files_["/" + folder + "/index.m3u8"] = text;
    }

    // A master whose sound is a rendition of packed MP3, beside H.264 video.
    void packed_rendition() {
        for (const auto& [path, body] : std::map(files_)) {
            if (path.starts_with("/mp3/"))
                files_["/packed/" + path.substr(5)] = body;
        }
        master_with_rendition(
            "/packed/", "NAME=\"MP3\",DEFAULT=YES,AUTOSELECT=YES,URI=\"index.m3u8\"", "mp4a.40.34");
    }

    // A master whose sound's playlist starts one piece later than the
    // picture's.
    void hls_audio_late() {
        for (const auto& prefix : {"v0", "s0"}) {
            for (const auto& file : files_of(dir_.path(), prefix))
                files_["/hlslate/" + file.filename().string()] = read_file(file);
        }
        files_["/hlslate/v.m3u8"] = read_file(dir_.path() / "v.m3u8");
        std::string audio = read_file(dir_.path() / "s.m3u8");
        const auto first = audio.find("#EXTINF:");
        const auto second = audio.find("#EXTINF:", first + 1);
        const auto sequence = audio.find("#EXT-X-MEDIA-SEQUENCE:0");
        if (first == std::string::npos || second == std::string::npos ||
            sequence == std::string::npos) {
            ok_ = false;
            return;
        }
        audio.erase(first, second - first);
        audio.replace(sequence, 23, "#EXT-X-MEDIA-SEQUENCE:1");
        files_["/hlslate/s.m3u8"] = audio;
        files_["/hlslate/master.m3u8"] =
            "#EXTM3U\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"s.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,"
            "CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n"
            "v.m3u8\n";
        starts["/hlslate/master.m3u8"] = {first_timestamp(dir_.path() / "v000.ts"),
                                          first_timestamp(dir_.path() / "s001.ts")};
    }

    // ffmpeg's DASH whose audio set starts one piece later (startNumber 2,
    // the first S at the second piece's t), as dash.js's "audio gap at
    // start" manifests do; and the same with the sound's pieces on a clock
    // 10 s ahead, which the set's presentationTimeOffset takes back.
    void dash_audio_late() {
        const std::string mpd = read_file(dir_.path() / "d.mpd");
        const std::string ahead = read_file(dir_.path() / "o.mpd");
        const auto audio = mpd.find("contentType=\"audio\"");
        const auto from = mpd.find("<SegmentTemplate", audio);
        const auto to = mpd.find("</SegmentTemplate>", from);
        if (audio == std::string::npos || from == std::string::npos || to == std::string::npos) {
            ok_ = false;
            return;
        }
        const auto pieces = timeline(mpd.substr(audio));
        const auto ahead_pieces = timeline(ahead);
        const double scale = timescale(mpd.substr(audio));
        if (pieces.size() < 2 || ahead_pieces.size() < 2 || timescale(ahead) != scale) {
            ok_ = false;
            return;
        }
        // The audio set's template from its second piece on, over the files
        // `prefix`-init1.m4s and `prefix`-1-{number}.m4s.
        const auto late = [&](const auto& list, const std::string& prefix, std::uint64_t offset) {
            std::string element = "<SegmentTemplate timescale=\"" +
                                  std::to_string(static_cast<std::uint64_t>(scale)) +
                                  "\" presentationTimeOffset=\"" + std::to_string(offset) +
                                  "\" initialization=\"" + prefix + "-init1.m4s\" media=\"" +
                                  prefix + "-1-$Number%05d$.m4s\" startNumber=\"2\">\n" +
                                  "<SegmentTimeline>\n<S t=\"" + std::to_string(list[1].first) +
                                  "\" d=\"" + std::to_string(list[1].second) + "\" />\n";
            for (std::size_t i = 2; i < list.size(); ++i)
                element += "<S d=\"" + std::to_string(list[i].second) + "\" />\n";
            return element + "</SegmentTimeline>\n</SegmentTemplate>";
        };
        const auto serve = [&](const std::string& folder, const std::string& element,
                               double audio_start) {
            for (const auto& file : files_of(dir_.path(), "d-"))
                files_[folder + file.filename().string()] = read_file(file);
            std::string manifest = mpd;
            manifest.replace(from, to + std::string_view("</SegmentTemplate>").size() - from,
                             element);
            files_[folder + "manifest.mpd"] = manifest;
            starts[folder + "manifest.mpd"] = {0.0, audio_start};
        };
        serve("/dashlate/", late(pieces, "d", 0), static_cast<double>(pieces[1].first) / scale);
        const auto offset = static_cast<std::uint64_t>(10 * scale);
        serve("/dashpto/", late(ahead_pieces, "o", offset),
              static_cast<double>(ahead_pieces[1].first - offset) / scale);
        // The sound 10 s ahead, under the audio representation's id ("1").
        for (const auto& file : files_of(dir_.path(), "o-")) {
            std::string name = file.filename().string();
            if (name == "o-init0.m4s") {
                name = "o-init1.m4s";
            } else if (name.starts_with("o-0-")) {
                name = "o-1-" + name.substr(4);
            }
            files_["/dashpto/" + name] = read_file(file);
        }
    }

    // The picture and the sound ahead of it, each one file, as a SegmentList
    // of byte ranges and as a SegmentBase (the whole file), the sound's
    // presentationTimeOffset taking its 2 s back: the tracks start together.
    void dash_single_files() {
        const std::string picture = read_file(dir_.path() / "lv.mpd");
        std::string sound = read_file(dir_.path() / "la.mpd");
        const auto from = sound.find("<AdaptationSet");
        const auto to = sound.find("</AdaptationSet>");
        const auto at = picture.find("</AdaptationSet>");
        if (from == std::string::npos || to == std::string::npos || at == std::string::npos) {
            ok_ = false;
            return;
        }
        sound = sound.substr(from, to - from) + "</AdaptationSet>";
        for (std::size_t id = sound.find("id=\"0\""); id != std::string::npos;
             id = sound.find("id=\"0\"", id))
            sound.replace(id, 6, "id=\"1\"");
        const auto scale = sound.find("timescale=\"", sound.find("<SegmentList"));
        if (scale == std::string::npos) {
            ok_ = false;
            return;
        }
        const std::string offset = " presentationTimeOffset=\"" +
                                   std::to_string(2 * std::stoull(sound.substr(scale + 11))) +
                                   "\" ";
        sound.insert(scale - 1, offset);
        const std::string list =
            picture.substr(0, at + 16) + "\n" + sound + picture.substr(at + 16);
        // The same, each SegmentList a SegmentBase with its attributes.
        std::string base = list;
        for (auto open = base.find("<SegmentList"); open != std::string::npos;
             open = base.find("<SegmentList", open)) {
            const auto close = base.find("</SegmentList>", open);
            const auto head_end = base.find('>', open);
            std::string head = base.substr(open, head_end - open);
            head.replace(0, 12, "<SegmentBase");
            base.replace(open, close + 14 - open, head + "/>");
        }
        for (const auto& file : {"lv-stream0.mp4", "la-stream0.mp4"}) {
            files_["/dashlist/" + std::string(file)] = read_file(dir_.path() / file);
            files_["/dashbase/" + std::string(file)] = read_file(dir_.path() / file);
        }
        files_["/dashlist/manifest.mpd"] = list;
        files_["/dashbase/manifest.mpd"] = base;
        const std::pair<double, double> start = {
            first_timestamp(dir_.path() / "lv-stream0.mp4"),
            first_timestamp(dir_.path() / "la-stream0.mp4") - 2};
        starts["/dashlist/manifest.mpd"] = start;
        starts["/dashbase/manifest.mpd"] = start;
    }

    // The timescale of the first SegmentTemplate in `mpd` (1 without one).
    static double timescale(const std::string& mpd) {
        const auto at = mpd.find("timescale=\"", mpd.find("<SegmentTemplate"));
        return at == std::string::npos ? 1 : std::strtod(mpd.c_str() + at + 11, nullptr);
    }

    // The (t, d) of each piece of the first SegmentTimeline in `mpd`.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> timeline(const std::string& mpd) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
        const auto end = mpd.find("</SegmentTimeline>");
        std::uint64_t t = 0;
        for (auto at = mpd.find("<S ");
             at != std::string::npos && (end == std::string::npos || at < end);
             at = mpd.find("<S ", at + 1)) {
            const std::string element = mpd.substr(at, mpd.find("/>", at) - at);
            const auto number = [&](const std::string& name) -> std::optional<std::uint64_t> {
                const auto found = element.find(" " + name + "=\"");
                if (found == std::string::npos)
                    return std::nullopt;
                return std::stoull(element.substr(found + name.size() + 3));
            };
            t = number("t").value_or(t);
            const std::uint64_t d = number("d").value_or(0);
            for (std::uint64_t k = 0; k <= number("r").value_or(0); ++k) {
                pieces.emplace_back(t, d);
                t += d;
            }
        }
        return pieces;
    }

    // The first timestamp of a file, as ffprobe gives it.
    static double first_timestamp(const std::filesystem::path& file) {
        const std::string out = run_shell(
            "ffprobe -v error -show_entries format=start_time -of csv=p=0 " + quote(file));
        return out.empty() ? 0 : std::strtod(out.c_str(), nullptr);
    }
};

using StreamLayoutsTest = stream_testing::RealStreamsTest<Media>;

// The tools read each joined track as what its bytes are, whatever the
// playlist or manifest let one guess, and the saved file is named for it.
TEST_F(StreamLayoutsTest, ContainerIsReadFromTheBytes) {
    struct Case {
        std::string path;
        bool audio_only;        // the analysis offers the first row as sound alone
        std::string extension;  // of the saved file
        std::string streams;
    };
    const Case cases[] = {
        {"/aac/index.m3u8", true, ".aac", "audio\n"},
        {"/mp3/index.m3u8", true, ".mp3", "audio\n"},
        {"/tsmap/index.m3u8", false, ".ts", "video\naudio\n"},
        {"/dashts/manifest.mpd", false, ".mp4", "video\naudio\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto info = analyze(c.path);
        ASSERT_TRUE(info) << info.error().message();
        ASSERT_FALSE(info->variants.empty());
        const auto& row = info->variants[0];
        EXPECT_EQ(row.kind == core::VariantKind::audio_only, c.audio_only);
        const auto task =
            download(c.path, *info, {row.id, std::nullopt, core::OutputFormat::original});
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        EXPECT_EQ(saved.extension(), c.extension);
        EXPECT_EQ(Media::streams(saved), c.streams);
        EXPECT_NEAR(Media::duration(saved), 3.0, 0.5);
    }
}

TEST_F(StreamLayoutsTest, EncryptedInitSectionIsDecrypted) {
    auto info = analyze("/encinit/index.m3u8");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->protection.is_aes128());
    const auto task =
        download("/encinit/index.m3u8", *info, {"v0", std::nullopt, core::OutputFormat::original});
    ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
    EXPECT_EQ(Media::streams(task.output_path), "video\naudio\n");
    EXPECT_NEAR(Media::duration(task.output_path), 3.0, 0.5);
    EXPECT_EQ(server_.hits("/encinit/k.key"), 1);
}

// The language the manifest or the master playlist gives the sound is the
// saved audio stream's, though the media itself names none.
TEST_F(StreamLayoutsTest, AudioLanguageReachesTheSavedFile) {
    struct Case {
        std::string path;
        core::OutputFormat output;
        std::string streams;
    };
    const Case cases[] = {
        {"/dashlang/manifest.mpd", core::OutputFormat::original, "video\naudio,rus\n"},
        {"/hlslang/master.m3u8", core::OutputFormat::mkv, "video\naudio,rus\n"},
        // The sound alone, converted.
        {"/dashlang/manifest.mpd", core::OutputFormat::m4a, "audio,rus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::string(core::json_name(c.output)));
        auto info = analyze(c.path);
        ASSERT_TRUE(info) << info.error().message();
        ASSERT_FALSE(info->audio_tracks.empty());
        const auto task =
            download(c.path, *info, {info->variants[0].id, info->audio_tracks[0].id, c.output});
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(Media::streams(task.output_path), c.streams);
    }
}

// Packed audio saved alone or beside video carries none of the timestamp
// tags that start its segments, which the MP3 decoder reads as broken frames.
TEST_F(StreamLayoutsTest, PackedAudioJoinsWithoutItsTags) {
    // The sound alone as it came, and beside video in mkv.
    for (const std::string path : {"/aac/index.m3u8", "/mp3/index.m3u8", "/packed/master.m3u8"}) {
        SCOPED_TRACE(path);
        auto info = analyze(path);
        ASSERT_TRUE(info) << info.error().message();
        ASSERT_FALSE(info->variants.empty());
        const bool rendition = !info->audio_tracks.empty();
        const auto task =
            download(path, *info,
                     {info->variants[0].id,
                      rendition ? std::optional(info->audio_tracks[0].id) : std::nullopt,
                      rendition ? core::OutputFormat::mkv : core::OutputFormat::original});
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(Media::streams(task.output_path), rendition ? "video\naudio\n" : "audio\n");
        EXPECT_EQ(stream_testing::decode_errors(task.output_path), "");
        EXPECT_NEAR(Media::duration(task.output_path), 3.0, 0.5);
        if (!rendition) {
            EXPECT_EQ(read_file(task.output_path).find("ID3"), std::string::npos);
        }
    }
}

// Runs of another codec cannot be joined into one track: refused, in words
// that name the change. Another picture size in the same codec is saved.
TEST_F(StreamLayoutsTest, ACodecChangeAtADiscontinuityIsRefused) {
    for (const auto output : {core::OutputFormat::mp4, core::OutputFormat::mkv}) {
        SCOPED_TRACE(core::json_name(output));
        auto info = analyze("/codec/index.m3u8");
        ASSERT_TRUE(info) << info.error().message();
        const auto task =
            download("/codec/index.m3u8", *info, {info->variants[0].id, std::nullopt, output});
        ASSERT_EQ(task.status, core::TaskStatus::failed);
        EXPECT_EQ(task.error.value_or(""),
                  "Поток меняет кодек видео посреди записи (h264 → hevc) - такое RUROV пока не "
                  "поддерживает");
    }

    auto info = analyze("/size/index.m3u8");
    ASSERT_TRUE(info) << info.error().message();
    const auto task = download("/size/index.m3u8", *info,
                               {info->variants[0].id, std::nullopt, core::OutputFormat::mp4});
    ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
    EXPECT_EQ(Media::streams(task.output_path), "video\n");
    EXPECT_EQ(stream_testing::decode_errors(task.output_path), "");
}

// The sound starts where the source has it start against the picture: an
// audio playlist or set that begins one piece later, or whose pieces run on
// a clock the manifest's presentationTimeOffset takes back (in a
// SegmentTemplate, a SegmentList or a SegmentBase), plays in step with the
// picture; the time before the earlier track is taken off.
TEST_F(StreamLayoutsTest, TracksKeepTheirStart) {
    struct Case {
        std::string path;
        core::OutputFormat output;
        bool later = true;  // the sound starts a piece later
    };
    const Case cases[] = {
        {"/hlslate/master.m3u8", core::OutputFormat::original},
        {"/hlslate/master.m3u8", core::OutputFormat::mkv},
        {"/dashlate/manifest.mpd", core::OutputFormat::original},
        {"/dashpto/manifest.mpd", core::OutputFormat::mkv},
        {"/dashlist/manifest.mpd", core::OutputFormat::original, false},
        {"/dashbase/manifest.mpd", core::OutputFormat::original, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::string(core::json_name(c.output)));
        const auto task = download_first_row(c.path, c.output);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const auto [video, audio] = media_->starts.at(c.path);
        if (c.later) {
            ASSERT_GT(audio - video, 0.9);  // one piece
        }
        const auto saved = Media::stream_starts(task.output_path);
        EXPECT_NEAR(saved.second - saved.first, audio - video, 0.03);
        EXPECT_NEAR(std::min(saved.first, saved.second), 0.0, 0.03);
    }
}

// Each output the page offers for a row works on streams whose codec the
// chosen container cannot hold as it comes (packed MP3 as M4A, Opus as M4A
// or MOV): that sound is made anew. Only sound from a stream without any is
// refused, before FFmpeg runs, in the user's words.
TEST_F(StreamLayoutsTest, EveryOfferedOutputWorks) {
    struct Case {
        std::string path;
        core::OutputFormat output;
        std::string codecs;  // of the saved file; empty: the download fails
    };
    const Case cases[] = {
        {"/mp3/index.m3u8", core::OutputFormat::m4a, "aac,audio\n"},
        {"/dashopus/manifest.mpd", core::OutputFormat::m4a, "aac,audio\n"},
        {"/dashopus/manifest.mpd", core::OutputFormat::mov, "h264,video\naac,audio\n"},
        {"/dashopus/manifest.mpd", core::OutputFormat::mp4, "h264,video\nopus,audio\n"},
        {"/hlslate/v.m3u8", core::OutputFormat::mp3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::string(core::json_name(c.output)));
        const auto task = download_first_row(c.path, c.output);
        if (c.codecs.empty()) {
            ASSERT_EQ(task.status, core::TaskStatus::failed);
            EXPECT_EQ(task.error.value_or(""),
                      "В этой записи нет звука - сохранить из неё только звук нельзя, выберите "
                      "видеоформат");
            continue;
        }
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(stream_testing::stream_codecs(task.output_path), c.codecs);
    }
}

}  // namespace
}  // namespace rurov::download
