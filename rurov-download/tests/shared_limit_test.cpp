#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "http_download_fixture.hpp"
#include "rurov/download/runner.hpp"
#include "ytdlp_download.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Serves one blob at "/file" with byte ranges over a link of `link` bytes
// per second in all, and logs when each part of a body left. Its sockets
// keep a small send buffer, as a distant server's bytes leave only as the
// client's receive window allows: what the log counts is what the client
// let through, not what waits in this machine's queues.
class PacedServer {
  public:
    PacedServer(std::string blob, double link, std::string type = "application/octet-stream")
        : blob_(std::move(blob)), link_(link), type_(std::move(type)) {
        server_.set_socket_options([](socket_t sock) {
            httplib::default_socket_options(sock);
            const int bytes = 16 * 1024;
            ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        });
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(rurov::testing::wait_for([this] { return server_.is_running(); }));
    }
    ~PacedServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }
    const std::string& blob() const { return blob_; }

    // The most bytes sent within any `window` that starts at least `skip`
    // after the first byte.
    std::uint64_t busiest_window(std::chrono::nanoseconds skip, std::chrono::nanoseconds window) {
        std::vector<std::pair<Steady::time_point, std::size_t>> sent;
        {
            std::lock_guard lock(mutex_);
            sent = sent_;
        }
        std::sort(sent.begin(), sent.end());
        if (sent.empty())
            return 0;
        const Steady::time_point from = sent.front().first + skip;
        std::uint64_t best = 0;
        std::uint64_t sum = 0;
        std::size_t tail = 0;
        for (std::size_t head = 0; head < sent.size(); ++head) {
            if (sent[head].first < from) {
                tail = head + 1;
                continue;
            }
            sum += sent[head].second;
            while (sent[head].first - sent[tail].first >= window)
                sum -= sent[tail++].second;
            best = std::max(best, sum);
        }
        return best;
    }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string range = req.get_header_value("Range");
        const_cast<httplib::Request&>(req).ranges.clear();
        std::uint64_t first = 0;
        std::uint64_t last = blob_.size() - 1;
        if (range.starts_with("bytes=")) {
            const auto dash = range.find('-');
            first = std::stoull(range.substr(6, dash - 6));
            if (dash + 1 < range.size())
                last = std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), last);
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(blob_.size()));
        }
        const std::uint64_t length = last - first + 1;
        res.set_content_provider(
            static_cast<std::size_t>(length), type_,
            [this, first, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t n = std::min<std::size_t>(4096, length - offset);
                pace(n);
                if (!sink.write(blob_.data() + first + offset, n))
                    return false;
                std::lock_guard lock(mutex_);
                sent_.emplace_back(Steady::now(), n);
                return true;
            });
    }

    // Waits for the link's next free slot for `n` bytes.
    void pace(std::size_t n) {
        Steady::time_point start;
        {
            std::lock_guard lock(mutex_);
            start = std::max(Steady::now(), link_free_);
            link_free_ = start + std::chrono::duration_cast<Steady::duration>(
                                     std::chrono::duration<double>(static_cast<double>(n) / link_));
        }
        std::this_thread::sleep_until(start);
    }

    std::string blob_;
    double link_;
    std::string type_;
    Steady::time_point link_free_{};
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<Steady::time_point, std::size_t>> sent_;
};

// Several ranged downloads at once, each with its own job context and as
// many connections as the settings give by default, all under the one
// limiter on the real clock, over a link twice as fast as the limit.
// After the first two seconds the server never sends more than the limit
// (5 % leeway) within ten seconds. Only the upper bound is held: a loaded
// machine may well go slower.
TEST_F(HttpDownloadTest, AllDownloadsTogetherStayUnderTheOneLimit) {
    constexpr std::uint32_t kKbps = 256;
    constexpr double kRate = kKbps * 1024.0;
    for (const int jobs : {2, 3}) {
        SCOPED_TRACE(std::to_string(jobs) + " downloads");
        // 16 s at the limit in all: every download keeps going past the
        // measured windows.
        const std::size_t size = static_cast<std::size_t>(kRate * 16 / jobs);
        PacedServer server(random_bytes(size, static_cast<std::uint32_t>(jobs)), 2 * kRate);
        const auto limiter = std::make_shared<RateLimiter>(kKbps, system_clock());

        std::vector<core::Task> tasks;
        std::vector<std::shared_ptr<core::JobProgress>> progress;
        std::vector<std::stop_source> stops(jobs);
        for (int i = 0; i < jobs; ++i) {
            core::Task task = task_;
            task.id = "limit-" + std::to_string(jobs) + "-" + std::to_string(i);
            task.output_path = (dir_ / "out" / (task.id + ".bin")).string();
            ASSERT_TRUE(sqlite_->insert(task));
            tasks.push_back(task);
            progress.push_back(std::make_shared<core::JobProgress>());
        }
        std::vector<Result<std::filesystem::path, DownloadError>> results(
            jobs, fail(DownloadError::stopped()));
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < jobs; ++i) {
                threads.emplace_back([&, i] {
                    const JobContext context{
                        .task_id = tasks[i].id,
                        .http_client = *client_,
                        .allow_local = true,
                        .limiter = limiter,
                        .repository = store_,
                        .token = stops[i].get_token(),
                        .progress = progress[i],
                        .connections = 16,
                        .clock = system_clock(),
                    };
                    core::HttpPlan plan;
                    plan.url = server.url();
                    plan.size_bytes = size;
                    plan.supports_range = true;
                    results[i] = run_plan(context, tasks[i], plan, {}, *system_file_ops());
                });
            }
        }
        for (int i = 0; i < jobs; ++i) {
            ASSERT_TRUE(results[i]) << to_string(results[i].error());
            EXPECT_EQ(sha256(read_file(*results[i])), sha256(server.blob()));
        }
        const std::uint64_t busiest = server.busiest_window(2s, 10s);
        EXPECT_LE(static_cast<double>(busiest), kRate * 10 * 1.05)
            << "sent in the busiest ten seconds: " << busiest / kRate << " s at the limit";
    }
}

