/*
 * Tests how FFmpeg, ffprobe and yt-dlp are downloaded, verified and put into a tools folder. The
 * first tests check pure helpers against tables of inputs: checksum lists, digests, release
 * records, asset names and error JSON. The rest run real installs against a fake HTTP server in
 * the Installer fixture, whose handlers serve bodies that a test may swap before it installs.
 * Those bodies are shared with the server's threads and guarded by one mutex. A digest is not
 * recomputed when a body changes, so a test that swaps the archive must publish a new release
 * record afterwards.
 */
#include "rurov/media/install.hpp"
#include "rurov/base/http.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rurov/testing/http_server.hpp"
#include "rurov/testing/processes.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. That is why the unnamed namespace is closed before this function and reopened after
// it; inside it, failures would print the raw bytes of the error.
void PrintTo(const InstallError& e, std::ostream* os) {
    *os << json::write(install_error_to_json(e));
}

namespace {

// Hashes in one call and writes two lowercase digits per byte, high half first, so byte 0xAF
// becomes "af" and a SHA-256 digest has 64 digits. The tests compare with this value directly, so
// the lowercase matters.
std::string sha256_hex(std::string_view data) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), hash, &size, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += kDigits[hash[i] >> 4];
        out += kDigits[hash[i] & 0xF];
    }
    return out;
}

// A file that cannot be opened reads as an empty string, not as an error, so comparing with
// non-empty expected text also catches an absent file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists the names with the prefix that temp_download_path gives to unfinished downloads. With the
// error_code overload a folder that does not exist yields an empty list instead of an exception.
std::vector<std::string> leftover_temps(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto name = e.path().filename().string();
        if (name.starts_with(".download-"))
            out.push_back(name);
    }
    return out;
}

// No asset name is passed here, so the parser looks for its default, yt-dlp_linux.
TEST(Sha256Sums, FindsTheLinuxBinarysLine) {
    const std::string good(64, 'a');
    const std::string upper(64, 'B');
    struct Case {
        std::string text;
        std::optional<std::string> digest;
    };
    // The digest must be 64 hex digits and comes back in lower case. Asterisks before the name and
    // words after it are ignored, but the name itself must match exactly, including case. An
    // unusable line does not end the search: after the 63-digit line the next one, with 64 times
    // 'c', is taken.
    const Case cases[] = {
        {good + "  yt-dlp_linux\n", good},
        {good + " *yt-dlp_linux\r\n", good},
        {good + " **yt-dlp_linux extra words\n", good},
        {"  \t" + good + "\tyt-dlp_linux", good},
        {upper + "  yt-dlp_linux\n", std::string(64, 'b')},
        {good + "  yt-dlp_linux.zip\n" + good + "  YT-DLP_LINUX\n" + good +
             "  yt-dlp_linux_aarch64\n",
         std::nullopt},
        {std::string(63, 'a') + "  yt-dlp_linux\n" + std::string(64, 'c') + "  yt-dlp_linux\n",
         std::string(64, 'c')},
        {std::string(64, 'g') + "  yt-dlp_linux\n", std::nullopt},
        {good + "\n", std::nullopt},
        {"", std::nullopt},
        {std::string(64, 'd') + "  yt-dlp\n" + good + "  yt-dlp_linux\n", good},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sha256sums(c.text), c.digest) << c.text;
}

