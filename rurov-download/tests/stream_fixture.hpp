#pragma once

// What the stream tests share: a job context over a real SQLite task store in
// a temporary folder, and a local HTTP server that serves files from memory
// (with byte ranges), counts every request and can be told to misbehave.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/rate_limiter.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/kept_media.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download::stream_testing {

// The suites' media made once per build and kept (rurov/testing/kept_media.hpp).
using rurov::testing::FolderMedia;
using rurov::testing::KeepableMedia;
using rurov::testing::kept_media;
using rurov::testing::MediaFolder;
using rurov::testing::MediaRecord;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// PKCS#7-padded AES-128-CBC, as a packager writes it.
inline std::string aes128_cbc_encrypt(std::string_view plain,
                                      const std::array<std::uint8_t, 16>& key,
                                      const std::array<std::uint8_t, 16>& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    std::string out(plain.size() + 16, '\0');
    int n = 0;
    int last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

// A media playlist of `names`, one second each, `head`'s tags before the
// first. A name may carry the segment's own tags before it, one a line.
inline std::string playlist_of(const std::vector<std::string>& names,
                               const std::string& head = "") {
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n" + head;
    for (const auto& name : names)
        text += "#EXTINF:1.0,\n" + name + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

// The PRIV frame of a packed-audio segment's first timestamp (90 kHz), as
// the HLS standard asks it of every such segment.
inline std::string timestamp_frame(std::uint64_t timestamp) {
    std::string data = std::string("com.apple.streaming.transportStreamTimestamp") + '\0';
    for (int b = 7; b >= 0; --b)
        data.push_back(static_cast<char>(timestamp >> (8 * b)));
    std::string frame = "PRIV";
    for (int b = 3; b >= 0; --b)
        frame.push_back(static_cast<char>(data.size() >> (8 * b)));
    return frame + std::string(2, '\0') + data;
}

// An ID3v2.4 tag of `frames`, padded with zero bytes to `size` bytes in all
// where that is more, and closed with a footer when `footer` is set.
inline std::string id3_tag(const std::string& frames, std::size_t size = 0, bool footer = false) {
    const std::size_t ends = footer ? 20 : 10;
    const std::size_t body = std::max(frames.size(), size > ends ? size - ends : 0);
    std::string head = std::string("ID3") + '\x04' + '\0' + (footer ? '\x10' : '\0');
    for (int b = 3; b >= 0; --b)
        head.push_back(static_cast<char>((body >> (7 * b)) & 0x7F));
    std::string tag = head + frames + std::string(body - frames.size(), '\0');
    if (footer)
        tag += "3DI" + head.substr(3);
    return tag;
}

// A test base whose `media_` (test media that ffmpeg makes, slow to make)
// is made once for the build of the test program, by the first of the
// suite's test processes that needs it, and read by the others (see
// rurov/testing/kept_media.hpp): ready before the suite's first test, let go after its
// last.
template <class Media, class Base = ::testing::Test>
class SuiteMedia : public Base {
  protected:
    // gtest's names, hidden behind the dependent base from the naming check.
    // NOLINTBEGIN(readability-identifier-naming)
    static void SetUpTestSuite() {
        media_ = kept_media<Media>(std::filesystem::path(RUROV_BINARY_DIR) / "test-media",
                                   ::testing::UnitTest::GetInstance()->current_test_suite()->name())
                     .release();
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    // NOLINTEND(readability-identifier-naming)

    static inline Media* media_ = nullptr;
};

// Runs `work(i)` for every `i` below `count`, three at a time: as the
// manager runs downloads, and as the suites' media is made.
template <class Work>
void three_at_once(std::size_t count, const Work& work) {
    std::atomic<std::size_t> next = 0;
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++)
                work(i);
        });
    }
}

// Runs `make(i)` for every `i` below `count`, three at a time: whether
// every one of them made what it makes.
template <class Make>
bool all_made(std::size_t count, const Make& make) {
    std::vector<int> made(count, 0);
    three_at_once(count, [&](std::size_t i) { made[i] = make(i) ? 1 : 0; });
    return std::ranges::all_of(made, [](int m) { return m == 1; });
}

// A path as one argument of the tests' shell command lines (the tests' own
// folders, which hold no quote).
inline std::string quote(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Runs a shell command line (the tests' own fixed commands) and returns its
// standard output; the exit status goes to `status`.
inline std::string run_shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

// Every stream of a media file as ffprobe reads it, one a line: its codec
// and kind ("aac,audio").
inline std::string stream_codecs(const std::filesystem::path& file) {
    std::istringstream lines(
        run_shell("ffprobe -v error -show_entries stream=codec_name,codec_type -of default=nw=1 " +
                  quote(file)));
    std::string codec;
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("codec_name="))
            codec = line.substr(11);
        if (line.starts_with("codec_type="))
            out += codec + "," + line.substr(11) + "\n";
    }
    return out;
}

