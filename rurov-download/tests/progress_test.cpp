#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manager_internal.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/progress.hpp"

namespace rurov::download {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

struct ProgressCase {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    std::uint64_t parts_done;
    std::uint64_t parts_total;
    std::optional<double> speed;
    std::optional<std::uint64_t> bytes_total;
    bool estimated;
    std::optional<std::uint64_t> eta;
};

TEST(MakeProgress, TotalsEstimatesAndRemainingTime) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<ProgressCase> cases = {
        {"known total", 0, 1000, 0, 0, 500.0, 1000, false, 2},
        {"ceil", 1, 1000, 0, 0, 3.0, 1000, false, 333},
        {"ceil up", 2, 1000, 0, 0, 3.0, 1000, false, 333},
        {"speed 1.0", 10, 1000, 0, 0, 1.0, 1000, false, std::nullopt},
        {"speed 0.5", 10, 1000, 0, 0, 0.5, 1000, false, std::nullopt},
        {"no speed", 10, 1000, 0, 0, std::nullopt, 1000, false, std::nullopt},
        {"done", 1000, 1000, 0, 0, std::nullopt, 1000, false, 0},
        {"past done", 1200, 1000, 0, 0, 10.0, 1000, false, 0},
        {"estimated", 5'000'000, kUnknown, 5, 20, 1'000'000.0, 20'000'000, true, 15},
        {"no parts done", 100, kUnknown, 0, 20, 10.0, std::nullopt, false, std::nullopt},
        {"no parts", 100, kUnknown, 3, 0, 10.0, std::nullopt, false, std::nullopt},
        {"estimate saturates", 1ull << 63, kUnknown, 1, 4, 10.0, kUnknown, true,
         922337203685477632},
        {"more parts than planned", 900, kUnknown, 3, 2, 10.0, 900, true, 0},
        {"nan speed", 10, 1000, 0, 0, nan, 1000, false, std::nullopt},
        {"infinite speed", 10, 1000, 0, 0, inf, 1000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::JobProgress p;
        p.bytes_done = c.done;
        p.bytes_total = c.total;
        p.parts_done = c.parts_done;
        p.parts_total = c.parts_total;
        const TaskProgress r = make_progress("id1", p, c.speed);
        EXPECT_EQ(r.id, "id1");
        EXPECT_EQ(r.bytes_done, c.done);
        EXPECT_EQ(r.bytes_total, c.bytes_total);
        EXPECT_EQ(r.total_estimated, c.estimated);
        EXPECT_EQ(r.eta_secs, c.eta);
        EXPECT_EQ(r.parts_done, c.parts_done);
        EXPECT_EQ(r.parts_total, c.parts_total);
    }
}

// Bytes of parts still in flight count in done but not in parts done: the
// estimate stands on the finished parts alone.
TEST(MakeProgress, EstimateStandsOnFinishedPartsOnly) {
    struct Case {
        const char* name;
        std::uint64_t done;
        std::uint64_t finished;
        std::uint64_t parts_done;
        std::uint64_t parts_total;
        std::uint64_t bytes_total;
    };
    const Case cases[] = {
        // 100 parts of 472 KB, 42 finished and 36 more half-way or further:
        // 37.0 MB done of 47.2 MB, not of 88 MB.
        {"many in flight", 37'000'000, 19'824'000, 42, 100, 47'200'000},
        {"nothing in flight", 19'824'000, 19'824'000, 42, 100, 47'200'000},
        {"estimate below done", 1000, 100, 1, 2, 1000},
        {"saturates", 1ull << 63, 1ull << 63, 1, 4, kUnknown},
        {"no finished bytes counted", 5'000'000, 0, 5, 20, 20'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::JobProgress p;
        p.bytes_done = c.done;
        p.parts_bytes = c.finished;
        p.parts_done = c.parts_done;
        p.parts_total = c.parts_total;
        const TaskProgress r = make_progress("id1", p, 1000.0);
        EXPECT_EQ(r.bytes_total, c.bytes_total);
        EXPECT_TRUE(r.total_estimated);
        EXPECT_EQ(r.bytes_done, c.done);
    }
}

TEST(MakeProgress, NewJobAndStages) {
    core::JobProgress p;
    const TaskProgress fresh = make_progress("x", p, std::nullopt);
    TaskProgress expected;
    expected.id = "x";
    EXPECT_EQ(fresh, expected);
    p.stage = 7;
    p.stage_done = 3;
    p.stage_total = 9;
    const TaskProgress odd = make_progress("x", p, std::nullopt);
    EXPECT_EQ(odd.stage, ProgressStage::download);
    EXPECT_EQ(odd.stage_done, 3u);
    EXPECT_EQ(odd.stage_total, 9u);
    p.stage = 1;
    EXPECT_EQ(stage_name(make_progress("x", p, std::nullopt).stage), "join");
    p.stage = 2;
    EXPECT_EQ(stage_name(make_progress("x", p, std::nullopt).stage), "convert");
}

TEST(WriteProgress, WritesEveryKeyInOrder) {
    json::Writer empty;
    write_progress(empty, {});
    EXPECT_EQ(empty.text(), "[]");

    std::vector<TaskProgress> list(2);
    list[0] = {"a", 5, 20, true, 1.5, 10, 1, 4, ProgressStage::join, 2, 3, 1'765'000'000'123};
    list[1].id = "b";
    list[1].speed = std::nan("");
    json::Writer out;
    write_progress(out, list);
    EXPECT_EQ(
        out.text(),
        R"([{"id":"a","bytesDone":5,"bytesTotal":20,"totalEstimated":true,"speed":1.5,)"
        R"("etaSecs":10,"partsDone":1,"partsTotal":4,"stage":"join","stageDone":2,"stageTotal":3,)"
        R"("retryAt":1765000000123},)"
        R"({"id":"b","bytesDone":0,"bytesTotal":null,"totalEstimated":false,"speed":null,)"
        R"("etaSecs":null,"partsDone":0,"partsTotal":0,"stage":"download","stageDone":0,"stageTotal":0,)"
        R"("retryAt":null}])");
}

TEST(SampleSpeed, FirstSampleRecordsThenSmoothsAtHalfSecondSteps) {
    using namespace std::chrono_literals;
    RunningJob job;
    const Clock::Instant t0{};
    job.last_sample_at = t0;

    job.progress->bytes_done = 1000;
    EXPECT_EQ(sample_speed(job, "a", t0 + 2s).speed, std::nullopt);  // only records
    EXPECT_FALSE(job.first_sample);

    job.progress->bytes_done = 2000;
    EXPECT_EQ(sample_speed(job, "a", t0 + 2s + 400ms).speed, std::nullopt);  // too soon
    EXPECT_EQ(sample_speed(job, "a", t0 + 3s).speed, 1000.0);                // first rate as it is

    job.progress->bytes_done = 3000;  // 2000 B/s over 0.5 s
    EXPECT_EQ(sample_speed(job, "a", t0 + 3500ms).speed, 1300.0);

    job.progress->bytes_done = 10;  // a restarted download: rate 0
    EXPECT_DOUBLE_EQ(*sample_speed(job, "a", t0 + 4500ms).speed, 910.0);
}

}  // namespace
}  // namespace rurov::download