TEST(ToolAssets, ChosenByArchitecture) {
    struct Case {
        std::string_view arch;
        std::optional<std::pair<std::string_view, std::string_view>> assets;
    };
    // The second string of each pair is a suffix, not a full name: FFmpeg archives are chosen by
    // how their asset name ends.
    const Case cases[] = {
        {"x86_64", {{"yt-dlp_linux", "-linux64-gpl.tar.xz"}}},
        {"aarch64", {{"yt-dlp_linux_aarch64", "-linuxarm64-gpl.tar.xz"}}},
        {"riscv64", std::nullopt},
        {"armv7l", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto assets = tool_assets(c.arch);
        // Both sides must agree on presence before c.assets is dereferenced below; the ASSERT
        // leaves the test otherwise.
        ASSERT_EQ(assets.has_value(), c.assets.has_value()) << c.arch;
        if (assets) {
            EXPECT_EQ(assets->ytdlp, c.assets->first) << c.arch;
            EXPECT_EQ(assets->ffmpeg_suffix, c.assets->second) << c.arch;
            const auto sources = ToolSources::defaults(c.arch);
            EXPECT_EQ(sources.arch, c.arch);
            EXPECT_TRUE(sources.ytdlp_exe_url.ends_with("/releases/latest/download/" +
                                                        std::string(c.assets->first)))
                << sources.ytdlp_exe_url;
        }
    }
    // This build asks for its own architecture's builds.
    EXPECT_EQ(ToolSources::defaults().arch, host_arch());
#if defined(__x86_64__)
    // The exact name is pinned for these two architectures only. Elsewhere the test just requires
    // that the defaults and host_arch agree.
    EXPECT_EQ(host_arch(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(host_arch(), "aarch64");
#endif
}

TEST(ToolAssets, AMirrorServesTheSameFilesOfTheSameArchitecture) {
    const std::string base = "http://127.0.0.1:8080";
    struct Case {
        std::string_view arch;
        std::string ytdlp_exe_url;
    };
    // An architecture without a yt-dlp build gets an empty binary URL, while the checksum and
    // release URLs, which do not depend on the architecture, are still filled in.
    const Case cases[] = {
        {"x86_64", base + "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux"},
        {"aarch64", base + "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux_aarch64"},
        {"riscv64", ""},
    };
    for (const auto& c : cases) {
        const auto sources = ToolSources::mirrored(base, c.arch);
        EXPECT_EQ(sources.arch, c.arch);
        EXPECT_EQ(sources.ytdlp_exe_url, c.ytdlp_exe_url) << c.arch;
        EXPECT_EQ(sources.ytdlp_sums_url,
                  base + "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS");
        EXPECT_EQ(sources.ffmpeg_release_url, base + "/repos/BtbN/FFmpeg-Builds/releases/latest");
        EXPECT_EQ(sources.ytdlp_release_url, base + "/repos/yt-dlp/yt-dlp/releases/latest");
    }
    EXPECT_EQ(ToolSources::mirrored(base).arch, host_arch());
}

TEST(Sha256Sums, FindsTheLineOfTheAskedAsset) {
    const std::string x86(64, 'a');
    const std::string arm(64, 'b');
    // One name is a prefix of the other, so a parser that matched by prefix could return the
    // digest of the wrong build.
    const std::string list = x86 + "  yt-dlp_linux\n" + arm + "  yt-dlp_linux_aarch64\n";
    EXPECT_EQ(parse_sha256sums(list, "yt-dlp_linux_aarch64"), arm);
    EXPECT_EQ(parse_sha256sums(list, "yt-dlp_linux"), x86);
    // There is no falling back to another architecture's line.
    EXPECT_EQ(parse_sha256sums(x86 + "  yt-dlp_linux\n", "yt-dlp_linux_aarch64"), std::nullopt);
}

TEST(Digests, PrefixAndCase) {
    // The prefix is matched case-sensitively and removed without looking at what follows, so a
    // bare "sha256:" gives an empty string, not nullopt. Checking the length of the digest is a
    // separate step, exercised by MissingOrUnusableDigestIsNoChecksum.
    EXPECT_EQ(strip_sha256_prefix(std::string("sha256:ab")), "ab");
    EXPECT_EQ(strip_sha256_prefix(std::string("sha256:")), "");
    EXPECT_EQ(strip_sha256_prefix(std::string("SHA256:ab")), std::nullopt);
    EXPECT_EQ(strip_sha256_prefix(std::string("sha1:ab")), std::nullopt);
    EXPECT_EQ(strip_sha256_prefix(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_hex_digest(std::string("AbC1")), "abc1");
    EXPECT_EQ(normalize_hex_digest(std::nullopt), std::nullopt);
    EXPECT_EQ(temp_download_path("/t", "yt-dlp"), fs::path("/t/.download-yt-dlp"));
}

TEST(InstallErrorJson, KeysInSortedOrder) {
    // The whole text is compared, so the order of the keys counts. A checksum error nests an
    // object under "detail", and noChecksum has no "detail" key at all.
    EXPECT_EQ(json::write(install_error_to_json(InstallError::network("x"))),
              R"({"detail":"x","kind":"network"})");
    EXPECT_EQ(json::write(install_error_to_json(InstallError::checksum("e", "a"))),
              R"({"detail":{"actual":"a","expected":"e"},"kind":"checksum"})");
    EXPECT_EQ(
        json::write(install_error_to_json(InstallError::archive("в архиве нет /bin/ffprobe"))),
        R"({"detail":"в архиве нет /bin/ffprobe","kind":"archive"})");
    EXPECT_EQ(json::write(install_error_to_json(InstallError::io("y"))),
              R"({"detail":"y","kind":"io"})");
    EXPECT_EQ(json::write(install_error_to_json(InstallError::no_checksum())),
              R"({"kind":"noChecksum"})");
}

TEST(ReleaseRecord, ReadsAndRefuses) {
    // Unknown keys such as "id" and "size" are skipped. A null digest and an absent one both
    // become nullopt, and a present one keeps its prefix; nothing checks its length at this stage.
    auto r = read_github_release(R"({"id": 1, "tag_name": "v1", "assets": [
        {"name": "a", "browser_download_url": "u", "digest": null, "size": 5},
        {"name": "b", "browser_download_url": "v"},
        {"name": "c", "browser_download_url": "w", "digest": "sha256:00"}]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(
        *r,
        (GithubRelease{
            "v1", {{"a", "u", std::nullopt}, {"b", "v", std::nullopt}, {"c", "w", "sha256:00"}}}));
    // An absent asset list counts as an empty one, and a record may also be an array that gives
    // the tag and the assets by position.
    for (const char* empty :
         {R"({"tag_name": "v2", "assets": []})", R"({"tag_name": "v2"})", R"(["v2", []])"}) {
        auto e = read_github_release(empty);
        ASSERT_TRUE(e) << empty << ": " << e.error().message;
        EXPECT_EQ(*e, (GithubRelease{"v2", {}})) << empty;
    }
    // An explicit null for "assets" is refused although leaving the key out is allowed. A repeated
    // key, an asset without a download URL and text after the closing brace are refused as well.
    for (const char* bad :
         {R"({"assets": []})", R"({"tag_name": 5})", R"({"tag_name": "v", "tag_name": "w"})",
          R"({"tag_name": "v", "assets": [{"name": "a"}]})", R"({"tag_name": "v", "assets": null})",
          R"({"tag_name": "v"} x)", "<html>"}) {
        EXPECT_FALSE(read_github_release(bad)) << bad;
    }
}

// A fake release server: yt-dlp's binary and checksum list, and the FFmpeg
// build project's release record and archive.
class Installer : public ::testing::Test {
  protected:
    // Must stay above tools, whose initializer uses it: members are initialized in the order of
    // declaration.
    TempDir dir;
    fs::path tools = dir / "tools";
    testing::HttpServer server;

    // Handlers run on the server's threads, so they take this lock to read the bodies and to write
    // the request log. It is not recursive: do not call log_request, set or set_release while
    // holding it.
    std::mutex mutex;
    std::string ytdlp_body;
    std::string ytdlp_arm_body = "#!/bin/sh\necho 2099.02.02\nexit 0\n";
    std::string sums_body;
    // While this is empty the release handler answers 404.
    std::string release_body;
    std::string archive_body;
    std::optional<size_t> cut_archive_at;  // declare the full length, send only this much
    // Counts requests for the executables and the archive, not for the checksum list or the
    // release record, so zero shows that an install was refused before its download.
    std::atomic<int> binary_requests{0};
    std::vector<std::string> request_log;    // the paths asked for, in order
    std::atomic<bool> hold_binaries{false};  // binary requests wait while set
    // Goes up once for each request that had to wait and is not lowered again, so a test can wait
    // for the value 1 to know that a download is in progress.
    std::atomic<int> binaries_held{0};

    void log_request(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        request_log.push_back(req.path);
    }
    // Call this without holding the mutex. The test that sets hold_binaries reads request_log
    // under that mutex while a request is still waiting here.
    void wait_while_held() {
        if (!hold_binaries)
            return;
        ++binaries_held;
        // The limit makes a test that forgets to release the hold fail after a minute instead of
        // hanging. The request is then served all the same.
        EXPECT_TRUE(testing::wait_for([this] { return !hold_binaries; }, std::chrono::seconds(60)));
    }

    void SetUp() override {
        // Orphaned descendants are handed to a subreaper, so processes that a tool leaves behind
        // become children of this process, where TearDown can see and reap them.
        ASSERT_TRUE(testing::become_subreaper());
        // Large enough for several progress steps; runs as a tool.
        ytdlp_body = "#!/bin/sh\necho 2099.01.01\nexit 0\n" + std::string(700'000, '#') + "\n";
        // The script exits before its padding, which is only one long shell comment. The first
        // line of this list names another asset, so an installer that simply took the first digest
        // would fail its check.
        sums_body = std::string(64, '0') + "  yt-dlp_linux_armv7l\n" + sha256_hex(ytdlp_body) +
                    "  yt-dlp_linux\n";
        make_archive(true);

        auto& s = server.server();
        s.Get("/yt/yt-dlp_linux", [this](const httplib::Request& req, httplib::Response& res) {
            ++binary_requests;
            log_request(req);
            // Waits before taking the lock, so that a held download blocks neither the other
            // handlers nor the test.
            wait_while_held();
            std::lock_guard lock(mutex);
            res.set_content(ytdlp_body, "application/octet-stream");
        });
        s.Get("/yt/yt-dlp_linux_aarch64",
              [this](const httplib::Request& req, httplib::Response& res) {
                  ++binary_requests;
                  log_request(req);
                  std::lock_guard lock(mutex);
                  res.set_content(ytdlp_arm_body, "application/octet-stream");
              });
        s.Get("/yt/SHA2-256SUMS", [this](const httplib::Request& req, httplib::Response& res) {
            log_request(req);
            std::lock_guard lock(mutex);
            res.set_content(sums_body, "text/plain");
        });
        s.Get("/ff/release", [this](const httplib::Request& req, httplib::Response& res) {
            log_request(req);
            std::lock_guard lock(mutex);
            if (release_body.empty()) {
                res.status = 404;
                return;
            }
            EXPECT_EQ(req.get_header_value("Accept"), "application/vnd.github+json");
            EXPECT_EQ(req.get_header_value("User-Agent"), rurov::http::kUserAgent);
            res.set_content(release_body, "application/json");
        });
        // A release record that never ends, sent without a declared length.
        s.Get("/ff/endless", [](const httplib::Request&, httplib::Response& res) {
            // The provider is called again and again and does not report an end. It stops when the
            // write fails because the client has gone, so the client's own limit has to end the
            // reading.
            res.set_chunked_content_provider(
                "application/json", [](size_t, httplib::DataSink& sink) {
                    // The opening bracket and the spaces could still begin valid JSON, so nothing
                    // in the content gives the reader a reason to stop early. Each piece is 65537
                    // bytes.
                    static const std::string piece = "[" + std::string(64 * 1024, ' ');
                    return sink.write(piece.data(), piece.size());
                });
        });
        s.Get("/ff/archive.tar.xz", [this](const httplib::Request& req, httplib::Response& res) {
            ++binary_requests;
            log_request(req);
            wait_while_held();
            std::lock_guard lock(mutex);
            if (!cut_archive_at) {
                res.set_content(archive_body, "application/x-xz");
                return;
            }
            // The provider runs after the handler has returned and released the lock, so it owns a
            // copy of the body instead of reading archive_body.
            auto body = std::make_shared<std::string>(archive_body);
            size_t cut = *cut_archive_at;
            // Declares the full size although fewer bytes follow. With 1000 bytes cut at 500, the
            // first call sends bytes 0 to 499, and the next comes with offset 500 and returns
            // false, which closes the connection early.
            res.set_content_provider(body->size(), "application/x-xz",
                                     [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= cut)
                                             return false;  // drop the connection
                                         sink.write(body->data() + offset, cut - offset);
                                         return true;
                                     });
        });
        server.start();
        // Comes after make_archive because it publishes the digest of the archive packed there.
        set_release("sha256:" + sha256_hex(archive_body));
    }

    void TearDown() override {
        // Reaps on each poll, since an exited child stays a zombie until it is waited for. A test
        // fails here if an install left a process that does not end in time.
        EXPECT_TRUE(testing::wait_for([] {
            testing::reap_children();
            return testing::live_children().empty();
        }));
    }

    // Packs fake ffmpeg and ffprobe programs as a static build archive does.
    void make_archive(bool with_ffprobe) {
        // Only the bytes read at the end outlive this folder, which goes away on return.
        TempDir src;
        const fs::path bin = src / "ffmpeg-master-latest-linux64-gpl" / "bin";
        fs::create_directories(bin);
        // The installer learns a version by running the tool, so the "9.9.9-fake" expected by the
        // tests comes from this line.
        write_script(bin / "ffmpeg", "echo 'ffmpeg version 9.9.9-fake Copyright'");
        if (with_ffprobe)
            write_script(bin / "ffprobe", "echo 'ffprobe version 9.9.9-fake Copyright'");
        // A decoy: the name starts with "ffmpeg" and the text contains "/bin/ffmpeg", but it is
        // not the program. An installer that picked it would install text without a version line.
        fs::create_directories(src / "ffmpeg-master-latest-linux64-gpl" / "doc");
        std::ofstream(src / "ffmpeg-master-latest-linux64-gpl" / "doc" / "ffmpeg.txt")
            << "doc /bin/ffmpeg";
        auto tar = platform::hidden_command("/bin/tar");
        // With -C the entries are stored relative to src, so the program's path in the archive is
        // ffmpeg-master-latest-linux64-gpl/bin/ffmpeg, with one top folder as in a release build.
        tar.args = {"-cJf", (src / "a.tar.xz").string(), "-C", src.path().string(),
                    "ffmpeg-master-latest-linux64-gpl"};
        auto run = platform::run_captured(tar);
        // In a helper an ASSERT returns only from the helper. The calling test goes on with the
        // old archive_body, but is marked as failed.
        ASSERT_TRUE(run && run->status.code == 0)
            << (run ? run->stderr_bytes : run.error().message());
        std::lock_guard lock(mutex);
        archive_body = read_file(src / "a.tar.xz");
    }

    // Publishes a release record with the given digest, or without the "digest" key for nullopt.
    // The digest is taken as it is and not compared with archive_body, which lets tests publish
    // wrong ones.
    void set_release(const std::optional<std::string>& digest,
                     std::string asset_name = "ffmpeg-master-latest-linux64-gpl.tar.xz") {
        json::Value asset = json::Value::object();
        asset.set("name", asset_name);
        asset.set("browser_download_url", server.url("/ff/archive.tar.xz"));
        if (digest)
            asset.set("digest", *digest);
        // This asset comes first and its URL has no handler, so an installer that took the first
        // asset instead of matching the name would fail.
        json::Value other = json::Value::object();
        other.set("name", "checksums.sha256");
        other.set("browser_download_url", server.url("/ff/sums"));
        json::Value release = json::Value::object();
        release.set("tag_name", "latest");
        release.set("assets", json::Value::array({other, asset}));
        std::lock_guard lock(mutex);
        release_body = json::write(release);
    }

    // Builds the configuration for the fake server. For aarch64 the binary path becomes
    // /yt/yt-dlp_linux_aarch64, which has a handler; for riscv64 it leads nowhere, and the tests
    // expect a refusal before it is requested.
    ToolsState state(std::string arch = "x86_64") {
        const std::string ytdlp =
            arch == "x86_64" ? "/yt/yt-dlp_linux" : "/yt/yt-dlp_linux_" + arch;
        return ToolsState(tools,
                          ToolSources{server.url(ytdlp), server.url("/yt/SHA2-256SUMS"),
                                      server.url("/ff/release"), server.url("/yt/release"), arch},
                          test_client());
    }

    // Each call makes a fresh ToolsState, so two installs in one test share only the tools folder
    // and the server. Tests that need one state for several installs call state and run_install
    // themselves. Without an events vector the progress is dropped.
    Result<ToolStatus, InstallError> install(ToolKind kind,
                                             std::vector<ToolProgress>* events = nullptr,
                                             std::string arch = "x86_64") {
        auto s = state(std::move(arch));
        return run_install(s, kind, [&](const ToolProgress& p) {
            if (events)
                events->push_back(p);
        });
    }

    // Swaps a body under the lock. Use it for the strings that the handlers read; changing
    // archive_body this way leaves the published digest as it was.
    void set(std::string& field, std::string value) {
        std::lock_guard lock(mutex);
        field = std::move(value);
    }

    void put_old_tools() {
        fs::create_directories(tools);
        write_script(tools / "ffmpeg", "echo old ffmpeg");
        write_script(tools / "ffprobe", "echo old ffprobe");
        write_script(tools / "yt-dlp", "echo old yt-dlp");
    }
    // A failed install must leave the three tools byte for byte as put_old_tools wrote them, and
    // no temporary download beside them.
    void expect_old_tools() {
        EXPECT_EQ(read_file(tools / "ffmpeg"), "#!/bin/sh\necho old ffmpeg\n");
        EXPECT_EQ(read_file(tools / "ffprobe"), "#!/bin/sh\necho old ffprobe\n");
        EXPECT_EQ(read_file(tools / "yt-dlp"), "#!/bin/sh\necho old yt-dlp\n");
        EXPECT_EQ(leftover_temps(tools), std::vector<std::string>{});
    }
};

// Checks the download events: (downloading, 0, total), a step at least every
// 256 KiB, (downloading, all, total), (verifying, all, total).
void expect_download_events(const std::vector<ToolProgress>& events, std::uint64_t size) {
    // An ASSERT here ends only this helper, so callers that index into the events check the size
    // again themselves. Three is the least possible: the start, the full size and verifying.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().phase, InstallPhase::downloading);
    EXPECT_EQ(events.front().downloaded, 0u);
    size_t i = 1;
    std::uint64_t last = 0;
    for (; i < events.size() && events[i].phase == InstallPhase::downloading; ++i) {
        EXPECT_EQ(events[i].total, size);
        // Only a step followed by another download event must be at least 262144 bytes after the
        // one before it. The final one carries whatever is left: the fake yt-dlp has 700034 bytes,
        // so after steps at 262144 and 524288 the rest would be 175746.
        if (i + 1 < events.size() && events[i + 1].phase == InstallPhase::downloading) {
            EXPECT_GE(events[i].downloaded - last, 262144u);
            last = events[i].downloaded;
        }
    }
    // The loop must have stopped at an event of another phase, not at the end of the list, before
    // events[i] is read.
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i - 1].downloaded, size);
    // The tool is copied from the event itself, so this says nothing about which tool was
    // reported. Callers check that in their own loop.
    EXPECT_EQ(events[i], (ToolProgress{events[i].tool, InstallPhase::verifying, size, size}));
}

TEST_F(Installer, InstallsYtDlpWithProgress) {
    std::vector<ToolProgress> events;
    auto status = install(ToolKind::yt_dlp, &events);
    ASSERT_TRUE(status) << json::write(install_error_to_json(status.error()));
    // The version comes from running the installed script, so this also shows that the file is
    // complete and can be executed.
    EXPECT_EQ(*status, (ToolStatus{ToolKind::yt_dlp, (tools / "yt-dlp").string(), ToolSource::rurov,
                                   "2099.01.01", std::nullopt}));
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_body);
    // The mask keeps the nine permission bits, so set-user-ID and similar bits are not compared.
    EXPECT_EQ(fs::status(tools / "yt-dlp").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    EXPECT_EQ(leftover_temps(tools), std::vector<std::string>{});

    expect_download_events(events, ytdlp_body.size());
    EXPECT_GE(events.size(), 5u);  // 0, two 256 KiB steps at least, the end, verifying, done
    EXPECT_EQ(events.back(), (ToolProgress{ToolKind::yt_dlp, InstallPhase::done, 0, std::nullopt}));
    for (const auto& e : events)
        EXPECT_EQ(e.tool, ToolKind::yt_dlp);
}

TEST_F(Installer, InstallsFfmpegAndFfprobeTogether) {
    put_old_tools();
    std::vector<ToolProgress> events;
    // Both programs come from one archive: asking for ffprobe replaces ffmpeg too, while the
    // status and the events name only the tool that was asked for.
    auto status = install(ToolKind::ffprobe, &events);
    ASSERT_TRUE(status) << json::write(install_error_to_json(status.error()));
    EXPECT_EQ(*status, (ToolStatus{ToolKind::ffprobe, (tools / "ffprobe").string(),
                                   ToolSource::rurov, "9.9.9-fake", std::nullopt}));
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        EXPECT_NE(read_file(tools / name).find("9.9.9-fake"), std::string::npos) << name;
        EXPECT_EQ(fs::status(tools / name).permissions() & fs::perms::all,
                  static_cast<fs::perms>(0755))
            << name;
    }
    EXPECT_EQ(read_file(tools / "yt-dlp"), "#!/bin/sh\necho old yt-dlp\n");
    EXPECT_EQ(leftover_temps(tools), std::vector<std::string>{});

    expect_download_events(events, archive_body.size());
    ASSERT_GE(events.size(), 2u);
    // An archive adds this phase between verifying and done. Like done, it reports zero bytes and
    // no total.
    EXPECT_EQ(events[events.size() - 2],
              (ToolProgress{ToolKind::ffprobe, InstallPhase::extracting, 0, std::nullopt}));
    EXPECT_EQ(events.back(),
              (ToolProgress{ToolKind::ffprobe, InstallPhase::done, 0, std::nullopt}));
    for (const auto& e : events)
        EXPECT_EQ(e.tool, ToolKind::ffprobe);
}

// The installer is asked for aarch64 builds on any machine: the tools it
// installs are then only written, and the test runs them as scripts.
TEST_F(Installer, InstallsTheBuildsOfTheAskedArchitecture) {
    set(sums_body, sha256_hex(ytdlp_body) + "  yt-dlp_linux\n" + sha256_hex(ytdlp_arm_body) +
                       "  yt-dlp_linux_aarch64\n");
    // The list holds the right digest for each binary, so taking the x86-64 line would end in a
    // checksum error. The two scripts print different versions, which shows which one was
    // installed.
    auto yt = install(ToolKind::yt_dlp, nullptr, "aarch64");
    ASSERT_TRUE(yt) << json::write(install_error_to_json(yt.error()));
    EXPECT_EQ(yt->version, "2099.02.02");
    EXPECT_EQ(read_file(tools / "yt-dlp"), ytdlp_arm_body);

    // The x86-64 archive comes first in the release and leads nowhere.
    json::Value x86 = json::Value::object();
    x86.set("name", "ffmpeg-master-latest-linux64-gpl.tar.xz");
    x86.set("browser_download_url", server.url("/ff/no-such-archive"));
    x86.set("digest", "sha256:" + std::string(64, '0'));
    json::Value arm = json::Value::object();
    arm.set("name", "ffmpeg-master-latest-linuxarm64-gpl.tar.xz");
    arm.set("browser_download_url", server.url("/ff/archive.tar.xz"));
    // The archive is the one packed by SetUp, whose top folder still says linux64. The install
    // succeeds, so the programs are found without relying on that folder's name.
    arm.set("digest", "sha256:" + sha256_hex(archive_body));
    json::Value release = json::Value::object();
    release.set("tag_name", "latest");
    release.set("assets", json::Value::array({x86, arm}));
    set(release_body, json::write(release));
    auto ff = install(ToolKind::ffmpeg, nullptr, "aarch64");
    ASSERT_TRUE(ff) << json::write(install_error_to_json(ff.error()));
    EXPECT_EQ(ff->version, "9.9.9-fake");
    EXPECT_EQ(leftover_temps(tools), std::vector<std::string>{});
}

TEST_F(Installer, AReleaseWithoutTheArchitecturesBuildSaysSo) {
    put_old_tools();
    // Today's fixture release and list hold x86-64 builds only.
    struct Case {
        ToolKind kind;
        std::string arch;
        std::string detail;
    };
    // There are two kinds of refusal. For aarch64 a build name is known, but the release or the
    // list does not have it, and the message mentions the release. For riscv64 there is no name to
    // look for. Both are reported as archive errors.
    const Case cases[] = {
        {ToolKind::ffmpeg, "aarch64", "в релизе latest нет сборки для архитектуры aarch64"},
        {ToolKind::yt_dlp, "aarch64", "в релизе yt-dlp нет сборки для архитектуры aarch64"},
        {ToolKind::ffprobe, "riscv64", "нет сборки FFmpeg для архитектуры riscv64"},
        {ToolKind::yt_dlp, "riscv64", "нет сборки yt-dlp для архитектуры riscv64"},
    };
    for (const auto& c : cases) {
        auto r = install(c.kind, nullptr, c.arch);
        ASSERT_FALSE(r) << c.arch;
        EXPECT_EQ(r.error(), InstallError::archive(c.detail));
    }
    EXPECT_EQ(binary_requests.load(), 0);
    expect_old_tools();
}

TEST_F(Installer, CustomPathStillWinsAfterAnInstall) {
    auto s = state();
    core::Settings settings;
    // The custom program prints another version than the archive's, so the status shows which of
    // the two was run.
    settings.ffmpeg_path = write_script(dir / "myff", "echo 'ffmpeg version 1.2.3'").string();
    s.configure_tools(settings);
    // An empty callback is accepted when nobody wants the progress.
    auto status = run_install(s, ToolKind::ffmpeg, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->source, ToolSource::custom);
    EXPECT_EQ(status->version, "1.2.3");
    // The download is installed all the same; the custom path only decides which program the
    // status describes.
    EXPECT_TRUE(fs::exists(tools / "ffmpeg"));
}

TEST_F(Installer, WrongDigestLeavesTheOldToolsAndNoTemporaryFile) {
    put_old_tools();
    const std::string wrong(64, 'f');
    set_release("sha256:" + wrong);
    auto ff = install(ToolKind::ffmpeg);
    ASSERT_FALSE(ff);
    // The error carries the published digest first and the digest of the received bytes second.
    EXPECT_EQ(ff.error(), InstallError::checksum(wrong, sha256_hex(archive_body)));
    expect_old_tools();

    set(sums_body, std::string(64, 'e') + "  yt-dlp_linux\n");
    auto yt = install(ToolKind::yt_dlp);
    ASSERT_FALSE(yt);
    EXPECT_EQ(yt.error(), InstallError::checksum(std::string(64, 'e'), sha256_hex(ytdlp_body)));
    expect_old_tools();
}

TEST_F(Installer, UpperCaseDigestIsAccepted) {
    std::string digest = sha256_hex(archive_body);
    // std::toupper requires a value that fits unsigned char, hence the cast. Only the digits are
    // raised; the prefix stays in lower case because "SHA256:" is not accepted.
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set_release("sha256:" + digest);
    EXPECT_TRUE(install(ToolKind::ffmpeg));
}

TEST_F(Installer, MissingOrUnusableDigestIsNoChecksum) {
    put_old_tools();
    const std::string good = sha256_hex(archive_body);
    std::string upper_prefix = "SHA256:" + good;
    // In order: no digest, a prefix in the wrong case, 63 digits instead of 64, and another
    // algorithm. None counts as a mismatch, because there is nothing usable to compare with.
    for (const std::optional<std::string>& digest :
         {std::optional<std::string>{}, std::optional<std::string>{upper_prefix},
          std::optional<std::string>{"sha256:" + good.substr(1)},
          std::optional<std::string>{"md5:" + good}}) {
        set_release(digest);
        auto r = install(ToolKind::ffmpeg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InstallError::no_checksum()) << digest.value_or("(none)");
    }
    set(sums_body, "# nothing for us\n" + good + "  yt-dlp\n");
    // The list now has a valid digest, but for "yt-dlp", which is not the name of the Linux
    // binary.
    auto yt = install(ToolKind::yt_dlp);
    ASSERT_FALSE(yt);
    EXPECT_EQ(yt.error(), InstallError::no_checksum());
    EXPECT_EQ(binary_requests.load(), 0);  // refused before anything was downloaded
    expect_old_tools();
}

TEST_F(Installer, TruncatedBodyIsAShortCount) {
    put_old_tools();
    {
        std::lock_guard lock(mutex);
        cut_archive_at = archive_body.size() / 2;
    }
    // The published digest still belongs to the full archive. The expected error is nevertheless
    // the byte count, so the length is judged before the checksum.
    auto r = install(ToolKind::ffmpeg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InstallError::network("соединение прервано: получено " +
                                               std::to_string(*cut_archive_at) + " из " +
                                               std::to_string(archive_body.size()) + " байт"));
    expect_old_tools();
}

TEST_F(Installer, ReleaseAndArchiveProblems) {
    put_old_tools();
    // The steps of this test build on each other through the fixture's bodies, so their order
    // matters. This asset does not end in -linux64-gpl.tar.xz and is not considered.
    set_release("sha256:" + sha256_hex(archive_body), "ffmpeg-master-latest-win64-gpl.zip");
    auto no_asset = install(ToolKind::ffmpeg);
    ASSERT_FALSE(no_asset);
    // For x86-64 the text differs from the one that names the architecture in
    // AReleaseWithoutTheArchitecturesBuildSaysSo.
    EXPECT_EQ(no_asset.error(), InstallError::archive("в релизе latest нет сборки essentials"));

    make_archive(false);
    // Publishes the new archive's digest. With the old one the install would stop at the checksum
    // and not reach the search for ffprobe.
    set_release("sha256:" + sha256_hex(archive_body));
    auto no_ffprobe = install(ToolKind::ffmpeg);
    ASSERT_FALSE(no_ffprobe);
    EXPECT_EQ(no_ffprobe.error(), InstallError::archive("в архиве нет /bin/ffprobe"));

    set(archive_body, "this is no archive at all");
    // The digest matches the garbage, so the download passes verification and the failure comes
    // from unpacking.
    set_release("sha256:" + sha256_hex(archive_body));
    auto garbage = install(ToolKind::ffmpeg);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), InstallError::archive("скачанный файл не является архивом"));

    set(release_body, "");  // 404
    auto missing = install(ToolKind::ffmpeg);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), InstallError::network("сервер ответил ошибкой HTTP 404 (" +
                                                     server.url("/ff/release") + ")"));

    set(release_body, R"({"assets": []})");
    // The record is valid JSON but has no tag. That counts as a network error, like an answer that
    // is not JSON, and not as an archive error.
    auto undecodable = install(ToolKind::ffmpeg);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error(), InstallError::network("ответ сервера - не описание релиза (" +
                                                         server.url("/ff/release") + ")"));
    expect_old_tools();
}

