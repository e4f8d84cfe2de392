// Manifests written by Debian's ffmpeg in its five ways of addressing
// segments: the expansion must name exactly the files ffmpeg wrote, and the
// init segment followed by the media segments must decode.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "dash_test_util.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::providers {
namespace {

namespace fs = std::filesystem;
using testing::parse_message;
using testing::test_url;

// One row per addressing mode. The name serves as a folder name, a part of the made-up URL and the
// gtest parameter name, so it must be unique and hold only letters, digits and underscores. The
// options are pasted into a shell command as they stand.
struct Mode {
    const char* name;
    const char* options;
};

// ALAC, unlike AAC, has no encoder priming, so ffmpeg's $Time$ file names
// agree with the times it writes into the timeline.
constexpr const char* kSource =
    "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
    "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a "
    "alac "
    "-seg_duration 1 -adaptation_sets 'id=0,streams=v id=1,streams=a'";

// The name "single" is compared again at the end of the test. In the "time" row the single quotes
// keep the shell from expanding $RepresentationID$ and $Time$ as variables.
const Mode kModes[] = {
    {"timeline", "-use_timeline 1"},
    {"duration", "-use_timeline 0"},
    {"list", "-use_template 0"},
    {"single", "-use_template 0 -single_file 1"},
    {"time", "-use_timeline 1 -media_seg_name 'chunk-$RepresentationID$-$Time$.$ext$'"},
};

// The status stays -1 until the command has been waited for, so a command that could not be
// started does not pass for success.
struct Output {
    int status = -1;
    std::string text;  // standard output and standard error together
};

// Runs a shell command under a time limit, collecting its output.
Output run(const std::string& command) {
    Output out;
    // The deleter closes the pipe if appending to the text throws; it is not called for a null
    // pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    char buf[4096];
    // Reading goes on until fread gives 0, so the command can finish its output before it is
    // waited for.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;)
        out.text.append(buf, n);
    // Releasing the pointer first keeps the deleter from closing the pipe a second time. The value
    // is a wait status: 0 means the command exited with code 0, and a run cut off by the time
    // limit gives something else.
    out.status = ::pclose(pipe.release());
    return out;
}

// A file that cannot be opened reads as an empty string, which the test uses to tell that a named
// file does not exist.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DashFfmpeg : public ::testing::TestWithParam<Mode> {
  protected:
    // Runs once for the suite, so the encodes are shared by the tests of all modes. The assertion
    // leaves this function at the first failing encode, and later modes then have no files.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<rurov::testing::TempDir>();
        for (const auto& mode : kModes) {
            const auto folder = dir_->path() / mode.name;
            fs::create_directories(folder);
            const auto r =
                run(std::string("ffmpeg -nostdin -v error -y ") + kSource + " " + mode.options +
                    " -f dash '" + (folder / "manifest.mpd").string() + "'");
            ASSERT_EQ(r.status, 0) << mode.name << ": " << r.text;
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static inline std::unique_ptr<rurov::testing::TempDir> dir_;
};

TEST_P(DashFfmpeg, ExpansionNamesTheWrittenFilesAndTheTracksDecode) {
    const Mode mode = GetParam();
    const auto folder = dir_->path() / mode.name;
    // Nothing is fetched from this address. It only gives the expansion a base, and the test
    // strips it again to find each file in the folder.
    const std::string prefix = std::string("http://media.test/dash/") + mode.name + "/";
    auto manifest =
        parse_mpd(test_url(prefix + "manifest.mpd"), read_file(folder / "manifest.mpd"));
    ASSERT_TRUE(manifest) << parse_message(manifest.error());
    EXPECT_EQ(manifest->duration_secs, 4.0);
    EXPECT_FALSE(manifest->drm);
    ASSERT_EQ(manifest->representations.size(), 2u);
    EXPECT_EQ(manifest->representations[0].kind, ContentKind::video);
    EXPECT_EQ(manifest->representations[1].kind, ContentKind::audio);

    std::set<std::string> named;
    // Per file, the byte ranges taken from it, in order.
    std::map<std::string, std::vector<ByteRange>> ranges;
    // Indexed like the representations. Video has 4 s * 25 = 100 frames; audio has 4 * 48000 =
    // 192000 samples, which at 4096 per ALAC frame is 46.875, so 47 frames.
    const char* const expected_probe[] = {"video,100\n", "audio,47\n"};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& rep = manifest->representations[k];
        auto segments = expand_segments(*manifest, rep.id);
        ASSERT_TRUE(segments) << parse_message(segments.error());
        ASSERT_TRUE(segments->init);
        // Four seconds cut every second, with a key frame every 25 frames, give four segments.
        EXPECT_EQ(segments->media_segments.size(), 4u);

        // The init segment goes first because the fragments after it cannot be decoded without its
        // track description.
        std::vector<DashSegment> all{*segments->init};
        for (std::size_t i = 0; i < segments->media_segments.size(); ++i)
            all.push_back(segments->media_segments[i]);
        std::string track;
        for (const auto& s : all) {
            const auto href = s.url.href();
            ASSERT_TRUE(href.starts_with(prefix)) << href;
            const auto name = href.substr(prefix.size());
            named.insert(name);
            const auto bytes = read_file(folder / name);
            ASSERT_FALSE(bytes.empty()) << name << " was not written";
            if (s.range) {
                ranges[name].push_back(*s.range);
                // Checked before the cut, because substr would quietly shorten a range that runs
                // past the end.
                ASSERT_LE(s.range->offset + s.range->length, bytes.size());
                track += bytes.substr(s.range->offset, s.range->length);
            } else {
                track += bytes;
            }
        }
        const auto track_path = folder / ("track-" + rep.id + ".mp4");
        // The temporary stream is closed at the end of this statement, so ffprobe sees the
        // complete file.
        std::ofstream(track_path, std::ios::binary) << track;
        const auto probe =
            run("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames "
                "-of csv=p=0 '" +
                track_path.string() + "'");
        EXPECT_EQ(probe.status, 0);
        // The text includes standard error, so a decoding error that ffprobe prints breaks the
        // match even when its exit code is 0.
        EXPECT_EQ(probe.text, expected_probe[k]) << mode.name << " " << rep.id;
        // The joined track lies in the same folder as the segments and must be gone before the
        // folder is listed below.
        fs::remove(track_path);
    }

    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != "manifest.mpd")
            written.insert(entry.path().filename().string());
    }
    // Set equality fails both for a file the expansion missed and for a name ffmpeg did not write.
    EXPECT_EQ(named, written) << mode.name;
    // Byte ranges cover their file from its first to its last byte, in order.
    for (const auto& [name, list] : ranges) {
        // The offset where the next range must start: after 0+800 and 800+500 it is 1300, which
        // must also be the file size if the list ends there.
        std::uint64_t next = 0;
        for (const auto& r : list) {
            EXPECT_EQ(r.offset, next) << name;
            next = r.offset + r.length;
        }
        EXPECT_EQ(next, fs::file_size(folder / name)) << name;
    }
    // Ranges must appear in the single-file mode and be absent from the others.
    EXPECT_EQ(!ranges.empty(), std::string_view(mode.name) == "single");
}

INSTANTIATE_TEST_SUITE_P(Modes, DashFfmpeg, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace rurov::providers
