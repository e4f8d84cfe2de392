// The suites' media kept for a build of the test program: made by the first
// process that needs it, read by the others, never read half made or after
// a failed making, and not waited on forever when its maker dies.

#include "rurov/testing/kept_media.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "real_streams_fixture.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::download {
namespace {

using namespace stream_testing;
using rurov::testing::build_key;
using rurov::testing::media_lock;
namespace fs = std::filesystem;

// Media that writes one piece into its folder and serves it, counting how
// often it was made; made whole unless `fails` is set.
class CountedMedia : public ServedMedia {
  public:
    using ServedMedia::ServedMedia;
    explicit CountedMedia(MediaFolder folder) : ServedMedia(std::move(folder)) {
        ++made;
        write_file(dir_ / "piece.ts", "the piece");
        files_["/piece.ts"] = read_file(dir_ / "piece.ts");
        ok_ = !fails;
    }

    const fs::path& folder() const { return dir_.path(); }

    static inline std::atomic<int> made = 0;
    static inline std::atomic<bool> fails = false;
};

class KeptMediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CountedMedia::made = 0;
        CountedMedia::fails = false;
    }

    std::unique_ptr<CountedMedia> media() const {
        return kept_media<CountedMedia>(root_, "Counted");
    }

    // The folder kept for this build of the program.
    fs::path kept() const { return root_ / ("Counted-" + build_key()); }

    // The names under the root, other than the lock.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (entry.path().extension() != ".lock")
                out.push_back(entry.path().filename().string());
        }
        std::ranges::sort(out);
        return out;
    }

    rurov::testing::TempDir dir_;
    fs::path root_ = dir_ / "test-media";
};

TEST_F(KeptMediaTest, MadeOnceThenReadAsMadeByTheProcessesAfter) {
    const auto first = media();
    ASSERT_TRUE(first->ok());
    const auto second = media();
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(CountedMedia::made, 1);
    EXPECT_EQ(second->files(), first->files());
    EXPECT_EQ(second->files().at("/piece.ts"), "the piece");
    // Both read the kept folder, which holds what the making wrote.
    EXPECT_EQ(first->folder(), kept() / "media");
    EXPECT_EQ(second->folder(), kept() / "media");
    EXPECT_EQ(read_file(second->folder() / "piece.ts"), "the piece");
    EXPECT_EQ(names(), std::vector<std::string>{kept().filename().string()});
}

TEST_F(KeptMediaTest, AFailedMakingIsNotKeptAndIsTriedAgain) {
    CountedMedia::fails = true;
    EXPECT_FALSE(media()->ok());
    EXPECT_FALSE(media()->ok());
    EXPECT_EQ(CountedMedia::made, 2);
    EXPECT_FALSE(fs::exists(kept()));
    CountedMedia::fails = false;
    EXPECT_TRUE(media()->ok());
    EXPECT_EQ(CountedMedia::made, 3);
    EXPECT_EQ(names(), std::vector<std::string>{kept().filename().string()});
}

// What a maker cut short leaves, what another build kept, and a record that
// cannot be read: none of it is read, all of it is cleared, and the media is
// made anew. Another suite's media stays.
TEST_F(KeptMediaTest, NothingHalfMadeOrOfAnotherBuildIsRead) {
    const std::pair<std::string, std::string> leftovers[] = {
        {"Counted-" + build_key() + ".making", "3:abc"},  // a making cut short, record written
        {"Counted-" + build_key(), "1:1"},                // a record that breaks off
        {"Counted-1-2-3", "1:11:19:/piece.ts5:stale"},    // another build's whole record
    };
    for (const auto& [name, record] : leftovers) {
        SCOPED_TRACE(name);
        fs::remove_all(root_);
        write_file(root_ / name / "record", record);
        write_file(root_ / name / "media" / "piece.ts", "stale");
        write_file(root_ / "Other-1-2-3" / "record", "kept");
        CountedMedia::made = 0;
        const auto read = media();
        ASSERT_TRUE(read->ok());
        EXPECT_EQ(CountedMedia::made, 1);
        EXPECT_EQ(read->files().at("/piece.ts"), "the piece");
        EXPECT_EQ(read_file(kept() / "media" / "piece.ts"), "the piece");
        EXPECT_EQ(names(), (std::vector<std::string>{kept().filename().string(), "Other-1-2-3"}));
    }
}

