/*
 * Serves test downloads from a local HTTP server, wraps the task store and the file operations so
 * that tests can count calls or force failures, and supplies the job context that ties them
 * together. A request reaches the server's handler, which records its Range header, may answer
 * with a failure, picks status and range by the current mode, and then streams the blob in blocks.
 * Switches and counters are atomics because tests use them while server or job threads run; hooks
 * are plain std::function objects, so set them before the work that calls them starts. The fixture
 * opens a real SQLite store, puts the switchable wrapper around it and reads results back past
 * that wrapper.
 */
#pragma once

// A local server for one file with switchable misbehaviour, a job context
// over a real task store, and file operations that tests can make fail.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_download.hpp"
#include "manual_clock.hpp"
#include "real_file_ops.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::download::testing {

// The output depends only on `n` and `seed`, so a failing test sees the same bytes again. Each
// byte is the low 8 bits of one generator draw, so a shorter result is a prefix of a longer one
// with the same seed.
inline std::string random_bytes(std::size_t n, std::uint32_t seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Gives 64 lower-case hex digits, with the high half of each byte first: 0xA3 becomes "a3".
inline std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A file that can't be opened reads as an empty string, so check that the file exists where that
// difference matters.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves one blob at "/file" and records every request.
class FileServer {
  public:
    // `honour` and `wrong_start` differ only for requests with a Range header; without one both
    // answer 200 with the whole file.
    enum class RangeMode {
        honour,       // 206 with Content-Range
        ignore,       // 200 with the whole file
        other_2xx,    // 203 with the whole file
        wrong_start,  // 206 whose Content-Range names byte 0
    };

    explicit FileServer(std::string blob) : blob_(std::move(blob)) {
        auto& s = http_.server();
        // A worker stays busy for as long as it sends a body, pauses included, so the pool must be
        // large enough for all the connections a test wants to see side by side. The server takes
        // ownership of the pool returned here.
        s.new_task_queue = [] { return new httplib::ThreadPool(48); };
        s.Get("/file",
              [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // Started last, so that the route is in place before the first request can arrive.
        http_.start();
    }

    std::string url() const { return http_.url("/file"); }
    const std::string& blob() const { return blob_; }

    // Read while a request is being answered, so a new value counts for later requests and leaves
    // bodies already under way as they are.
    std::atomic<RangeMode> mode{RangeMode::honour};
    // The next this many requests get `fail_status` instead of the file.
    std::atomic<int> failures_left{0};
    std::atomic<int> fail_status{503};
    // A response body stops (the connection is dropped) after this many
    // bytes; 0: never.
    std::atomic<std::size_t> drop_after{0};
    // No Content-Length: the body is sent chunked.
    std::atomic<bool> chunked{false};
    // A pause before each 64 KiB of a body, so that a connection carries at
    // most 64 KiB per pause.
    std::atomic<std::chrono::milliseconds> pause_per_block{std::chrono::milliseconds(0)};

    // Counts requests answered with `fail_status` too, since the header is recorded before that
    // choice is made.
    int requests() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(ranges_.size());
    }
    // The Range header of every request so far ("" when none).
    std::vector<std::string> ranges() {
        // The copy is made under the lock because server workers may be appending at the same
        // time.
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    int max_in_flight() const { return max_in_flight_.load(); }
    // Bodies still being sent stay counted in `in_flight_`, so the next request can raise the
    // maximum above 1 straight away.
    void reset_max_in_flight() { max_in_flight_.store(0); }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string range = req.get_header_value("Range");
        {
            std::lock_guard lock(mutex_);
            ranges_.push_back(range);
        }
        // The server's own range handling is bypassed: every answer here is
        // made by hand.
        const_cast<httplib::Request&>(req).ranges.clear();

        // fetch_sub returns the value before the subtraction: starting from 2, two requests see 2
        // and 1 and fail, and the third sees 0 and gets the file.
        if (failures_left.fetch_sub(1) > 0) {
            res.status = fail_status.load();
            res.set_content("busy", "text/plain");
            return;
        }
        // Undoes the step below zero that a successful request has just made; otherwise the
        // counter would sink further with each one.
        failures_left.store(0);

        // Both ends are inclusive offsets into the blob, as in the Range header.
        std::uint64_t first = 0;
        std::uint64_t last = blob_.size() - 1;
        bool ranged = false;
        // "bytes=100-199" has its dash at index 9, giving first 100 and last 199. In "bytes=100-"
        // nothing follows the dash, so last stays at the end of the blob; an end past the blob is
        // cut to its last byte. The start must be present, as std::stoull throws on an empty
        // string.
        if (range.starts_with("bytes=")) {
            const auto dash = range.find('-');
            first = std::stoull(range.substr(6, dash - 6));
            if (dash + 1 < range.size())
                last = std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), last);
            ranged = true;
        }
        switch (mode.load()) {
            case RangeMode::honour:
                if (ranged) {
                    res.status = 206;
                    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(blob_.size()));
                } else {
                    res.status = 200;
                }
                break;
            // Only the header is wrong: for a request of 100-199 it says "bytes 0-99", while the
            // body still holds bytes 100 to 199. A client that checks just the length would not
            // notice.
            case RangeMode::wrong_start:
                if (ranged) {
                    res.status = 206;
                    res.set_header("Content-Range", "bytes 0-" + std::to_string(last - first) +
                                                        "/" + std::to_string(blob_.size()));
                } else {
                    res.status = 200;
                }
                break;
            case RangeMode::ignore:
            case RangeMode::other_2xx:
                res.status = mode.load() == RangeMode::ignore ? 200 : 203;
                // The requested range is dropped here so that the body matches a status that
                // promises the whole file.
                first = 0;
                last = blob_.size() - 1;
                break;
        }
        // Plus one because `last` is inclusive: 100 to 199 is 100 bytes.
        const std::uint64_t length = last - first + 1;
        // Read once per request, so one body keeps the same limit from start to end.
        const std::size_t drop = drop_after.load();
        // Counted from here until `release` runs. Requests answered with `fail_status` returned
        // earlier and are not included.
        const int index = in_flight_.fetch_add(1) + 1;
        int seen = max_in_flight_.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so if another
        // worker has stored 4 meanwhile, a request with index 3 stops trying and the higher value
        // stays.
        while (index > seen && !max_in_flight_.compare_exchange_weak(seen, index)) {
        }
        // `offset` counts from the start of this body, not of the blob, hence `first + offset` in
        // the write. The suggested length is ignored in favour of fixed blocks.
        auto provider = [this, first, length, drop](std::size_t offset, std::size_t,
                                                    httplib::DataSink& sink) {
            if (offset >= length) {
                sink.done();
                return true;
            }
            std::size_t n = std::min<std::size_t>(64 * 1024, length - offset);
            // Sleeps in real time on the server's worker, not on the fixture's virtual clock. The
            // value is read for each block, so a change also affects bodies already being sent.
            if (const auto pause = pause_per_block.load(); pause.count() > 0)
                std::this_thread::sleep_for(pause);
            // With a drop at 100000, the first block carries 65536 bytes and the second 34464; the
            // next call is at offset 100000 and returns false, which makes the server give up the
            // connection.
            if (drop != 0) {
                if (offset >= drop)
                    return false;
                n = std::min(n, drop - offset);
            }
            // A false result, as when the client has gone, ends the body early.
            return sink.write(blob_.data() + first + offset, n);
        };
        // Runs however the body ended, so the count also goes down after a dropped connection.
        auto release = [this](bool) { in_flight_.fetch_sub(1); };
        if (chunked.load()) {
            // Shared through a pointer so that copies of the lambda held by the server advance one
            // common position.
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [provider, sent, length](std::size_t, httplib::DataSink& sink) {
                    if (*sent >= length) {
                        // With no Content-Length, the final chunk sent by done() is what tells the
                        // client that the body is complete.
                        sink.done();
                        return true;
                    }
                    const std::size_t before = *sent;
                    *sent += std::min<std::size_t>(64 * 1024, length - before);
                    return provider(before, 0, sink);
                },
                release);
        } else {
            // The full length is announced even when `drop_after` will cut the body, so the client
            // can tell that bytes are missing.
            res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                     provider, release);
        }
    }

    // Not changed after construction, which is why workers read it without the mutex; the mutex
    // guards `ranges_`.
    std::string blob_;
    rurov::testing::HttpServer http_;
    std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

