/*
 * Checks first the pieces the ranged download is built from, without a network: cutting a file
 * into ranges, judging whether stored ranges can be used again, reading Content-Range, the retry
 * delay, paired writes, work folder names and plan requests. Then download_http runs against a
 * local server through dropped connections, server and disk errors, a pause, a simulated crash and
 * a speed limit. After each run the part file, the stored range records and the count of written
 * bytes are held against each other, because resuming is only correct while they agree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aligned_writer.hpp"
#include "http_download_fixture.hpp"
#include "runner_paths.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;
using RangeMode = FileServer::RangeMode;

// Reads both bounds without checking them, so it is for planned ranges only; the record of a
// single request has no range start. The ends are inclusive.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(
    const std::vector<core::SegmentRecord>& records) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : records)
        out.emplace_back(*r.range_start, *r.range_end);
    return out;
}

TEST(RangePlan, SplitsIntoWholeMebibytesAtMostOnePerConnection) {
    struct Case {
        std::uint64_t total;
        std::size_t connections;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    // The file gets one range per whole mebibyte, at least one and at most one per connection; 0
    // connections count as one. 2,097,151 is a byte short of two mebibytes and stays whole.
    // 5,242,881 over four connections is 1,310,720.25, rounded up to 1,310,721 bytes per range,
    // and the last range takes the remaining 1,310,718.
    const std::vector<Case> cases = {
        {1'048'575, 8, {{0, 1'048'574}}},
        {2'097'151, 4, {{0, 2'097'150}}},
        {5'242'881,
         4,
         {{0, 1'310'720}, {1'310'721, 2'621'441}, {2'621'442, 3'932'162}, {3'932'163, 5'242'880}}},
        {1, 0, {{0, 0}}},
    };
    for (const auto& c : cases) {
        const auto records = plan_ranges(c.total, c.connections, "https://cdn.example/v.mp4");
        EXPECT_EQ(spans(records), c.expected) << c.total;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].idx, i);
            EXPECT_EQ(records[i].url, "https://cdn.example/v.mp4");
            EXPECT_FALSE(records[i].done);
        }
    }
    // Here the size sets the limit and not the connections: ten whole mebibytes give ten ranges
    // even though 16 connections are allowed.
    const auto ten = plan_ranges(10'485'760, 16, "u");
    ASSERT_EQ(ten.size(), 10u);
    for (const auto& r : ten)
        EXPECT_EQ(*r.range_end - *r.range_start + 1, 1'048'576u);
}

TEST(RangePlan, ReusesStoredRangesOnlyWhenTheyCoverAFileOfTheRightSize) {
    auto plan = plan_ranges(4'194'304, 4, "u");
    // The arguments are the stored records, the planned size and the size the part file has now.
    // Both sizes must agree, since a part file in use has the full length however little of it is
    // filled.
    EXPECT_TRUE(can_reuse_ranges(plan, 4'194'304, 4'194'304));
    EXPECT_FALSE(can_reuse_ranges(plan, 4'194'304, std::nullopt));  // part file missing
    EXPECT_FALSE(can_reuse_ranges(plan, 4'194'304, 100));
    EXPECT_FALSE(can_reuse_ranges({}, 4'194'304, 4'194'304));
    // A missing record in the middle is accepted because the check looks at the end of the last
    // range, not at every seam.
    auto gap = plan;
    gap.erase(gap.begin() + 1);  // gaps do not matter
    EXPECT_TRUE(can_reuse_ranges(gap, 4'194'304, 4'194'304));
    // The last range of a file of 4,194,304 bytes must end at 4,194,303; one byte less belongs to
    // a file of another size.
    auto short_end = plan;
    short_end.back().range_end = 4'194'302;
    EXPECT_FALSE(can_reuse_ranges(short_end, 4'194'304, 4'194'304));
    auto single = plan;
    single[0].range_start.reset();  // the single-request record
    EXPECT_FALSE(can_reuse_ranges(single, 4'194'304, 4'194'304));
}

TEST(RangePlan, ContentRangeMustStartAtTheRequestedByte) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint64_t offset;
        bool ok;
    };
    // Blanks, a plus sign and a missing end are tolerated, but the unit must be lower case.
    // 18446744073709551616 is 2^64: wrapped round it would become 0 and match the requested
    // offset, so overflow must be refused, while the value one below is still valid. The \x7f
    // literal is cut in two because the digits after it would otherwise be read as part of the
    // escape.
    const std::vector<Case> cases = {
        {"bytes 100-199/1000", 100, true},
        {"bytes  +100 -199/1000", 100, true},
        {"bytes 100", 100, true},
        {"bytes 0-99/1000", 100, false},
        {"bytes */1000", 100, false},
        {"bytes -5/1000", 0, false},
        {"Bytes 100-199/1000", 100, false},
        {"bytes 1x0-199/1000", 100, false},
        {"bytes 18446744073709551616-1/2", 0, false},
        {"bytes 18446744073709551615-1/2", 18446744073709551615ull, true},
        {"bytes \x7f"
         "100-1/2",
         100, false},
        {"bytes", 0, false},
        {std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_range_starts_at(c.value, c.offset), c.ok) << c.value.value_or("(none)");
    }
}