TEST_F(Installer, ReleaseRecordAndChecksumListAreReadUnderABound) {
    put_old_tools();
    // A declared length over the bound is refused before the body is read.
    set(sums_body, std::string(1024 * 1024 + 1, ' '));
    // The list is 1048577 bytes long, one more than the bound.
    auto sums = install(ToolKind::yt_dlp);
    ASSERT_FALSE(sums);
    EXPECT_EQ(sums.error(), InstallError::network("ответ сервера больше 1048576 байт (" +
                                                  server.url("/yt/SHA2-256SUMS") + ")"));
    // Without a declared length the reading stops at the bound.
    auto endless = fetch_latest_release(test_client(), server.url("/ff/endless"));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), InstallError::network("ответ сервера больше 8388608 байт (" +
                                                     server.url("/ff/endless") + ")"));
    EXPECT_EQ(binary_requests.load(), 0);
    expect_old_tools();
}

TEST_F(Installer, ProgressIsReportedFromTheFirstByteToDone) {
    std::vector<ToolProgress> reported;
    auto s = state();
    auto status =
        run_install(s, ToolKind::yt_dlp, [&](const ToolProgress& p) { reported.push_back(p); });
    ASSERT_TRUE(status);
    ASSERT_GE(reported.size(), 4u);
    // The total is known from the first event on, before any byte is counted.
    EXPECT_EQ(reported.front(),
              (ToolProgress{ToolKind::yt_dlp, InstallPhase::downloading, 0, ytdlp_body.size()}));
    EXPECT_EQ(reported.back(),
              (ToolProgress{ToolKind::yt_dlp, InstallPhase::done, 0, std::nullopt}));

    int calls = 0;
    // The same state serves a second install of another tool.
    auto again = run_install(s, ToolKind::ffmpeg, [&](const ToolProgress&) { ++calls; });
    ASSERT_TRUE(again) << json::write(install_error_to_json(again.error()));
    // The least is one event each for downloading, verifying, extracting and done.
    EXPECT_GE(calls, 4);
    EXPECT_TRUE(fs::exists(tools / "ffprobe"));
}

