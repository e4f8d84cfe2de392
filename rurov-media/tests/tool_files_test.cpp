// FFmpeg and ffprobe reach the files of a job only as the program opened
// them: a link or a pipe planted at the output's name is removed, never
// written through or waited on; an input renamed over after the start is
// not read in place of the file that was there; an input that is a link,
// a pipe or a file with a second name is refused before the tool starts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/listed_files.hpp"
#include "rurov/media/run_clock.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/testing/processes.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "tool_files.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ToolFiles, DescriptorPathsAndMuxers) {
    EXPECT_EQ(platform::descriptor_of("/dev/fd/7"), 7);
    EXPECT_EQ(platform::descriptor_of("/dev/fd/123"), 123);
    for (const char* other : {"/dev/fd/", "/dev/fd/7a", "/dev/fd/-1", "/dev/fd/7/x", "/dev/fd7",
                              "/proc/self/fd/7", "dev/fd/7"}) {
        EXPECT_EQ(platform::descriptor_of(other), std::nullopt) << other;
    }
    // As FFmpeg picks by the name (the same bytes come out with -f).
    const std::pair<const char*, const char*> muxers[] = {
        {"a/result.mp4", "mp4"}, {"result.M4A", "ipod"},     {"result.m4v", "ipod"},
        {"result.mov", "mov"},   {"result.mkv", "matroska"}, {"r.mka", "matroska"},
        {"r.webm", "webm"},      {"r.mp3", "mp3"},           {"r.wav", "wav"},
        {"r.ts", "mpegts"},      {"r.aac", "adts"},          {".mp4", ""},
        {"result", ""},          {"r.unknown", ""},
    };
    for (const auto& [name, muxer] : muxers)
        EXPECT_EQ(detail::muxer_for(name), muxer) << name;
}

class PlantedFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        run_system_ffmpeg(
            concat({kTestVideoInput,
                    kTestAudioInput,
                    {"-c:v", "mpeg4", "-c:a", "aac", "-shortest", (*dir_ / "av.mkv").string()}}));
        run_system_ffmpeg(concat({kTestAudioInput, {"-c:a", "aac", (*dir_ / "a.mkv").string()}}));
        run_system_ffmpeg(concat({kTestVideoInput, {"-c:v", "mpeg4", (*dir_ / "v.ts").string()}}));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static fs::path file(const char* name) { return *dir_ / name; }

    void SetUp() override {
        ASSERT_TRUE(testing::become_subreaper());
        fs::create_directories(outside_);
        std::ofstream(decoy_) << decoy_text_;
    }
    void TearDown() override {
        EXPECT_EQ(read_all(decoy_), decoy_text_) << "a file outside the job changed";
        EXPECT_TRUE(testing::wait_for([] {
            testing::reap_children();
            return testing::live_children().empty();
        }));
    }

    static std::size_t stream_count(const fs::path& media) {
        auto probe = probe_media("/usr/bin/ffprobe", media);
        EXPECT_TRUE(probe) << probe.error().text();
        return probe ? probe->streams.size() : 0;
    }

    // FFmpeg behind a script that first runs `hook` (a process of the same
    // user acting just before FFmpeg opens its files).
    fs::path hooked(const std::string& hook) {
        return write_script(work_ / "ffmpeg", hook + "\nexec /usr/bin/ffmpeg \"$@\"");
    }

    static inline std::unique_ptr<TempDir> dir_;
    TempDir tmp_;
    const fs::path work_ = tmp_ / "work";
    const fs::path outside_ = tmp_ / "outside";
    const fs::path decoy_ = outside_ / "decoy.bin";
    const std::string decoy_text_ = "a file of the user's own\n";
};