TEST(RangePlan, BackoffDoublesUpToThirtySeconds) {
    // The delay is the base times two to the power of the attempt: attempt 4 gives 16 seconds,
    // attempt 5 would give 32 and is held at 30. At attempt 40 the product no longer fits into 64
    // bits of nanoseconds and must still come out as 30.
    const std::vector<std::pair<std::uint32_t, std::chrono::nanoseconds>> cases = {
        {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {40, 30s}};
    for (const auto& [attempt, delay] : cases)
        EXPECT_EQ(backoff_delay(1s, attempt), delay) << attempt;
    // Doubling the largest duration would overflow at the first step, so the ceiling has to be
    // applied without computing the product.
    EXPECT_EQ(backoff_delay(std::chrono::nanoseconds::max(), 1), 30s);
    EXPECT_EQ(backoff_delay(10ms, 2), 40ms);
}

// Two buffers written as one go on after short writes wherever they stop:
// inside the first, at its end, inside the second.
TEST(PairedWrites, ShortWritesAnywhereStillWriteBothWhole) {
    // Makes real writes but takes at most most_ bytes per call, counted over both buffers
    // together, and returns the number really written. The caller has to go on from there by
    // itself.
    class Short final : public FileOps {
      public:
        explicit Short(std::size_t most) : most_(most) {}
        Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                      std::uint64_t offset) override {
            return system_file_ops()->write_at(fd, data.first(std::min(most_, data.size())),
                                               offset);
        }
        Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                           std::span<const char> second,
                                                           std::uint64_t offset) override {
            const std::size_t a = std::min(most_, first.size());
            // The second buffer gets only what the first left of the allowance: with a limit of 13
            // and buffers of 10 and 7 bytes, the first call takes 10 and 3.
            const std::size_t b = std::min(most_ - a, second.size());
            return system_file_ops()->write_pair_at(fd, first.first(a), second.first(b), offset);
        }
        Status<std::error_code> set_length(int, std::uint64_t) override { return {}; }
        Status<std::error_code> rename_noreplace(const std::filesystem::path&,
                                                 const std::filesystem::path&) override {
            return {};
        }

      private:
        std::size_t most_;
    };
    rurov::testing::TempDir dir;
    const std::string first = random_bytes(10, 1);
    const std::string second = random_bytes(7, 2);
    // Limit 4 stops inside the first buffer and then crosses the seam with 2 + 2 bytes; 10 stops
    // exactly at the seam, 13 inside the second buffer, and 100 writes everything at once.
    for (const std::size_t most :
         {std::size_t{1}, std::size_t{4}, std::size_t{10}, std::size_t{13}, std::size_t{100}}) {
        const auto path = dir / ("f" + std::to_string(most));
        auto file = system_file_ops()->open(path, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(file);
        Short files(most);
        ASSERT_TRUE(write_all_at(files, file->get(), first, second, 3)) << most;
        // Writing starts at offset 3 of an empty file, so three zero bytes come first. They would
        // be missing or overwritten if a continued write lost its offset.
        EXPECT_EQ(read_file(path), std::string(3, '\0') + first + second) << most;
    }
}