// Runs ffmpeg quietly with `parts` (the tests' own fixed arguments) after
// its usual start; true when it succeeded.
inline bool run_ffmpeg(std::span<const std::string> parts) {
    std::string cmd = "ffmpeg -nostdin -y -v error";
    for (const auto& p : parts)
        cmd += " " + p;
    int status = 0;
    run_shell(cmd + " 2>&1", &status);
    return status == 0;
}

inline bool run_ffmpeg(std::initializer_list<std::string> parts) {
    return run_ffmpeg(std::span<const std::string>(parts.begin(), parts.size()));
}

// What ffmpeg says when decoding the whole file; empty when all is well.
inline std::string decode_errors(const std::filesystem::path& file) {
    int status = 0;
    std::string out = run_shell("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1", &status);
    if (status != 0 && out.empty())
        out = "exit status " + std::to_string(status);
    return out;
}

// Files served from memory under their paths. Ranges are honoured unless
// `ignore_range` is set; `before` may answer a request itself (returns true)
// or hold it, e.g. on the server's gate. `threads`, when given, answers that
// many requests at once (cpp-httplib's own count is the machine's cores, at
// least 8).
class MediaServer {
  public:
    explicit MediaServer(std::size_t threads = 0) {
        if (threads > 0)
            server_.server().new_task_queue = [threads] {
                return new httplib::ThreadPool(threads);
            };
        server_.server().Get(
            ".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server_.start();
    }
    ~MediaServer() { release(); }
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Requests for the paths that `held` accepts wait until release() (at the
    // latest when the server goes).
    void hold(std::function<bool(const std::string& path)> held) {
        std::lock_guard lock(mutex_);
        held_ = std::move(held);
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }
    // Every file of `folder` under "/" + `prefix` + its name.
    void put_folder(const std::filesystem::path& folder, const std::string& prefix = "") {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file())
                put("/" + prefix + entry.path().filename().string(), read_file(entry.path()));
        }
    }
    std::string url(const std::string& path) const { return server_.url(path); }

    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::string> range_log() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
        ranges_.clear();
        hits_.clear();
    }

    std::atomic<bool> ignore_range{false};
    std::function<bool(const httplib::Request&, httplib::Response&)> before;

    rurov::testing::HttpServer& http() { return server_; }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            ++hits_[req.path];
            log_.push_back(req.path);
            ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
        }
        {
            std::unique_lock lock(mutex_);
            if (held_ && held_(req.path)) {
                released_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            }
        }
        if (before && before(req, res))
            return;
        std::string body;
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            body = it->second;
        }
        if (ignore_range) {
            // Answered by hand so that cpp-httplib does not apply the range.
            res.status = 200;
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    sink.write(body.data() + offset, length);
                    return true;
                });
            return;
        }
        res.set_content(body, "application/octet-stream");
    }

    std::mutex mutex_;
    std::condition_variable released_cv_;
    std::function<bool(const std::string&)> held_;
    bool released_ = true;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> hits_;
    std::vector<std::string> log_;
    std::vector<std::string> ranges_;
    // Last, so that it stops and joins its threads before the rest goes.
    rurov::testing::HttpServer server_;
};

// How a paced server answers a Range request.
enum class RangeAnswer {
    partial,    // 206 with the bytes asked for
    whole,      // 200 with all of it, of no stated length: Range ignored
    cut,        // 200 with only the bytes asked for, stated by Content-Range
                // (cpp-httplib's answer when a handler sets 200 itself)
    short_206,  // 206 with the first 16 KiB of the rest only, as a server
                // that caps its answers says it in Content-Range
};

// A strong entity tag of `body`, as a server that tells its versions apart
// gives it.
inline std::string entity_tag_of(std::string_view body) {
    return "\"" + std::to_string(std::hash<std::string_view>{}(body)) + "\"";
}

// Answers `req` with `body` in slices of `slice` bytes, one every `every`:
// all of it as a 200 without a Range header, and as `answer` says with one.
// Every byte sent is added to `sent`. With `entity_tag`, and unless the
// handler gave validators of its own, the answer carries a strong entity
// tag of the body, as most servers' do.
inline void serve_paced(const httplib::Request& req, httplib::Response& res,
                        std::shared_ptr<const std::string> body, std::size_t slice,
                        std::chrono::milliseconds every, RangeAnswer answer,
                        std::shared_ptr<std::atomic<std::uint64_t>> sent, bool entity_tag = true) {
    if (entity_tag && !res.has_header("ETag") && !res.has_header("Last-Modified"))
        res.set_header("ETag", entity_tag_of(*body));
    const auto send = [body, slice, every, sent](std::size_t offset, std::size_t length,
                                                 httplib::DataSink& sink) {
        std::this_thread::sleep_for(every);
        const std::size_t n = std::min({length, slice, body->size() - offset});
        sent->fetch_add(n);
        return sink.write(body->data() + offset, n);
    };
    const bool ranged = req.has_header("Range");
    if (ranged && answer == RangeAnswer::short_206 && req.ranges.size() == 1 &&
        req.ranges[0].first >= 0 && static_cast<std::size_t>(req.ranges[0].first) < body->size()) {
        // Sent in chunks, so that cpp-httplib does not cut the range itself.
        const auto from = static_cast<std::size_t>(req.ranges[0].first);
        const std::size_t end = std::min(body->size(), from + 16 * 1024);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(end - 1) + "/" +
                                            std::to_string(body->size()));
        res.set_chunked_content_provider(
            "application/octet-stream",
            [from, end, send](std::size_t offset, httplib::DataSink& sink) {
                if (from + offset >= end) {
                    sink.done();
                    return true;
                }
                return send(from + offset, end - from - offset, sink);
            });
        return;
    }
    if (ranged && answer == RangeAnswer::whole) {
        // cpp-httplib would cut a range out of a stated length.
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream",
                                         [body, send](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return send(offset, body->size() - offset, sink);
                                         });
        return;
    }
    res.status = ranged && answer == RangeAnswer::partial ? 206 : 200;
    res.set_content_provider(body->size(), "application/octet-stream", send);
}