// Whatever stands at the output's name when the job starts, or is put
// there just before FFmpeg opens it, the output is the job's own file, made
// as with nothing planted, faststart's second pass included.
TEST_F(PlantedFiles, OutputNameIsNeverWrittenThrough) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> before;  // planted before the job starts
        std::string hook;                             // planted before FFmpeg runs ($O: the output)
        // Where FFmpeg's file is found after the run: at the name, under the
        // name it was moved to, or nowhere (its name was taken from it).
        std::optional<std::string> found = "result.mp4";
    };
    const std::string link = "ln -sfn '" + decoy_.string() + "' \"$O\"";
    const Row rows[] = {
        {"nothing", {}, ""},
        {"a link before the start", [&](const fs::path& o) { fs::create_symlink(decoy_, o); }, ""},
        {"a pipe before the start",
         [&](const fs::path& o) { ASSERT_EQ(::mkfifo(o.c_str(), 0600), 0); }, ""},
        {"a second name of the decoy", [&](const fs::path& o) { fs::create_hard_link(decoy_, o); },
         ""},
        {"a link as FFmpeg starts", {}, link, std::nullopt},
        {"a pipe as FFmpeg starts", {}, "rm -f \"$O\"; mkfifo \"$O\"", std::nullopt},
        {"the file moved away and a link put in its place as FFmpeg starts",
         {},
         "mv \"$O\" \"$O.gone\"; " + link,
         "result.mp4.gone"},
    };
    std::string reference;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        const fs::path output = work_ / "result.mp4";
        if (row.before)
            row.before(output);
        const auto tool = hooked("O='" + output.string() + "'\n" + row.hook);
        auto ran = run_ffmpeg(tool, RemuxJob{file("av.mkv"), output, "matroska"}, {}, {});
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(read_all(decoy_), decoy_text_);
        if (!row.found)
            continue;
        const fs::path made = work_ / *row.found;
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(made))) << made;
        const std::string bytes = read_all(made);
        if (reference.empty())
            reference = bytes;
        EXPECT_TRUE(bytes == reference) << "the output differs from the one nothing was planted at";
        EXPECT_EQ(stream_count(made), 2u);
    }
}

// An input renamed over as FFmpeg starts, or after ffprobe's start, is read
// as the file that stood there when the job began.
TEST_F(PlantedFiles, InputRenamedOverIsNotRead) {
    fs::create_directories(work_);
    const fs::path input = work_ / "track0.mkv";
    fs::copy_file(file("av.mkv"), input);
    fs::copy_file(file("a.mkv"), work_ / "other.mkv");
    const auto tool =
        hooked("mv '" + (work_ / "other.mkv").string() + "' '" + input.string() + "'");
    auto ran = run_ffmpeg(tool, RemuxJob{input, work_ / "result.mkv", "matroska"}, {}, {});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(stream_count(work_ / "result.mkv"), 2u) << "the file renamed over it was read";
    EXPECT_EQ(stream_count(input), 1u);  // the name holds the other file now
}

// An input that is no plain file of one name is refused before the tool
// starts, without waiting on a pipe; the message names the file.
TEST_F(PlantedFiles, InputThatIsNoPlainFileIsRefused) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Row rows[] = {
        {"a link", [&](const fs::path& p) { fs::create_symlink(file("av.mkv"), p); }},
        {"a pipe", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a second name", [&](const fs::path& p) { fs::create_hard_link(decoy_, p); }},
        {"a folder", [&](const fs::path& p) { fs::create_directories(p); }},
        {"nothing", [](const fs::path&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        const fs::path input = work_ / "track0.mkv";
        row.plant(input);
        auto ran = run_ffmpeg("/usr/bin/ffmpeg", RemuxJob{input, work_ / "result.mkv", "matroska"},
                              {}, {});
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, FfmpegError::Kind::file);
        EXPECT_TRUE(ran.error().text().starts_with(
            "Не удалось открыть файл для FFmpeg: " + input.string() + ": "))
            << ran.error().text();
        EXPECT_FALSE(fs::exists(work_ / "result.mkv"));
        auto probe = probe_media("/usr/bin/ffprobe", input);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error().kind, FfmpegError::Kind::probe);
        EXPECT_NE(probe.error().detail.find(input.string()), std::string::npos);
    }
}