// A yt-dlp download beside an HTTP download pays the same one limit: the
// real yt-dlp fetches the file through the proxy of its run while a ranged
// download of 16 connections runs under the same limiter, both from one
// server over a link twice as fast as the limit. The busiest ten seconds
// after the first two stay within 5 % of the limit; only the upper bound is
// held.
TEST_F(HttpDownloadTest, AYtDlpDownloadBesideOthersPaysTheOneLimitToo) {
    if (!std::filesystem::exists("/usr/bin/yt-dlp"))
        GTEST_SKIP() << "yt-dlp is not installed";
    constexpr std::uint32_t kKbps = 256;
    constexpr double kRate = kKbps * 1024.0;
    // Each download alone would take nine seconds at the limit.
    const std::size_t size = static_cast<std::size_t>(kRate * 9);
    PacedServer server(random_bytes(size, 11), 2 * kRate, "video/mp4");
    const auto limiter = std::make_shared<RateLimiter>(kKbps, system_clock());

    core::Task task = task_;
    task.id = "limit-http";
    task.output_path = (dir_ / "out" / "limit-http.bin").string();
    ASSERT_TRUE(sqlite_->insert(task));
    const std::filesystem::path work = dir_ / "out" / ".rurov-limit-ytdlp";
    std::filesystem::create_directories(work);

    std::stop_source stop;
    const auto context = [&](std::string id, std::size_t connections) {
        return JobContext{
            .task_id = std::move(id),
            .http_client = *client_,
            .allow_local = true,
            .limiter = limiter,
            .repository = store_,
            .token = stop.get_token(),
            .progress = std::make_shared<core::JobProgress>(),
            .connections = connections,
            .max_concurrent = 2,
            .clock = system_clock(),
        };
    };
    Result<std::filesystem::path, DownloadError> http_result = fail(DownloadError::stopped());
    Result<std::filesystem::path, DownloadError> ytdlp_result = fail(DownloadError::stopped());
    {
        std::jthread http([&] {
            core::HttpPlan plan;
            plan.url = server.url();
            plan.size_bytes = size;
            plan.supports_range = true;
            http_result = run_plan(context(task.id, 16), task, plan, {}, *system_file_ops());
        });
        std::jthread ytdlp([&] {
            core::YtDlpPlan plan;
            plan.url = server.url();
            plan.format = "best";
            media::ToolPaths tools;
            tools.ytdlp = "/usr/bin/yt-dlp";
            tools.ffmpeg = "/usr/bin/ffmpeg";
            ytdlp_result = run_ytdlp(context("limit-ytdlp", 1), core::OutputFormat::original, plan,
                                     tools, work, *system_file_ops());
        });
    }
    ASSERT_TRUE(http_result) << to_string(http_result.error());
    ASSERT_TRUE(ytdlp_result) << to_string(ytdlp_result.error());
    EXPECT_EQ(sha256(read_file(*http_result)), sha256(server.blob()));
    EXPECT_EQ(sha256(read_file(*ytdlp_result)), sha256(server.blob()));
    const std::uint64_t busiest = server.busiest_window(2s, 10s);
    EXPECT_LE(static_cast<double>(busiest), kRate * 10 * 1.05)
        << "sent in the busiest ten seconds: " << busiest / kRate << " s at the limit";
}

}  // namespace
}  // namespace rurov::download::testing