TEST_F(Installer, TwoInstallsAtOnceRunOneAfterTheOther) {
    auto s = state();
    std::mutex events_mutex;
    std::vector<std::pair<char, ToolProgress>> events;
    // Makes a callback that tags its events. The tag is captured by value because the parameter is
    // gone once record returns; the vector and its mutex are captured by reference and outlive
    // both threads, which are joined below.
    auto record = [&](char who) {
        return [&, who](const ToolProgress& p) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(who, p);
        };
    };
    // Set before the first thread starts, so its download cannot slip through.
    hold_binaries = true;
    std::optional<Result<ToolStatus, InstallError>> first_result;
    std::optional<Result<ToolStatus, InstallError>> second_result;
    std::thread first([&] { first_result = run_install(s, ToolKind::yt_dlp, record('a')); });
    // From here on the first install is known to be in the middle of its download.
    ASSERT_TRUE(
        testing::wait_for([&] { return binaries_held.load() == 1; }, std::chrono::seconds(60)));
    // Set just before run_install is called, so it shows only that the thread is running, not that
    // the install has reached its lock. The pause below covers that gap.
    std::atomic<bool> second_asked{false};
    std::thread second([&] {
        second_asked = true;
        second_result = run_install(s, ToolKind::ffmpeg, record('b'));
    });
    ASSERT_TRUE(testing::wait_for([&] { return second_asked.load(); }));
    // Give the second installation every chance to run ahead: it must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        // The release handler does not wait on hold_binaries, so a second install running ahead
        // would have logged /ff/release by now.
        EXPECT_EQ(request_log, (std::vector<std::string>{"/yt/SHA2-256SUMS", "/yt/yt-dlp_linux"}));
    }
    hold_binaries = false;
    first.join();
    second.join();

    ASSERT_TRUE(first_result && *first_result);
    ASSERT_TRUE(second_result && *second_result);
    EXPECT_EQ((*first_result)->version, "2099.01.01");
    EXPECT_EQ((*second_result)->version, "9.9.9-fake");
    // Read without the lock: both installs have finished, so no more requests are expected.
    EXPECT_EQ(request_log, (std::vector<std::string>{"/yt/SHA2-256SUMS", "/yt/yt-dlp_linux",
                                                     "/ff/release", "/ff/archive.tar.xz"}));
    // All events of the first, ending with done, before any of the second.
    ASSERT_FALSE(events.empty());
    // Skips the leading events of the first install. After them only 'b' may follow, so one 'a'
    // among the later events fails the loop below.
    size_t i = 0;
    while (i < events.size() && events[i].first == 'a')
        ++i;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1].second.phase, InstallPhase::done);
    for (size_t j = i; j < events.size(); ++j)
        EXPECT_EQ(events[j].first, 'b') << j;
    EXPECT_EQ(
        events.back(),
        (std::pair{'b', ToolProgress{ToolKind::ffmpeg, InstallPhase::done, 0, std::nullopt}}));
    EXPECT_EQ(leftover_temps(tools), std::vector<std::string>{});
}

TEST_F(Installer, FilesThatCannotBeReplaced) {
    // The target is a folder with something in it, which a rename cannot replace with a file.
    fs::create_directories(dir / "target" / "inside");
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before replace_file sees it.
    std::ofstream(dir / "from") << "x";
    auto r = replace_file(dir / "from", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InstallError::Kind::io);
    // Only the beginning and the end are pinned; the text between them is left open, and the
    // detail is printed if a check fails.
    EXPECT_TRUE(
        r.error().detail.starts_with("не удалось заменить " + (dir / "target").string() + ": "))
        << r.error().detail;
    EXPECT_TRUE(r.error().detail.ends_with(
        ": на месте файла находится папка (возможно, файл сейчас используется)"))
        << r.error().detail;
}

TEST_F(Installer, ToolsFolderThatCannotBeCreated) {
    // A regular file stands where the parent folder of tools should be, so creating the folder
    // fails. The error names that cause instead of passing on the system's text.
    std::ofstream(dir / "file") << "x";
    ToolsState s(dir / "file" / "tools", ToolSources{}, test_client());
    auto r = run_install(s, ToolKind::yt_dlp, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InstallError::io("в пути стоит файл там, где должна быть папка"));
}

}  // namespace
}  // namespace rurov::media