// A file the caller holds open is handed over by its descriptor path as it
// is; FFmpeg's words name it by that path, a file opened here by its own.
TEST_F(PlantedFiles, HeldFilesPassAsTheyAreAndErrorsNameOurPaths) {
    fs::create_directories(work_);
    auto held = platform::lift_for_tools(
        platform::UniqueFd(::open(file("av.mkv").c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(held);
    const fs::path by_descriptor = platform::descriptor_path(held->get());
    auto ran = run_ffmpeg("/usr/bin/ffmpeg",
                          RemuxJob{by_descriptor, work_ / "result.mkv", "matroska"}, {}, {});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(stream_count(work_ / "result.mkv"), 2u);
    auto probe = probe_media("/usr/bin/ffprobe", by_descriptor, "matroska");
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->streams.size(), 2u);

    std::ofstream(work_ / "broken.mkv") << "not media";
    auto broken =
        run_ffmpeg("/usr/bin/ffmpeg", RemuxJob{work_ / "broken.mkv", work_ / "o.mkv"}, {}, {});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().stderr_tail.find((work_ / "broken.mkv").string()), std::string::npos)
        << broken.error().stderr_tail;
    EXPECT_EQ(broken.error().stderr_tail.find("/dev/fd/"), std::string::npos)
        << broken.error().stderr_tail;
}

// A list of ours names its file by the descriptor it is held at; the list's
// path holds a "|", which a name of the file would have cut.
TEST_F(PlantedFiles, ListNamesItsFileByDescriptor) {
    const fs::path folder = tmp_ / "a|b";
    fs::create_directories(folder);
    const fs::path track = folder / "track0.ts";
    fs::copy_file(file("v.ts"), track);
    auto held =
        platform::lift_for_tools(platform::UniqueFd(::open(track.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(held);
    const auto size = fs::file_size(track);
    const std::vector<ListedRun> runs = {{{0, size}, {{0, 1}, 0}}};
    const fs::path named = platform::descriptor_path(held->get());
    std::ofstream(folder / "runs.ffconcat") << run_list(named, 0x100, runs);
    const platform::UniqueFd list(::open((folder / "runs.ffconcat").c_str(), O_RDONLY | O_CLOEXEC));
    const ListedFiles listed(list.get(), {named});
    fs::remove(track);  // the name goes; the file is held
    auto ran = run_ffmpeg("/usr/bin/ffmpeg",
                          RemuxJob{folder / "runs.ffconcat", folder / "out.mkv", "concat"}, {}, {});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_GE(stream_count(folder / "out.mkv"), 1u);
}

// A list of ours has passed with it the descriptors its record names, never
// what its bytes read back as: a list whose record lives, one written anew
// over another, one whose record has ended, one never recorded, and one
// whose bytes read back as nothing (as a drive gives back a file still
// being written).
TEST(ListedFilesTest, AListPassesWhatItsRecordNames) {
    TempDir dir;
    const auto lifted = [](const fs::path& path) {
        auto fd = platform::lift_for_tools(
            platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
        EXPECT_TRUE(fd);
        return fd ? std::move(*fd) : platform::UniqueFd();
    };
    const platform::UniqueFd first = lifted(dir / "track0.ts");
    const platform::UniqueFd second = lifted(dir / "track1.ts");
    const fs::path first_named = platform::descriptor_path(first.get());
    const fs::path second_named = platform::descriptor_path(second.get());
    // What a tool is handed for a list held at `list`, the list first.
    const auto handed = [](const platform::UniqueFd& list) {
        detail::ToolFiles files;
        EXPECT_TRUE(files.input(platform::descriptor_path(list.get()), "concat"));
        platform::Command command;
        files.pass_to(command);
        return command.passed_fds;
    };
    const auto list_naming = [&](const char* name, const fs::path& named) {
        platform::UniqueFd list = lifted(dir / name);
        const std::string text = "ffconcat version 1.0\nfile '" + named.string() + "'\n";
        EXPECT_EQ(::pwrite(list.get(), text.data(), text.size(), 0),
                  static_cast<ssize_t>(text.size()));
        return list;
    };

    const platform::UniqueFd recorded = list_naming("recorded.ffconcat", first_named);
    {
        ListedFiles listed(recorded.get(), {first_named});
        EXPECT_EQ(handed(recorded), (std::vector<int>{recorded.get(), first.get()}));
        {
            const ListedFiles again(recorded.get(), {second_named});
            EXPECT_EQ(handed(recorded), (std::vector<int>{recorded.get(), second.get()}));
        }
        EXPECT_EQ(handed(recorded), (std::vector<int>{recorded.get(), first.get()}));
        // Moved, the record lives on in its new place.
        const ListedFiles moved(std::move(listed));
        EXPECT_EQ(handed(recorded), (std::vector<int>{recorded.get(), first.get()}));
    }
    EXPECT_EQ(handed(recorded), std::vector<int>{recorded.get()}) << "its record ended";

    const platform::UniqueFd unrecorded = list_naming("unrecorded.ffconcat", first_named);
    EXPECT_EQ(handed(unrecorded), std::vector<int>{unrecorded.get()});

    const platform::UniqueFd empty = lifted(dir / "empty.ffconcat");
    const ListedFiles listed(empty.get(), {first_named, second_named});
    EXPECT_EQ(handed(empty), (std::vector<int>{empty.get(), first.get(), second.get()}));
}

}  // namespace
}  // namespace rurov::media