// Bodies served by path, set by the test and read by the server's threads.
class Bodies {
  public:
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        bodies_[path] = std::make_shared<const std::string>(std::move(body));
    }
    // The body of `path`; none when there is none.
    std::shared_ptr<const std::string> find(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(path);
        return it == bodies_.end() ? nullptr : it->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> bodies_;
};

// How a test answers a request for a path that its Bodies hold.
using BodyAnswer = std::function<void(const httplib::Request&, httplib::Response&,
                                      std::shared_ptr<const std::string> body)>;

// Has `server` answer every path that `bodies` holds (now or later) with
// `answer`, and any other path as it would. Set once, before the first
// request: the server's threads call it. `bodies` outlives the server's
// requests.
inline void serve_bodies(MediaServer& server, Bodies& bodies, BodyAnswer answer) {
    server.before = [&bodies, answer = std::move(answer)](const httplib::Request& req,
                                                          httplib::Response& res) {
        const auto body = bodies.find(req.path);
        if (!body)
            return false;
        answer(req, res, body);
        return true;
    };
}

// Waits until a paced server has stopped sending what a stopped run left on
// its way (into the sockets' buffers), then counts `sent` afresh; false when
// it never settles.
inline bool wait_until_quiet(std::atomic<std::uint64_t>& sent) {
    using namespace std::chrono_literals;
    std::uint64_t last = ~std::uint64_t{0};
    const bool quiet = rurov::testing::wait_for(
        [&] {
            const std::uint64_t now = sent.load();
            std::this_thread::sleep_for(50ms);
            return std::exchange(last, now) == now;
        },
        10s);
    sent.store(0);
    return quiet;
}

inline http::Client test_client() {
    auto client = http::Client::create({});
    if (!client)
        std::abort();
    return *client;
}

// Starts this test program again as a child process that runs only the
// (disabled) test `filter`, with `env` ("NAME=value") in its environment.
inline pid_t start_child_test(const std::string& filter, std::vector<std::string> env_text) {
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string only = "--gtest_filter=" + filter;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), only.data(), disabled.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()) != 0)
        return 0;
    return child;
}

// A job context for task "t1" without a store or a token yet.
inline JobContext test_context() {
    return JobContext{
        .task_id = "t1",
        .user_agent = std::string(http::kUserAgent),
        .retry_base = std::chrono::milliseconds(1),
        .http_client = test_client(),
        .allow_local = true,
        .limiter = std::make_shared<RateLimiter>(std::nullopt),
        .repository = nullptr,
        .token = {},
        .progress = std::make_shared<core::JobProgress>(),
        .connections = 4,
        .max_concurrent = 1,
        .clock = system_clock(),
    };
}

// A job context for task "t1" over a real task store. Progress, token and
// connections are the test's to change before a run.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto pool = db::open_database(dir_ / "data" / "rurov.db");
        ASSERT_TRUE(pool) << pool.error();
        store_ = std::make_shared<db::SqliteTaskRepository>(*pool);
        core::Task task;
        task.id = "t1";
        task.source_url = "https://example.com/v";
        task.provider = "hls";
        task.output_path = (dir_ / "out" / "Film.mp4").string();
        ASSERT_TRUE(store_->insert(task));
        task_ = task;
        context_.repository = store_;
        new_token();
    }

    // A fresh stop source for the next run.
    void new_token() {
        stop_ = std::stop_source();
        context_.token = stop_.get_token();
        context_.progress = std::make_shared<core::JobProgress>();
    }

    std::filesystem::path work() const { return dir_ / "out" / ".rurov-t1"; }

    rurov::testing::TempDir dir_;
    std::shared_ptr<db::SqliteTaskRepository> store_;
    core::Task task_;
    JobContext context_ = test_context();
    std::stop_source stop_;
};

}  // namespace rurov::download::stream_testing