// A task "Clip.bin" for the server's whole file, fetched in ranges, saved
// into `folder`.
inline NewTask http_task(const FileServer& server, std::string folder) {
    NewTask t;
    t.source_url = server.url();
    t.provider = "http";
    t.selection.variant_id = "file";
    t.download_dir = std::move(folder);
    t.output_extension = "bin";
    t.title = "Clip";
    core::HttpPlan plan;
    plan.url = server.url();
    plan.size_bytes = server.blob().size();
    plan.supports_range = true;
    t.plan = plan;
    return t;
}

// A plan for the server's file, of `size` bytes when known, fetched in
// ranges when `ranges`.
inline core::DownloadPlan http_plan(const FileServer& server, std::optional<std::uint64_t> size,
                                    bool ranges) {
    // `size` is passed on unchecked against the blob, so a test can also plan with an unknown or a
    // wrong size.
    core::HttpPlan plan;
    plan.url = server.url();
    plan.size_bytes = size;
    plan.supports_range = ranges;
    return plan;
}

// The real store, with a switch that makes segment writes fail.
class SwitchableStore final : public core::TaskRepository {
  public:
    explicit SwitchableStore(std::shared_ptr<core::TaskRepository> inner)
        : inner_(std::move(inner)) {}

    // Covers replace_segments() and upsert_segment(); task calls and reads still go through. A
    // refused write never reaches the inner store, so the stored segments stay as they were.
    std::atomic<bool> refuse_segment_writes{false};
    // Counts upserts passed to the inner store, including those it fails, but not refused ones.
    std::atomic<int> upserts{0};
    // Called after every stored upsert.
    std::function<void(const core::SegmentRecord&)> after_upsert;