TEST(RunnerPaths, WorkFolderNames) {
    const std::filesystem::path w = "/d/.rurov-x";
    // The extension is that of the last path component, and a trailing slash is ignored. Without
    // an extension, for a name that is nothing but a dot and letters, for ".." or for invalid text
    // it becomes mp4. "video." has an empty extension, which is kept.
    EXPECT_EQ(result_path(w, "video.mkv"), w / "result.mkv");
    EXPECT_EQ(result_path(w, "/dl/video"), w / "result.mp4");
    EXPECT_EQ(result_path(w, ".mkv"), w / "result.mp4");
    EXPECT_EQ(result_path(w, "video."), w / "result.");
    EXPECT_EQ(result_path(w, "a.b.webm"), w / "result.webm");
    EXPECT_EQ(result_path(w, "/dl/a.mov/"), w / "result.mov");
    EXPECT_EQ(result_path(w, "/dl/.."), w / "result.mp4");
    EXPECT_EQ(result_path(w, "a.\xff"), w / "result.mp4");
    // The second number is padded to six digits but never cut, so 1234567 keeps all seven and
    // cannot collide with another part.
    EXPECT_EQ(part_path(w, 0, 0), w / "0-000000.part");
    EXPECT_EQ(part_path(w, 1, 42), w / "1-000042.part");
    EXPECT_EQ(part_path(w, 2, 1234567), w / "2-1234567.part");
    EXPECT_EQ(track_path(w, 0, "ts"), w / "track0.ts");
    EXPECT_EQ(track_joining_path(w, 1, "m4a"), w / "track1.m4a.joining");
}

TEST(RunnerPaths, PlanUrlCheckNamesTheReason) {
    EXPECT_TRUE(check_plan_url("https://cdn.example/v.mp4"));
    // A host that looks like an IPv4 address must be a valid one and is not taken for a name, and
    // a port must fit the range up to 65535. An empty text counts as a relative address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cdn.example/v.mp4", "относительный адрес без базового"},
        {"", "относительный адрес без базового"},
        {"https://cdn.example:99999/v", "неверный номер порта"},
        {"https://:443/v", "в адресе нет имени сервера"},
        {"https://[::1/v", "неверный адрес IPv6"},
        {"https://1.2.3.999/v", "неверный адрес IPv4"},
        {"https://a<b/v", "недопустимый знак в имени сервера"},
    };
    for (const auto& [text, reason] : cases) {
        auto checked = check_plan_url(text);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(),
                  DownloadError::other("Некорректная ссылка в плане загрузки: " + reason))
            << text;
    }
}

TEST_F(HttpDownloadTest, PlanRequestCarriesUserAgentThenPlanHeaders) {
    // Parsing the address turns the blank in the path into %20, so the request carries the encoded
    // form.
    auto request = build_plan_request(context(1), *url::Url::parse("https://cdn.example/a b"),
                                      {{"Referer", "https://example.com/"}, {"X-A", "1"}});
    // Both bounds are inclusive, so this asks for ten bytes. The header is added after those of
    // the plan, and the user agent stays in its own field outside the list.
    add_range_header(request, 10, 19);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://cdn.example/a%20b");
    EXPECT_EQ(request.user_agent, "RUROV/0.1.12");
    const core::Headers expected = {
        {"Referer", "https://example.com/"}, {"X-A", "1"}, {"Range", "bytes=10-19"}};
    EXPECT_EQ(request.headers, expected);
}

// Sizes around the range unit and the checkpoint, with 1, 4 and 16
// connections: the file is always byte-exact.
TEST_F(HttpDownloadTest, RangedDownloadIsByteExact) {
    // 1 and 700,000 bytes hold no whole mebibyte and give one range for any number of connections.
    // 5,242,881 bytes hold five and give 1, 4 and 5 ranges for 1, 4 and 16 connections.
    for (const std::size_t size : {std::size_t{1}, std::size_t{700'000}, std::size_t{5'242'881}}) {
        FileServer server(random_bytes(size, static_cast<std::uint32_t>(size)));
        for (const std::size_t connections : {1u, 4u, 16u}) {
            // The records of the round before say that everything is done. Only the missing part
            // file makes the download plan anew and fetch the bytes again.
            std::filesystem::remove(part());
            auto done = download_http(part(), size, context(connections),
                                      source(server.url(), size), files_);
            ASSERT_TRUE(done) << to_string(done.error());
            EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()))
                << size << " " << connections;
            EXPECT_EQ(progress_->bytes_done.load(), size);
            EXPECT_EQ(progress_->bytes_total.load(), size);
            const auto records = stored();
            EXPECT_EQ(records.size(),
                      std::min<std::size_t>(std::max<std::size_t>(1, size >> 20), connections));
            for (const auto& r : records) {
                EXPECT_TRUE(r.done);
                EXPECT_EQ(r.bytes_done, *r.range_end - *r.range_start + 1);
            }
            // The server keeps its maximum over all rounds. The check holds because the number of
            // connections grows from round to round, so earlier rounds cannot exceed the later
            // limit.
            EXPECT_LE(server.max_in_flight(), static_cast<int>(connections));
        }
    }
}