TEST_F(KeptMediaTest, ProcessesAtOnceWaitForOneMaker) {
    std::vector<std::unique_ptr<CountedMedia>> got(4);
    {
        std::vector<std::jthread> takers;
        for (auto& one : got)
            takers.emplace_back([&] { one = media(); });
    }
    EXPECT_EQ(CountedMedia::made, 1);
    for (const auto& one : got) {
        ASSERT_TRUE(one && one->ok());
        EXPECT_EQ(one->files().at("/piece.ts"), "the piece");
    }
}

// A maker killed while it holds the lock lets it go with its life: the
// next process makes the media itself.
TEST_F(KeptMediaTest, AMakerThatDiesIsNotWaitedOn) {
    // What it had made so far.
    write_file(root_ / ("Counted-" + build_key() + ".making") / "media" / "piece.ts", "half");
    const fs::path lock_file = root_ / "Counted.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        const auto lock = media_lock(lock_file);
        (void)::write(ready[1], lock ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    const auto got = ::read(ready[0], &held, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(maker, SIGKILL);
    int status = 0;
    ::waitpid(maker, &status, 0);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(held, '1');
    const auto read = media();
    ASSERT_TRUE(read->ok());
    EXPECT_EQ(CountedMedia::made, 1);
    EXPECT_EQ(read_file(read->folder() / "piece.ts"), "the piece");
}

// A struct kept by the fields it ties.
struct Shape {
    std::string name;
    std::vector<double> times;
    bool closed = false;

    auto fields() { return std::tie(name, times, closed); }
    auto fields() const { return std::tie(name, times, closed); }
};

TEST(MediaRecordTest, EveryValueComesBackAsWritten) {
    const std::string text = std::string("1:2:\0bin\n", 9);
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> segments = {
        {"prog", {{"#EXTINF:2.000000,", "prog000.ts"}, {"#EXTINF:1.5,", "prog001.ts"}}},
        {"", {}},
    };
    const std::map<std::string, std::pair<double, double>> starts = {{"/a.mpd", {0.1, -4.02}},
                                                                     {"/b.mpd", {1e-300, 1.0 / 3}}};
    const std::vector<Shape> shapes = {{"one", {0.5, 2}, true}, {"", {}, false}};
    MediaRecord record;
    record.put(text);
    record.put(segments);
    record.put(starts);
    record.put(shapes);
    record.put(true);
    record.put(std::size_t{12345678901});

    MediaRecord read(record.text());
    std::string text_read;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> segments_read;
    std::map<std::string, std::pair<double, double>> starts_read;
    std::vector<Shape> shapes_read;
    bool flag = false;
    std::size_t count = 0;
    read.take(text_read);
    read.take(segments_read);
    read.take(starts_read);
    read.take(shapes_read);
    read.take(flag);
    read.take(count);
    EXPECT_TRUE(read.read_whole());
    EXPECT_EQ(text_read, text);
    EXPECT_EQ(segments_read, segments);
    EXPECT_EQ(starts_read, starts);
    ASSERT_EQ(shapes_read.size(), shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ(shapes_read[i].name, shapes[i].name);
        EXPECT_EQ(shapes_read[i].times, shapes[i].times);
        EXPECT_EQ(shapes_read[i].closed, shapes[i].closed);
    }
    EXPECT_TRUE(flag);
    EXPECT_EQ(count, 12345678901U);
}

TEST(MediaRecordTest, ARecordThatIsNotWholeIsSaidSo) {
    // Each taken as a string, a flag, then a count of strings.
    struct Case {
        const char* name;
        std::string text;
        bool whole;
    };
    const Case cases[] = {
        {"whole", "0:1:11:0", true},
        {"cut in a value", "5:ab", false},
        {"a length past the end", "99:abc1:11:0", false},
        {"a length that is no number", "x:abc1:11:0", false},
        {"no colon", "3abc", false},
        {"a flag that is neither", "0:1:21:0", false},
        {"a count that is no number", "0:1:11:-", false},
        {"a count past what follows", "0:1:11:9", false},
        {"bytes left over", "0:1:11:0junk", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        MediaRecord read(c.text);
        std::string value;
        bool flag = false;
        std::vector<std::string> values;
        read.take(value);
        read.take(flag);
        read.take(values);
        EXPECT_EQ(read.read_whole(), c.whole) << c.name;
    }
}

}  // namespace
}  // namespace rurov::download