    Status<std::string> insert(const core::Task& t) override { return inner_->insert(t); }
    Result<std::optional<core::Task>, std::string> get(const std::string& id) override {
        return inner_->get(id);
    }
    Result<std::vector<core::Task>, std::string> list() override { return inner_->list(); }
    Status<std::string> update(const core::Task& t) override { return inner_->update(t); }
    Result<bool, std::string> update_if_status(const core::Task& t, core::TaskStatus s) override {
        return inner_->update_if_status(t, s);
    }
    Status<std::string> remove(const std::string& id) override { return inner_->remove(id); }
    Result<std::vector<core::SegmentRecord>, std::string> segments(const std::string& id) override {
        return inner_->segments(id);
    }
    Status<std::string> replace_segments(const std::string& id,
                                         const std::vector<core::SegmentRecord>& r) override {
        if (refuse_segment_writes)
            return fail(std::string("disk I/O error"));
        return inner_->replace_segments(id, r);
    }
    Status<std::string> upsert_segment(const std::string& id,
                                       const core::SegmentRecord& r) override {
        if (refuse_segment_writes)
            return fail(std::string("disk I/O error"));
        auto stored = inner_->upsert_segment(id, r);
        upserts.fetch_add(1);
        // Runs on the caller's thread before the upsert returns, so a test can act, for example
        // request a stop, at the moment when this record is already stored.
        if (stored && after_upsert)
            after_upsert(r);
        return stored;
    }
    Result<std::vector<std::string>, std::string> recover_interrupted() override {
        return inner_->recover_interrupted();
    }

  private:
    std::shared_ptr<core::TaskRepository> inner_;
};

// The real file operations with hooks; counts the bytes written.
class HookedFileOps final : public FileOps {
  public:
    // May replace a write's outcome: return an error, or a shorter count
    // after writing only that many bytes.
    std::function<std::optional<Result<std::size_t, std::error_code>>(std::span<const char>,
                                                                      std::uint64_t)>
        on_write;
    // A returned error takes the place of the rename, which then isn't attempted, so the source
    // file stays where it is; nullopt lets the real rename run.
    std::function<std::optional<std::error_code>(const std::filesystem::path& to)> on_rename;
    // May stand for the file system's free room (a small disk).
    std::function<std::optional<std::uint64_t>()> on_free_space;
    // May stand for the size of the file at a path (a disk that answers
    // otherwise).
    std::function<std::optional<Result<std::uint64_t, std::error_code>>(
        const std::filesystem::path&)>
        on_size_at;
    // Adds what the real writes report, so a range written twice counts twice and a replaced write
    // that fails adds nothing.
    std::atomic<std::uint64_t> written{0};

    Result<std::uint64_t, std::error_code> free_space(int fd) override {
        // The hook can decline by returning nullopt, and then the real value is used.
        if (on_free_space) {
            if (auto room = on_free_space())
                return *room;
        }
        return system_file_ops()->free_space(fd);
    }