TEST_F(HttpDownloadTest, ServersThatDoNotHonourRangesAreReportedAsSuch) {
    const std::size_t size = 4 * 1'048'576 + 3;
    FileServer server(random_bytes(size));
    for (const auto mode : {RangeMode::ignore, RangeMode::other_2xx, RangeMode::wrong_start}) {
        server.mode = mode;
        std::filesystem::remove(part());
        auto done = download_http(part(), size, context(4), source(server.url(), size), files_);
        // download_http only reports that ranges are not honoured; turning to a single request is
        // left to its caller.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), DownloadErrorKind::no_range_support)
            << static_cast<int>(mode);
    }
    // A 200 to the only range of a fresh plan is the whole file: accepted.
    server.mode = RangeMode::ignore;
    std::filesystem::remove(part());
    auto whole = download_http(part(), size, context(1), source(server.url(), size), files_);
    ASSERT_TRUE(whole) << to_string(whole.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
}

TEST_F(HttpDownloadTest, DroppedConnectionsAreResumedWhereTheyBroke) {
    const std::size_t size = 3 * 1'048'576 + 11;
    FileServer server(random_bytes(size));
    server.drop_after = 300'000;
    auto done = download_http(part(), size, context(3), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    // Every retry asked for the byte after the last one written: each broken
    // body was written whole, also its bytes past the last full write
    // (300,000 is no multiple of the write size).
    std::vector<std::uint64_t> starts;
    for (const auto& r : stored())
        starts.push_back(*r.range_start);
    ASSERT_EQ(starts.size(), 3u);
    int resumed = 0;
    for (const auto& r : server.ranges()) {
        // The first six characters are "bytes=", and the number after them runs up to the dash.
        const auto first = std::stoull(r.substr(6, r.find('-') - 6));
        // The greatest range start not above the requested byte tells which range the request
        // belongs to.
        const auto start = *std::prev(std::upper_bound(starts.begin(), starts.end(), first));
        // Each body breaks after 300,000 bytes, so a range may only be asked for again at its
        // start plus 300,000, 600,000 or 900,000. Any other distance would mean that received
        // bytes were thrown away.
        EXPECT_EQ((first - start) % 300'000, 0u) << r;
        if (first != start)
            ++resumed;
    }
    // Each of the three ranges has about 1,048,580 bytes and so needs four bodies of at most
    // 300,000, which makes three resumed requests per range and nine together.
    EXPECT_GE(resumed, 9);
    // A failed attempt that made progress waits one retry base.
    for (const auto d : clock_->sleeps())
        EXPECT_EQ(d, 1s);
}

TEST_F(HttpDownloadTest, ServerErrorsAreRetriedWithBackoffThenGiveUp) {
    const std::size_t size = 1000;
    FileServer server(random_bytes(size));
    // Requests that bring no bytes use up the attempts. Five failures are still survived, with the
    // same doubling waits as for a single request, and a sixth is not.
    server.failures_left = 5;
    auto recovered = download_http(part(), size, context(1), source(server.url(), size), files_);
    ASSERT_TRUE(recovered) << to_string(recovered.error());
    EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 30s}));

    // Without this the finished ranges of the first run would be reused and no request would meet
    // the failures.
    std::filesystem::remove(part());
    server.failures_left = 6;
    auto failed = download_http(part(), size, context(1), source(server.url(), size), files_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DownloadError::http_status(503));
    // The first run made five failed requests and a good one, the second six failed ones.
    EXPECT_EQ(server.requests(), 6 + 6);

    struct Case {
        int status;
        DownloadError error;
    };
    for (const auto& c :
         {Case{404, DownloadError::http_status(404)}, Case{403, DownloadError::link_expired(403)},
          Case{410, DownloadError::link_expired(410)}}) {
        const int before = server.requests();
        server.fail_status = c.status;
        // A single failure is set up, so a retry would have succeeded; the refusal has to end the
        // download at the first answer.
        server.failures_left = 1;
        auto refused = download_http(part(), size, context(1), source(server.url(), size), files_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(server.requests(), before + 1) << "not retried";
    }
}

TEST_F(HttpDownloadTest, DiskFailuresEndTheDownloadAndShortWritesDoNot) {
    const std::size_t size = 2 * 1'048'576;
    FileServer server(random_bytes(size));
    // Short writes: every write takes at most 1000 bytes at a time.
    files_.on_write = [](std::span<const char> data,
                         std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        // The number returned stands for what the disk took. The caller offers the rest again, and
        // the last piece of at most 1000 bytes goes through unhindered.
        if (data.size() > 1000)
            return Result<std::size_t, std::error_code>(std::size_t{1000});
        return std::nullopt;
    };
    auto done = download_http(part(), size, context(2), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));

    std::filesystem::remove(part());
    files_.on_write =
        [](std::span<const char>,
           std::uint64_t offset) -> std::optional<Result<std::size_t, std::error_code>> {
        // The second of the two ranges starts at 1,048,576, beyond this border, so it never gets a
        // byte to disk, while the first fills up to about 600,000.
        if (offset >= 600'000)
            return Result<std::size_t, std::error_code>(
                fail(std::make_error_code(std::errc::no_space_on_device)));
        return std::nullopt;
    };
    auto full = download_http(part(), size, context(2), source(server.url(), size), files_);
    ASSERT_FALSE(full);
    EXPECT_EQ(to_string(full.error()), "Ошибка записи файла: на диске не осталось места");
    // The records never count bytes that did not reach the file.
    const std::string bytes = read_file(part());
    for (const auto& r : stored()) {
        if (r.bytes_done > 0) {
            // A write that starts just below the border passes whole, so a record may end a little
            // past 600,000, but by less than a receive buffer.
            EXPECT_LT(*r.range_start + r.bytes_done, 600'000u + kReceiveBufferBytes);
        }
        EXPECT_EQ(bytes.substr(*r.range_start, r.bytes_done),
                  server.blob().substr(*r.range_start, r.bytes_done));
    }
}

// A pause while the bodies stream, then a later run with fewer connections:
// the second run asks only for what the stored records lack, never more
// than two ranges at once, and the file is byte-exact.
TEST_F(HttpDownloadTest, PauseAndResumeContinueFromTheStoredRanges) {
    const std::size_t size = 8 * 1'048'576;
    FileServer server(random_bytes(size));
    files_.on_write = [&](std::span<const char>,
                          std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        // The stop is asked for from within a write, while bodies are still arriving. Later writes
        // ask again, which has no further effect.
        if (files_.written.load() >= 3 * 1'048'576)
            stop_.request_stop();
        return std::nullopt;
    };
    auto paused = download_http(part(), size, context(8), source(server.url(), size), files_);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), DownloadError::stopped());

    // Every range stored exactly what it wrote (its writes came first).
    const std::string partial = read_file(part());
    std::uint64_t saved = 0;
    std::vector<std::string> expected_ranges;
    for (const auto& r : stored()) {
        EXPECT_EQ(partial.substr(*r.range_start, r.bytes_done),
                  server.blob().substr(*r.range_start, r.bytes_done));
        saved += r.bytes_done;
        // The end is inclusive, so a full mebibyte range has end - start = 1,048,575: with that
        // many bytes done one is still missing, and with 1,048,576 the range is complete and sends
        // no request.
        if (r.bytes_done <= *r.range_end - *r.range_start) {
            expected_ranges.push_back("bytes=" + std::to_string(*r.range_start + r.bytes_done) +
                                      "-" + std::to_string(*r.range_end));
        }
    }
    // An orderly stop stores the exact progress, so the sum of the records equals the bytes
    // written and nothing has to be fetched twice.
    EXPECT_EQ(saved, files_.written.load());
    ASSERT_FALSE(expected_ranges.empty());

    files_.on_write = nullptr;
    // A stop source stays triggered once used, so the second run needs a new one or it would end
    // at once.
    stop_ = std::stop_source();
    const int before = server.requests();
    server.reset_max_in_flight();
    auto resumed = download_http(part(), size, context(2), source(server.url(), size), files_);
    ASSERT_TRUE(resumed) << to_string(resumed.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    auto asked = server.ranges();
    asked.erase(asked.begin(), asked.begin() + before);
    // With two connections the order of the requests is not fixed, so both lists are sorted before
    // they are compared.
    std::sort(asked.begin(), asked.end());
    std::sort(expected_ranges.begin(), expected_ranges.end());
    EXPECT_EQ(asked, expected_ranges);
    EXPECT_LE(server.max_in_flight(), 2);
    EXPECT_EQ(files_.written.load(), size);
}

// The process dies mid-download: from that moment nothing more is stored.
// The next run re-fetches at most one checkpoint and one piece per range,
// and what was written within one sync beat.
TEST_F(HttpDownloadTest, AfterACrashAtMostOneCheckpointPerRangeIsFetchedAgain) {
    const std::size_t size = 12 * 1'048'576 + 5;
    const std::size_t connections = 6;
    FileServer server(random_bytes(size));
    // Time passes as the bytes arrive: a sync beat every ten writes. A sync
    // takes none of it (however long the disk takes), so no write passes
    // while one is on its way, from the moment it is handed to the syncer's
    // thread (which may be slow to begin it) until it returned.
    constexpr int kWritesPerBeat = 10;
    files_.on_write = [&](std::span<const char>,
                          std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        EXPECT_TRUE(rurov::testing::wait_for(
            [&] { return files_.syncs_returned.load() == files_.syncs_queued.load(); }, 60s));
        // Ten writes move the clock on by one sync beat, so the number of writes between two syncs
        // is known and the bound at the end can be computed.
        clock_->advance(std::chrono::nanoseconds(kSyncBeat) / kWritesPerBeat);
        return std::nullopt;
    };
    // Dies once a good part of the file is on disk; counting records instead
    // would depend on how the ranges' first records and pieces interleave.
    store_->after_upsert = [&](const core::SegmentRecord&) {
        if (files_.written.load() >= 9 * kCheckpointBytes && !store_->refuse_segment_writes) {
            // Refusing comes before the stop on purpose. The stop would otherwise store the exact
            // progress of every range, as an orderly pause does, and no loss would be left to
            // measure.
            store_->refuse_segment_writes = true;
            stop_.request_stop();
        }
    };
    auto died =
        download_http(part(), size, context(connections), source(server.url(), size), files_);
    ASSERT_FALSE(died);
    const std::uint64_t first_run = files_.written.load();
    // Both checks make sure that the simulated crash came midway; a run that ended too early or
    // had finished would prove nothing about the bytes fetched again.
    EXPECT_GE(first_run, 9 * kCheckpointBytes);
    EXPECT_LT(first_run, size);

    store_->refuse_segment_writes = false;
    store_->after_upsert = nullptr;
    stop_ = std::stop_source();
    auto again =
        download_http(part(), size, context(connections), source(server.url(), size), files_);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    // The counter runs over both downloads, so what exceeds the size is exactly what was written a
    // second time.
    const std::uint64_t refetched = files_.written.load() - size;
    // The first term allows each range a checkpoint and a receive buffer not yet recorded. The
    // second covers the ten writes of one beat, each at most one aligned block and one receive
    // buffer long.
    EXPECT_LE(refetched, connections * (kCheckpointBytes + kReceiveBufferBytes) +
                             kWritesPerBeat * (kWriteAlignBytes + kReceiveBufferBytes));
}

// The writeback of the part file waits for the disk's queue, on a busy disk
// for a long time: it is started beside the transfers, never on their
// thread, and the transfers go on while it waits.
TEST_F(HttpDownloadTest, TheTransfersGoOnWhileAWritebackWaitsForTheDisk) {
    // Three writeback units and five bytes, so at least one writeback is started before the last
    // byte is in.
    const std::size_t size = 3 * kWritebackBytes + 5;
    FileServer server(random_bytes(size));
    // The transfers run on the thread that calls download_http, so the test's own thread id serves
    // for the comparison.
    const auto transfers = std::this_thread::get_id();
    std::atomic<int> writebacks{0};
    std::atomic<bool> on_the_transfers_thread{false};
    std::atomic<bool> all_written_while_held{false};
    files_.on_writeback = [&] {
        if (std::this_thread::get_id() == transfers)
            on_the_transfers_thread = true;
        // The first is held until every byte is written.
        if (writebacks.fetch_add(1) == 0) {
            // If the transfers waited for this writeback, the count could never reach the size
            // while it is held. The wait would then run out after 20 seconds and leave the flag
            // false.
            all_written_while_held =
                rurov::testing::wait_for([&] { return files_.written.load() == size; }, 20s);
        }
    };
    auto done = download_http(part(), size, context(4), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_GE(writebacks.load(), 1);
    EXPECT_FALSE(on_the_transfers_thread.load());
    EXPECT_TRUE(all_written_while_held.load());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    for (const auto& r : stored()) {
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.bytes_done, *r.range_end - *r.range_start + 1);
    }
}

TEST_F(HttpDownloadTest, FinishedRangesSendNoRequest) {
    const std::size_t size = 3 * 1'048'576;
    FileServer server(random_bytes(size));
    ASSERT_TRUE(download_http(part(), size, context(3), source(server.url(), size), files_));
    const int before = server.requests();
    auto again = download_http(part(), size, context(3), source(server.url(), size), files_);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(server.requests(), before);
    // The progress is filled from the stored records, since no request was made that could have
    // counted the bytes.
    EXPECT_EQ(progress_->bytes_done.load(), size);

    // The same records with a part file of another size: planned anew.
    std::filesystem::resize_file(part(), 10);
    ASSERT_TRUE(download_http(part(), size, context(3), source(server.url(), size), files_));
    // The records still say done, but the part file has only 10 bytes, so they are dropped and all
    // three ranges are asked for again.
    EXPECT_EQ(server.requests(), before + 3);
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
}

// The limit paces the whole download: after the bucket's first second, the
// bytes written never run ahead of the rate by more than what each
// connection takes before it is paused, one receive buffer (clock in
// virtual time).
TEST_F(HttpDownloadTest, SpeedLimitHoldsWithinTenPercent) {
    const std::size_t size = 6 * 1'048'576;
    const std::uint32_t kbps = 256;
    const double rate = kbps * 1024.0;
    FileServer server(random_bytes(size));
    const auto start = clock_->now();
    double worst = 0;
    files_.on_write = [&](std::span<const char> data,
                          std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
        const double t = std::chrono::duration<double>(clock_->now() - start).count();
        // Each of the four connections may take one receive buffer before it is paused, so that
        // much is left out of the comparison.
        const double burst = 4.0 * kReceiveBufferBytes;
        // The hook runs before the write is counted, so its bytes are added here. Up to time t the
        // limit allows rate * (t + 1) bytes, the extra second being the bucket that is full at the
        // start; a result of 1 means exactly at the limit.
        const double ahead =
            (static_cast<double>(files_.written.load() + data.size()) - burst) / (rate * (t + 1.0));
        worst = std::max(worst, ahead);
        return std::nullopt;
    };
    auto done = download_http(part(), size, context(4, kbps), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    const double elapsed = std::chrono::duration<double>(clock_->now() - start).count();
    // The first second's worth of bytes is free: 6,291,456 - 262,144 = 6,029,312 bytes at 262,144
    // per second take 23 seconds of virtual time, so 20.7 to 25.3 are accepted.
    const double expected = (static_cast<double>(size) - rate) / rate;
    EXPECT_GT(elapsed, expected * 0.9);
    EXPECT_LT(elapsed, expected * 1.1);
    EXPECT_LT(worst, 1.1);
}

TEST_F(HttpDownloadTest, StoreFailuresAreReported) {
    const std::size_t size = 1000;
    FileServer server(random_bytes(size));
    // A fresh plan has to be stored before anything is fetched, so a store that refuses it ends
    // the download without a request.
    store_->refuse_segment_writes = true;
    auto planned = download_http(part(), size, context(1), source(server.url(), size), files_);
    ASSERT_FALSE(planned);
    EXPECT_EQ(to_string(planned.error()), "Ошибка базы данных: disk I/O error");
    EXPECT_EQ(server.requests(), 0);

    // Once planned, a failing store only leaves the records behind.
    store_->refuse_segment_writes = false;
    // The plan goes straight into the database beneath the refusing store, and the part file gets
    // its full size below. Both are needed for the ranges to be reused; otherwise the run would
    // have to store a new plan and fail as above.
    ASSERT_TRUE(sqlite_->replace_segments("t1", plan_ranges(size, 1, server.url())));
    { std::ofstream create(part()); }
    std::filesystem::resize_file(part(), size);
    store_->refuse_segment_writes = true;
    auto done = download_http(part(), size, context(1), source(server.url(), size), files_);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(sha256(read_file(part())), sha256(server.blob()));
    // The file is complete although its record never heard of it. The record lags behind the file
    // and never runs ahead of it, so a later run could at worst fetch bytes again.
    EXPECT_FALSE(stored().front().done);
}

}  // namespace
}  // namespace rurov::download::testing