    Result<std::uint64_t, std::error_code> size_at(const std::filesystem::path& path) override {
        if (on_size_at) {
            if (auto size = on_size_at(path))
                return *size;
        }
        return system_file_ops()->size_at(path);
    }

    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        if (on_write) {
            // There are three outcomes: nullopt leads to the normal write below, an error is
            // returned with nothing written, and a count writes only that much. For 4096 bytes and
            // a count of 1000, the first 1000 really go to the file, so its content agrees with
            // the short result.
            if (auto replaced = on_write(data, offset)) {
                if (*replaced) {
                    auto n = system_file_ops()->write_at(
                        fd, data.first(std::min(**replaced, data.size())), offset);
                    if (n)
                        written += *n;
                    return n;
                }
                return *replaced;
            }
        }
        auto n = system_file_ops()->write_at(fd, data, offset);
        if (n)
            written += *n;
        return n;
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        return system_file_ops()->set_length(fd, length);
    }
    // Syncs handed to another thread, begun and returned: one is on its way
    // while the returned lag the handed (or the begun).
    std::atomic<int> syncs_queued{0};
    std::atomic<int> syncs_begun{0};
    std::atomic<int> syncs_returned{0};
    void sync_queued(int) override { syncs_queued.fetch_add(1); }
    Status<std::error_code> sync(int fd) override {
        // Raised before the real sync and matched by `syncs_returned` after it, whether or not the
        // sync succeeded, so a failure doesn't look like one still running.
        syncs_begun.fetch_add(1);
        auto synced = system_file_ops()->sync(fd);
        syncs_returned.fetch_add(1);
        return synced;
    }
    // Called on the thread that starts the writeback; may hold it there.
    std::function<void()> on_writeback;
    void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (on_writeback)
            on_writeback();
        system_file_ops()->start_writeback(fd, offset, length);
    }
    Status<std::error_code> rename_noreplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
        if (on_rename) {
            if (auto e = on_rename(to))
                return fail(*e);
        }
        return system_file_ops()->rename_noreplace(from, to);
    }
};

// A job context for task "t1" over a real SQLite store in a temporary
// folder, with a clock whose sleeps pass at once (virtual time).
class HttpDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pool = db::open_database(dir_ / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        // Kept beside the wrapper so that the fixture can insert and read without touching the
        // wrapper's switch and counters.
        sqlite_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        store_ = std::make_shared<SwitchableStore>(sqlite_);
        task_.id = "t1";
        task_.source_url = "https://example.com/v";
        task_.provider = "http";
        task_.selection.variant_id = "v1";
        // The task is stored as already downloading, since tests run the job directly on it.
        task_.status = core::TaskStatus::downloading;
        task_.output_path = (dir_ / "out" / "Film.bin").string();
        ASSERT_TRUE(sqlite_->insert(task_));
        auto client = http::Client::create({});
        ASSERT_TRUE(client);
        client_.emplace(*client);
        work_ = dir_ / "out" / ".rurov-t1";
        // Also creates "out", the folder of the task's output path.
        std::filesystem::create_directories(work_);
    }

    JobContext context(std::size_t connections,
                       std::optional<std::uint32_t> limit_kbps = std::nullopt) {
        // Each call makes a new limiter, while the progress, clock and stop source are shared by
        // all contexts of a test. Once a stop is requested, contexts made later in the same test
        // are stopped too.
        limiter_ = std::make_shared<RateLimiter>(limit_kbps, clock_);
        return JobContext{
            .task_id = "t1",
            .http_client = *client_,
            .allow_local = true,
            .limiter = limiter_,
            .repository = store_,
            .token = stop_.get_token(),
            .progress = progress_,
            .connections = connections,
            .clock = clock_,
        };
    }

    // The parse result is used unchecked, so `url` must be valid.
    static HttpSource source(const std::string& url, std::optional<std::uint64_t> size) {
        return HttpSource{*url::Url::parse(url), {}, size};
    }

    std::vector<core::SegmentRecord> stored() {
        // Reads past the switchable wrapper, so it shows what SQLite really holds. EXPECT is used
        // because ASSERT can't return from a function with a result; a failed read marks the test
        // as failed and yields an empty list.
        auto s = sqlite_->segments("t1");
        EXPECT_TRUE(s);
        return s ? *s : std::vector<core::SegmentRecord>{};
    }

    std::filesystem::path part() const { return work_ / "download.part"; }

    // Declared first and so destroyed last, after the fixture has let go of the store whose
    // database lies in this folder.
    rurov::testing::TempDir dir_;
    std::shared_ptr<db::SqliteTaskRepository> sqlite_;
    std::shared_ptr<SwitchableStore> store_;
    core::Task task_;
    std::optional<http::Client> client_;
    std::filesystem::path work_;
    std::stop_source stop_;
    std::shared_ptr<core::JobProgress> progress_ = std::make_shared<core::JobProgress>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(true);
    std::shared_ptr<RateLimiter> limiter_;
    HookedFileOps files_;
};

}  // namespace rurov::download::testing
