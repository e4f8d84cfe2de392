#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "rurov/app/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "minisign.hpp"
#include "rurov/app/events.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::app::update {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

std::string base64(std::string_view data) {
    static constexpr char kTable[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += {kTable[n >> 18], kTable[(n >> 12) & 63], kTable[(n >> 6) & 63], kTable[n & 63]};
    }
    if (i + 1 == data.size()) {
        const unsigned n = static_cast<unsigned char>(data[i]) << 16;
        out += {kTable[n >> 18], kTable[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8);
        out += {kTable[n >> 18], kTable[(n >> 12) & 63], kTable[(n >> 6) & 63], '='};
    }
    return out;
}

struct UpdaterTestAccess {
    // The three program files of one version.
    static std::map<std::string, std::string> program_set(const std::string& version) {
        return {{"rurov-desktop", "new-program-" + version},
                {"rurov-host", "new-host-" + version},
                {"rurov-tool-guard", "new-guard-" + version}};
    }
};

// A key made by Debian's minisign, packages signed with it, and an https
// server on 127.0.0.1 with a certificate made by openssl.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto d = dir.path();
        ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                      (d / "key.pem").string() + " -out " + (d / "cert.pem").string() +
                      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"),
                  0);
        ASSERT_EQ(
            run("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.sec").string()),
            0);
        public_key = base64(read_file(d / "k.pub"));
        sign(pack("good", program_set("0.1.13")), "version:0.1.13", "good");
        sign(pack("old", program_set("0.1.11")), "version:0.1.11", "old");

        server =
            std::make_unique<httplib::SSLServer>((d / "cert.pem").c_str(), (d / "key.pem").c_str());
        server->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        // A byte every 100 ms, for ten seconds: a server that never says
        // it is done, as far as a limit of a second can tell.
        server->Get("/drip",
                    [this](const httplib::Request&, httplib::Response& res) { drip(res); });
        server->Get("/pkg/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            ++package_requests;
            if (req.matches[1] == "drip")
                return drip(res);
            const auto it = packages.find(req.matches[1]);
            if (it == packages.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Bodies that a test serves itself, set before it asks for them.
        server->Get("/x/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const auto it = routes.find(req.matches[1]);
            if (it == routes.end()) {
                res.status = 404;
                return;
            }
            it->second(res);
        });
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        config.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
        config.public_key = public_key;
        config.current_version = "0.1.12";
        config.user_agent = "RUROV/0.1.12";
        config.ca_file = (d / "cert.pem").string();
    }

    void TearDown() override {
        stopping = true;
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
    }

    void drip(httplib::Response& res) {
        ++drips;
        res.set_chunked_content_provider(
            "application/json", [this, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                if (stopping || sent == 100) {
                    sink.done();
                    return true;
                }
                if (!sink.write("{", 1))
                    return false;
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return true;
            });
    }

    void sign(const std::string& content, const std::string& trusted, const std::string& name) {
        const auto d = dir.path();
        write_file(d / name, content);
        ASSERT_EQ(run("minisign -S -s " + (d / "k.sec").string() + " -m " + (d / name).string() +
                      " -t '" + trusted + "' -x " + (d / (name + ".minisig")).string()),
                  0);
        packages[name] = content;
        signatures[name] = read_file(d / (name + ".minisig"));
    }

    static std::map<std::string, std::string> program_set(const std::string& version) {
        return UpdaterTestAccess::program_set(version);
    }

    // A package made by tar from `files` (name -> content), gzip-compressed.
    std::string pack(const std::string& name, const std::map<std::string, std::string>& files) {
        const auto src = dir.path() / (name + "-files");
        std::filesystem::create_directories(src);
        std::string names;
        for (const auto& [file, content] : files) {
            write_file(src / file, content);
            names += " '" + file + "'";
        }
        const auto out = dir.path() / (name + ".tar.gz");
        EXPECT_EQ(run("tar -czf " + out.string() + " -C " + src.string() + names), 0);
        return read_file(out);
    }

    // An install folder holding the old program files.
    std::filesystem::path old_install() {
        const auto folder = dir.path() / "install";
        std::filesystem::create_directories(folder);
        for (const char* name : {"rurov-desktop", "rurov-host", "rurov-tool-guard"})
            write_file(folder / name, std::string("running ") + name);
        return folder;
    }

    void expect_old_install(const std::filesystem::path& folder) {
        for (const char* name : {"rurov-desktop", "rurov-host", "rurov-tool-guard"})
            EXPECT_EQ(read_file(folder / name), std::string("running ") + name) << name;
        expect_no_leftovers(folder);
    }

    static void expect_no_leftovers(const std::filesystem::path& folder) {
        for (const auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }

    std::string manifest_for(const std::string& version, const std::string& package,
                             const std::string& signature_of,
                             const std::string& notes = "Исправления") {
        return R"({"version":")" + version + R"(","notes":")" + notes +
               R"(","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
               std::string(current_platform()) + R"(":{"url":"https://127.0.0.1:)" +
               std::to_string(port) + "/pkg/" + package + R"(","signature":")" +
               base64(signatures[signature_of]) + R"("}}})";
    }

    rurov::testing::TempDir dir;
    std::string public_key;
    std::map<std::string, std::string> packages;
    std::map<std::string, std::string> signatures;
    std::map<std::string, std::function<void(httplib::Response&)>> routes;
    std::string manifest;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    Config config;
    std::atomic<bool> stopping{false};
    std::atomic<int> drips{0};
    // Requests for a package under /pkg/.
    std::atomic<int> package_requests{0};
    // Bytes that serve_endless sent; it may go on while the test ends.
    std::atomic<std::uint64_t> sent{0};
};

TEST(UpdateEndpoint, OnlyHttpOrHttpsWithAHost) {
    EXPECT_TRUE(update_endpoint("https://updates.example/latest.json"));
    EXPECT_TRUE(update_endpoint("  http://10.1.2.3:8080/latest.json\n"));
    EXPECT_TRUE(update_endpoint("\u3000https://a.example/latest.json\u00a0"));
    EXPECT_FALSE(update_endpoint(""));
    EXPECT_FALSE(update_endpoint("   "));
    EXPECT_FALSE(update_endpoint("not a url"));
    EXPECT_FALSE(update_endpoint("ftp://a.example/latest.json"));
    EXPECT_FALSE(update_endpoint("file:///latest.json"));
    EXPECT_FALSE(update_endpoint("mailto:a@b"));
}

TEST(UpdateVersion, CompareCases) {
    struct Case {
        std::string_view a, b;
        int expected;
    };
    const Case cases[] = {
        {"0.1.12", "0.1.12", 0},
        {"0.1.13", "0.1.12", 1},
        {"0.1.9", "0.1.12", -1},
        {"1.0.0", "0.99.99", 1},
        {"v0.2.0", "0.1.12", 1},
        {"0.1.13-beta.1", "0.1.13", -1},
        {"0.1.13-beta.2", "0.1.13-beta.1", 1},
        {"0.1.12+build.5", "0.1.12", 0},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a);
        auto b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compare(*a, *b), c.expected) << c.a << " vs " << c.b;
    }
    for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "-1.2.3",
                                 "1.2.3-rc..1", "1.2.3-rc.", "1.2.3-rc.01", "1.2.3-r_c"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

// Semantic-version precedence, oldest first: numeric identifiers compare as
// numbers (rc.9 before rc.10), numbers before words, fewer identifiers
// before more, every pre-release before its release.
TEST(UpdateVersion, PreReleasesInPrecedenceOrder) {
    const std::string_view order[] = {
        "2.0.0-1",      "2.0.0-2",       "2.0.0-10",         "2.0.0-99999999999999999999",
        "2.0.0-alpha",  "2.0.0-alpha.1", "2.0.0-alpha.beta", "2.0.0-beta",
        "2.0.0-beta.2", "2.0.0-beta.11", "2.0.0-rc.1",       "2.0.0-rc.9",
        "2.0.0-rc.10",  "2.0.0-rc.10.1", "2.0.0-rc-1",       "2.0.0",
        "2.0.1-0",      "2.0.1",
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        for (std::size_t j = 0; j < std::size(order); ++j) {
            auto a = parse_version(order[i]);
            auto b = parse_version(order[j]);
            ASSERT_TRUE(a && b) << order[i] << " " << order[j];
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compare(*a, *b), expected) << order[i] << " vs " << order[j];
        }
    }
}

TEST(UpdateManifest, TopLevelAndPerPlatformPackages) {
    auto flat =
        parse_manifest(R"({"version":"0.2.0","notes":"  ","url":"https://x/p","signature":"aGk="})",
                       "linux-x86_64");
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->url, "https://x/p");
    EXPECT_EQ(flat->signature, "hi");
    EXPECT_FALSE(flat->notes);  // white space only
    auto per = parse_manifest(
        R"({"version":"0.2.0","notes":" a ","platforms":{"linux-x86_64":{"url":"https://x/l","signature":"aGk="}}})",
        "linux-x86_64");
    ASSERT_TRUE(per);
    EXPECT_EQ(per->url, "https://x/l");
    EXPECT_EQ(per->notes, " a ");  // kept as it stands
    EXPECT_FALSE(
        parse_manifest(R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})", "linux-x86_64"));
    EXPECT_FALSE(parse_manifest(R"({"version":"zwei","url":"https://x","signature":"aGk="})",
                                "linux-x86_64"));
    EXPECT_FALSE(parse_manifest("[1]", "linux-x86_64"));
    EXPECT_FALSE(parse_manifest("{", "linux-x86_64"));
}

TEST_F(UpdaterTest, NoEndpointMeansUpdatesOff) {
    Config off = config;
    off.endpoint = "";
    EXPECT_FALSE(enabled(off));
    EXPECT_EQ(check_app_update(off).error(), kTextNotConfigured);
    EXPECT_EQ(install_app_update(off, false, dir.path() / "prog", {}).error(), kTextNotConfigured);
    // Downloads running come first, before the endpoint is looked at.
    EXPECT_EQ(install_app_update(off, true, dir.path() / "prog", {}).error(), kTextDownloadsActive);
}

TEST_F(UpdaterTest, PlainHttpIsRefused) {
    Config plain = config;
    plain.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
    // The build offers no updates it would refuse to fetch.
    EXPECT_FALSE(enabled(plain));
    EXPECT_TRUE(enabled(config));
    auto r = check_app_update(plain);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("https"), std::string::npos);
}

TEST_F(UpdaterTest, CheckAnswersTheNewerVersionOrNull) {
    manifest = manifest_for("0.1.13", "good", "good");
    auto found = check_app_update(config);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(json::write(*found), R"({"version":"0.1.13","notes":"Исправления"})");

    manifest = manifest_for("0.1.12", "good", "good");
    found = check_app_update(config);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_null());
    EXPECT_EQ(install_app_update(config, false, dir.path() / "prog", {}).error(), kTextUpToDate);
}

// The page's commands ask the updater with the shell's update source.
TEST_F(UpdaterTest, TheCommandsAskTheUpdater) {
    test::AppFixture app;
    app.shell->update_ = config;
    manifest = manifest_for("0.1.13", "good", "good");
    EXPECT_EQ(app.call("updates_enabled"), CommandReply::resolve_text("true"));
    EXPECT_EQ(app.call("check_app_update"),
              CommandReply::resolve_text(R"({"version":"0.1.13","notes":"Исправления"})"));
    manifest = manifest_for("0.1.12", "good", "good");
    EXPECT_EQ(app.call("check_app_update"), CommandReply::resolve_text("null"));
    EXPECT_EQ(app.call("install_app_update"), CommandReply::reject_message(kTextUpToDate));
    EXPECT_TRUE(app.shell->restarts().empty());
    EXPECT_TRUE(app.shell->events().empty());
}

TEST_F(UpdaterTest, ASignedPackageReplacesEveryProgramFileWithProgress) {
    manifest = manifest_for("0.1.13", "good", "good");
    const auto folder = old_install();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    auto st = install_app_update(config, false, folder / "rurov-desktop",
                                 [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                     progress.emplace_back(done, total);
                                 });
    ASSERT_TRUE(st) << st.error();
    for (const auto& [name, content] : program_set("0.1.13")) {
        EXPECT_EQ(read_file(folder / name), content) << name;
        struct stat s {};
        ASSERT_EQ(::stat((folder / name).c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0755u) << name;
    }
    ASSERT_FALSE(progress.empty());
    const std::uint64_t size = packages["good"].size();
    EXPECT_EQ(progress.back().first, size);
    EXPECT_EQ(progress.back().second, std::optional<std::uint64_t>(size));
    // Nothing but the programs is left in their folder.
    expect_no_leftovers(folder);
}

TEST_F(UpdaterTest, TheRunningProgramMayHaveAnotherName) {
    manifest = manifest_for("0.1.13", "good", "good");
    const auto folder = old_install();
    write_file(folder / "rurov-desktop-renamed", "running renamed");
    auto st = install_app_update(config, false, folder / "rurov-desktop-renamed", {});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(folder / "rurov-desktop-renamed"), "new-program-0.1.13");
    EXPECT_EQ(read_file(folder / "rurov-desktop"), "running rurov-desktop");
    EXPECT_EQ(read_file(folder / "rurov-host"), "new-host-0.1.13");
}

TEST_F(UpdaterTest, OneFileThatCannotBeReplacedLeavesEveryOldFile) {
    manifest = manifest_for("0.1.13", "good", "good");
    const auto folder = old_install();
    // A folder in the tool guard's place: renaming a file over it fails after
    // the other two programs are already in place.
    std::filesystem::remove(folder / "rurov-tool-guard");
    std::filesystem::create_directories(folder / "rurov-tool-guard" / "inside");
    auto st = install_app_update(config, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(kTextInstallFailed)) << st.error();
    EXPECT_NE(st.error().find("rurov-tool-guard"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(folder / "rurov-desktop"), "running rurov-desktop");
    EXPECT_EQ(read_file(folder / "rurov-host"), "running rurov-host");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "rurov-tool-guard" / "inside"));
    expect_no_leftovers(folder);
}

// The program files whose content is that of version `version` of
// `program_set`, by name.
std::vector<std::string> files_of(const std::filesystem::path& folder, const std::string& version) {
    std::vector<std::string> names;
    for (const auto& [name, content] : UpdaterTestAccess::program_set(version)) {
        if (read_file(folder / name) == content)
            names.push_back(name);
    }
    return names;
}

// An update cut off between its renames (the process ends abruptly there)
// leaves programs of two versions; the next start finishes it: all three
// are the new version and nothing else is left in the folder.
TEST_F(UpdaterTest, AnUpdateCutOffBetweenItsRenamesIsFinishedAtTheNextStart) {
    const std::string package = (dir.path() / "good.tar.gz").string();
    write_file(package, packages["good"]);
    for (const int cut : {0, 1, 2}) {
        SCOPED_TRACE(cut);
        const auto folder = old_install();
        const std::string program = (folder / "rurov-desktop").string();
        EXPECT_EQ(run(std::string(RUROV_UPDATE_PROBE) + " --cut-after " + std::to_string(cut) +
                      " " + package + " " + program) /
                      256,
                  3);
        EXPECT_EQ(files_of(folder, "0.1.13").size(), static_cast<std::size_t>(cut));
        EXPECT_TRUE(std::filesystem::exists(folder / ".rurov-update"));

        auto repaired = repair_install(folder / "rurov-desktop");
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_TRUE(*repaired);
        EXPECT_EQ(files_of(folder, "0.1.13").size(), 3u);
        expect_no_leftovers(folder);
        // A second start finds nothing to do.
        repaired = repair_install(folder / "rurov-desktop");
        ASSERT_TRUE(repaired);
        EXPECT_FALSE(*repaired);
        std::filesystem::remove_all(folder);
    }
}

// A rename that fails is undone; when putting an old file back fails too,
// that old file is kept (with the journal) until a later start puts it back.
TEST_F(UpdaterTest, AnOldFileThatCannotBePutBackIsKeptForTheNextStart) {
    manifest = manifest_for("0.1.13", "good", "good");
    const auto folder = old_install();
    auto found = check(config);
    ASSERT_TRUE(found && *found);
    auto package = download_verified(config, **found, folder / "rurov-desktop", {});
    ASSERT_TRUE(package) << package.error();
    // Once two programs are in place, a folder takes the tool guard's place:
    // its rename fails, and so does putting its old file back.
    int replaced = 0;
    auto st = install_package(*package, folder / "rurov-desktop", [&](InstallStep step) {
        if (step == InstallStep::replaced && ++replaced == 2) {
            std::filesystem::remove(folder / "rurov-tool-guard");
            std::filesystem::create_directories(folder / "rurov-tool-guard" / "inside");
        }
    });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("rurov-tool-guard"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(folder / "rurov-desktop"), "running rurov-desktop");
    EXPECT_EQ(read_file(folder / "rurov-host"), "running rurov-host");
    EXPECT_EQ(read_file(folder / ".rurov-tool-guard.previous"), "running rurov-tool-guard");
    EXPECT_TRUE(std::filesystem::exists(folder / ".rurov-update"));

    // Until it can be put back, every start keeps it.
    EXPECT_FALSE(repair_install(folder / "rurov-desktop"));
    EXPECT_EQ(read_file(folder / ".rurov-tool-guard.previous"), "running rurov-tool-guard");
    std::filesystem::remove_all(folder / "rurov-tool-guard");
    auto repaired = repair_install(folder / "rurov-desktop");
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_TRUE(*repaired);
    expect_old_install(folder);
}

// Leftovers of an update cut off before its journal was written are second
// names and unfinished copies only: the start removes them and keeps the
// installed files. Nothing else in the folder is touched.
TEST_F(UpdaterTest, LeftoversWithoutAJournalAreRemovedAndTheInstallKept) {
    const auto folder = old_install();
    write_file(folder / ".rurov-host.update-AbC123", "half a new host");
    // A package that a crash cut off in the middle of its download.
    write_file(folder / ".rurov-desktop.update-package.partial-Xy12Zw", "half a package");
    std::filesystem::create_hard_link(folder / "rurov-host", folder / ".rurov-host.previous");
    write_file(folder / "..rurov-update.x1Y2z3", "rurov-update 1\nforw");
    write_file(folder / ".other-file.previous", "not ours");
    auto repaired = repair_install(folder / "rurov-desktop");
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_FALSE(*repaired);
    EXPECT_TRUE(std::filesystem::exists(folder / ".other-file.previous"));
    std::filesystem::remove(folder / ".other-file.previous");
    expect_old_install(folder);
}

// A journal is only ever written with the program files in it. One that
// names any other file is refused whole, at the start as at an install:
// nothing it names is renamed or removed, and it stays where it is.
TEST(UpdateJournal, AJournalNamingAnyOtherFileIsLeftAlone) {
    rurov::testing::TempDir dir;
    const auto folder = dir.path();
    for (const char* name : {"rurov-desktop", "rurov-host", "rurov-tool-guard"})
        write_file(folder / name, std::string("running ") + name);
    write_file(folder / "notes.txt", "the user's notes");
    write_file(folder / ".notes.txt.update-AbC123", "not the user's notes");
    write_file(folder / ".rurov-host.update-XyZ789", "new host");
    struct Case {
        std::string name;
        std::string journal;
    };
    const Case cases[] = {
        // "back" with no old file: the named file would be deleted.
        {"back", "rurov-update 1\nback\nnotes.txt\t.notes.txt.update-AbC123\t0\n"},
        // "forward": the named file would be replaced, after a program file.
        {"forward",
         "rurov-update 1\nforward\nrurov-host\t.rurov-host.update-XyZ789\t0\n"
         "notes.txt\t.notes.txt.update-AbC123\t0\n"},
        // The running program's name stands for the desktop program only.
        {"renamed",
         "rurov-update 1\nforward\nrurov-desktop-renamed\t"
         ".rurov-desktop-renamed.update-AbC123\t0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(folder / ".rurov-update", c.journal);
        auto repaired = repair_install(folder / "rurov-desktop");
        ASSERT_FALSE(repaired);
        EXPECT_TRUE(repaired.error().starts_with(kTextJournalRefused)) << repaired.error();
        EXPECT_NE(repaired.error().find((folder / ".rurov-update").string()), std::string::npos);
        EXPECT_EQ(read_file(folder / ".rurov-update"), c.journal);
        EXPECT_EQ(read_file(folder / "notes.txt"), "the user's notes");
        EXPECT_EQ(read_file(folder / ".notes.txt.update-AbC123"), "not the user's notes");
        EXPECT_EQ(read_file(folder / "rurov-host"), "running rurov-host");
        EXPECT_EQ(read_file(folder / ".rurov-host.update-XyZ789"), "new host");
        // An install refuses to start over it.
        auto installed = install_package("any package", folder / "rurov-desktop");
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(kTextJournalRefused), std::string::npos);
        EXPECT_EQ(read_file(folder / "notes.txt"), "the user's notes");
    }
    // A journal that names a program file twice is damaged, and left too.
    const std::string twice =
        "rurov-update 1\nforward\nrurov-host\t.rurov-host.update-XyZ789\t0\n"
        "rurov-host\t.rurov-host.update-XyZ789\t0\n";
    write_file(folder / ".rurov-update", twice);
    auto damaged = repair_install(folder / "rurov-desktop");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with(kTextJournalRefused)) << damaged.error();
    EXPECT_EQ(read_file(folder / ".rurov-update"), twice);
    EXPECT_EQ(read_file(folder / "rurov-host"), "running rurov-host");
}

// The start that finishes a cut-off update restarts into the new program
// with its own arguments (a link handed over, "--minimized"); a start that
// finds a foreign journal goes on and says so once.
TEST_F(UpdaterTest, TheStartsRepairRestartsWithTheStartsArguments) {
    auto files = program_set("0.1.13");
    files["rurov-desktop"] =
        "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > \"$(dirname \"$0\")/restarted\"\n";
    const std::string package = (dir.path() / "restart.tar.gz").string();
    write_file(package, pack("restart", files));
    const auto folder = old_install();
    const auto program = folder / "rurov-desktop";
    std::filesystem::copy_file(RUROV_UPDATE_PROBE, program,
                               std::filesystem::copy_options::overwrite_existing);
    // Cut off before the first rename: the journal and the new files wait.
    ASSERT_EQ(run(std::string(RUROV_UPDATE_PROBE) + " --cut-after 0 " + package + " " +
                  program.string()) /
                  256,
              3);
    ASSERT_TRUE(std::filesystem::exists(folder / ".rurov-update"));
    const std::string link = "https://example.com/a b?c=d";
    const std::string command = "'" + program.string() + "' --start --minimized '" + link + "'";
    EXPECT_EQ(run(command) / 256, 0);
    EXPECT_EQ(read_file(folder / "restarted").substr(read_file(folder / "restarted").find('\n')),
              "\n--start\n--minimized\n" + link + "\n");
    EXPECT_EQ(read_file(folder / "rurov-host"), "new-host-0.1.13");
    expect_no_leftovers(folder);

    // A foreign journal: the start goes on, tells it once, renames nothing.
    std::filesystem::copy_file(RUROV_UPDATE_PROBE, program,
                               std::filesystem::copy_options::overwrite_existing);
    write_file(folder / ".rurov-update",
               "rurov-update 1\nback\nnotes.txt\t.notes.txt.update-1\t0\n");
    write_file(folder / "notes.txt", "kept");
    const auto said = dir.path() / "said";
    EXPECT_EQ(
        std::system(
            ("'" + program.string() + "' --start >" + said.string() + " 2>/dev/null").c_str()) /
            256,
        5);
    const std::string text = read_file(said);
    EXPECT_TRUE(text.starts_with(kTextJournalRefused)) << text;
    EXPECT_EQ(text.find(kTextJournalRefused, 1), std::string::npos) << text;
    EXPECT_EQ(read_file(folder / "notes.txt"), "kept");
    EXPECT_TRUE(std::filesystem::exists(folder / ".rurov-update"));
}

TEST_F(UpdaterTest, APackageMustHoldExactlyTheProgramFiles) {
    auto without_host = program_set("0.1.13");
    without_host.erase("rurov-host");
    auto with_extra = program_set("0.1.13");
    with_extra["README"] = "hello";
    const auto link_src = dir.path() / "linked-files";
    std::filesystem::create_directories(link_src);
    for (const auto& [name, content] : program_set("0.1.13"))
        write_file(link_src / name, content);
    std::filesystem::remove(link_src / "rurov-host");
    std::filesystem::create_symlink("/bin/sh", link_src / "rurov-host");
    ASSERT_EQ(run("tar -cf " + (dir.path() / "linked.tar").string() + " -C " + link_src.string() +
                  " rurov-desktop rurov-host rurov-tool-guard"),
              0);
    struct Case {
        std::string name;
        std::string package;
        std::string error;
    };
    const Case cases[] = {
        {"no-host", pack("no-host", without_host), "в пакете нет файла «rurov-host»"},
        {"extra", pack("extra", with_extra), "в пакете лишний файл «README»"},
        {"linked", read_file(dir.path() / "linked.tar"), "в пакете «rurov-host» - не обычный файл"},
        {"bare", "new-program-0.1.13", "пакет не является архивом"},
    };
    for (const auto& c : cases) {
        sign(c.package, "version:0.1.13", c.name);
        manifest = manifest_for("0.1.13", c.name, c.name);
        const auto folder = old_install();
        auto st = install_app_update(config, false, folder / "rurov-desktop", {});
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(st.error().starts_with(std::string(kTextInstallFailed) + c.error))
            << c.name << ": " << st.error();
        expect_old_install(folder);
    }
}

TEST_F(UpdaterTest, AFlippedByteIsRefusedAndNothingIsInstalled) {
    packages["flipped"] = packages["good"];
    packages["flipped"][3] ^= 0x01;
    manifest = manifest_for("0.1.13", "flipped", "good");
    const auto folder = old_install();
    auto st = install_app_update(config, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(kTextInstallFailed)) << st.error();
    expect_old_install(folder);
}

TEST_F(UpdaterTest, AnOlderSignedPackageUnderANewerManifestVersionIsRefused) {
    // The manifest is not signed: an attacker names a newer version but
    // serves an older, genuinely signed package.
    manifest = manifest_for("0.1.13", "old", "old");
    const auto folder = old_install();
    auto st = install_app_update(config, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("не версии 0.1.13"), std::string::npos) << st.error();
    expect_old_install(folder);
}

TEST_F(UpdaterTest, AKeyOtherThanTheCompiledInOneIsRefused) {
    ASSERT_EQ(run("minisign -G -W -p " + (dir.path() / "o.pub").string() + " -s " +
                  (dir.path() / "o.sec").string()),
              0);
    Config other = config;
    other.public_key = base64(read_file(dir.path() / "o.pub"));
    manifest = manifest_for("0.1.13", "good", "good");
    const auto folder = old_install();
    auto st = install_app_update(other, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::string(kTextInstallFailed) + "пакет подписан другим ключом");
    expect_old_install(folder);
}

TEST_F(UpdaterTest, AFailedDownloadNamesItsStatus) {
    manifest = manifest_for("0.1.13", "missing", "good");
    auto st = install_app_update(config, false, dir.path() / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::string(kTextInstallFailed) + "сервер ответил ошибкой HTTP 404");
}

// The whole road in a separate process: a program in a temporary install
// folder checks, downloads, verifies, replaces all three program files and
// execs the new one, which is a script that reports its process id.
TEST_F(UpdaterTest, AWholeUpdateEndsInTheNewProgramByExec) {
    const auto folder = old_install();
    std::filesystem::copy_file(RUROV_UPDATE_PROBE, folder / "rurov-desktop",
                               std::filesystem::copy_options::overwrite_existing);
    auto files = program_set("0.1.13");
    files["rurov-desktop"] = "#!/bin/sh\necho \"$$ $0 $#\" > \"$(dirname \"$0\")/restarted\"\n";
    sign(pack("restart", files), "version:0.1.13", "restart");
    manifest = manifest_for("0.1.13", "restart", "restart");

    const std::string program = (folder / "rurov-desktop").string();
    const std::string ca = (dir.path() / "cert.pem").string();
    const std::string version = "0.1.12";
    char* argv[] = {const_cast<char*>(program.c_str()),
                    config.endpoint.data(),
                    public_key.data(),
                    const_cast<char*>(ca.c_str()),
                    const_cast<char*>(version.c_str()),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = -1;
    const bool ended = rurov::testing::wait_for(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the update did not finish";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Same process (exec, not a new child), the new program, no arguments.
    EXPECT_EQ(read_file(folder / "restarted"), std::to_string(pid) + " " + program + " 0\n");
    EXPECT_EQ(read_file(folder / "rurov-host"), "new-host-0.1.13");
    EXPECT_EQ(read_file(folder / "rurov-tool-guard"), "new-guard-0.1.13");
    expect_no_leftovers(folder);
}

TEST(Minisign, TheSignedCommentIsCoveredByTheGlobalSignature) {
    rurov::testing::TempDir dir;
    const auto d = dir.path();
    ASSERT_EQ(run("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.sec").string()),
              0);
    write_file(d / "f", "payload");
    ASSERT_EQ(run("minisign -S -s " + (d / "k.sec").string() + " -m " + (d / "f").string() +
                  " -t 'version:1.0.0' -x " + (d / "f.minisig").string()),
              0);
    auto key = minisign::parse_public_key(base64(read_file(d / "k.pub")));
    ASSERT_TRUE(key) << key.error();
    std::string sig = read_file(d / "f.minisig");
    auto ok = minisign::verify(*key, sig, "payload");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "version:1.0.0");
    // Changing the trusted comment breaks the global signature.
    const auto pos = sig.find("version:1.0.0");
    sig.replace(pos, 13, "version:9.9.9");
    EXPECT_FALSE(minisign::verify(*key, sig, "payload"));
    EXPECT_FALSE(minisign::verify(*key, "garbage", "payload"));
}

// A server that sends a byte now and then ends the check, and the package's
// download, at their limits, and the page reads why in Russian.
TEST_F(UpdaterTest, ACheckAndAPackageThatDripEndAtTheirLimits) {
    Config dripping = config;
    dripping.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/drip";
    dripping.check_limit = std::chrono::milliseconds(800);
    auto checked = check_app_update(dripping);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), std::string(kTextCheckFailed) + std::string(kTextServerSilent));

    manifest = manifest_for("0.1.13", "drip", "good");
    Config slow = config;
    slow.package_limit = std::chrono::milliseconds(800);
    const auto folder = old_install();
    auto installed = install_app_update(slow, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), std::string(kTextInstallFailed) + std::string(kTextPackageSlow));
    expect_old_install(folder);
}

// The program's quit ends a check under way at once, whatever its limit.
TEST_F(UpdaterTest, TheProgramsQuitEndsACheckUnderWay) {
    test::AppFixture app;
    app.shell->update_ = config;
    app.shell->update_.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/drip";
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto reply = promise->get_future();
    dispatch(*app.state, *app.shell, "main", "check_app_update", json::Value::object(),
             [promise](CommandReply r) { promise->set_value(std::move(r)); });
    ASSERT_TRUE(
        rurov::testing::wait_for([&] { return drips.load() > 0; }, std::chrono::seconds(30)));
    app.state->stop_downloads_for_quit(std::chrono::seconds(1));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the check went on after the quit";
    EXPECT_EQ(reply.get(), CommandReply::reject_message(std::string(kTextCheckFailed) +
                                                        std::string(kTextQuitting)));
}

// RUROV_ALLOW_LOCAL=1 for the services built while it lives.
struct AllowLocal {
    AllowLocal() { ::setenv("RUROV_ALLOW_LOCAL", "1", 1); }
    ~AllowLocal() { ::unsetenv("RUROV_ALLOW_LOCAL"); }
    AllowLocal(const AllowLocal&) = delete;
    AllowLocal& operator=(const AllowLocal&) = delete;
};

// The restart after an install goes as "Выйти" goes: a download that began
// while the package came is stopped and queued for the next start before
// the program is asked to restart.
TEST_F(UpdaterTest, TheRestartAfterAnInstallHoldsTheDownloadsFirst) {
    // A file that comes a kilobyte at a time until the test ends.
    httplib::Server media;
    media.Get("/clip.bin", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                static const std::string kilobyte(1024, 'x');
                if (stopping || !sink.write(kilobyte.data(), kilobyte.size()))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            });
    });
    const int media_port = media.bind_to_any_port("127.0.0.1");
    ASSERT_GT(media_port, 0);
    std::thread media_thread([&] { media.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        std::atomic<bool>& stopping;
        ~Stop() {
            stopping = true;
            server.stop();
            thread.join();
        }
    } stop{media, media_thread, stopping};

    const AllowLocal allow;
    test::AppFixture app;
    const auto folder = old_install();
    app.shell->update_ = config;
    app.shell->update_.program = folder / "rurov-desktop";
    manifest = manifest_for("0.1.13", "good", "good");
    auto manager = app.state->task_manager();
    ASSERT_TRUE(manager) << manager.error();

    // The download starts while the package comes in: after the install's
    // check of running downloads.
    std::string id;
    app.shell->on_emit = [&](const testing::FakeShell::Event& e) {
        if (e.name != events::kUpdateProgress || !id.empty())
            return;
        download::NewTask task;
        const std::string link = "http://127.0.0.1:" + std::to_string(media_port) + "/clip.bin";
        task.source_url = link;
        task.provider = "http";
        task.selection.variant_id = "file";
        task.download_dir = (app.dir.path() / "dl").string();
        task.output_extension = "bin";
        task.title = "Clip";
        task.plan = core::HttpPlan{link, {}, std::nullopt, false};
        auto added = (*manager)->add_task(task);
        ASSERT_TRUE(added) << download::to_string(added.error());
        id = added->id;
        ASSERT_TRUE(rurov::testing::wait_for([&] { return app.state->has_active_downloads(); },
                                             std::chrono::seconds(30)));
    };
    dispatch(*app.state, *app.shell, "main", "install_app_update", json::Value::object(),
             [](CommandReply r) { ADD_FAILURE() << "answered: " << r.json; });
    ASSERT_TRUE(rurov::testing::wait_for([&] { return !app.shell->restarts().empty(); },
                                         std::chrono::seconds(60)));
    EXPECT_EQ(app.shell->restarts(), std::vector<std::filesystem::path>{folder / "rurov-desktop"});
    EXPECT_EQ(read_file(folder / "rurov-host"), "new-host-0.1.13");
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(app.state->has_active_downloads());
    auto task = (*manager)->find(id);
    ASSERT_TRUE(task && *task);
    EXPECT_EQ((*task)->status, core::TaskStatus::queued);
}

// Serves `length` bytes (stated, or chunked without a length when
// `stated` is false) a piece at a time from `piece`, counting what went out.
void serve_endless(httplib::Response& res, std::uint64_t length, bool stated,
                   std::atomic<std::uint64_t>& sent) {
    auto provide = [length, &sent](std::size_t offset, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, 'x');
        if (offset >= length) {
            sink.done();
            return true;
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - offset));
        sent += n;
        return sink.write(piece.data(), n);
    };
    if (stated) {
        res.set_content_provider(
            length, "application/octet-stream",
            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return provide(offset, sink);
            });
    } else {
        res.set_chunked_content_provider("application/octet-stream",
                                         [provide](std::size_t offset, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
    }
}

// A package that states 10 GiB is refused at the response's head: none of
// its body is taken, nothing is kept, and the user reads why in Russian.
TEST_F(UpdaterTest, APackageStatingMoreThanTheLimitIsRefusedAtTheHead) {
    routes["huge"] = [this](httplib::Response& res) {
        serve_endless(res, 10ull * 1024 * 1024 * 1024, true, sent);
    };
    manifest = manifest_for("0.1.13", "good", "good");
    manifest.replace(manifest.find("/pkg/good"), 9, "/x/huge");
    const auto folder = old_install();
    int progress_calls = 0;
    auto installed =
        install_app_update(config, false, folder / "rurov-desktop",
                           [&](std::uint64_t, std::optional<std::uint64_t>) { ++progress_calls; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              std::string(kTextInstallFailed) + "ответ сервера больше допустимых 512 МиБ");
    EXPECT_EQ(progress_calls, 0);
    // What the socket's buffers took before the refusal, no more.
    EXPECT_LT(sent.load(), 64ull * 1024 * 1024);
    expect_old_install(folder);
}

constexpr const char* kPeakEnv = "RUROV_TEST_UPDATE_PEAK";

// A fetch keeps a piece of the package in memory, never the package: a
// signed package of 256 MiB is written to its file and verified from it, and
// a body without a stated length is cut at the limit. Each is measured in a
// run of this test of its own, with the quarantine of freed memory off, from
// a fresh peak.
TEST_F(UpdaterTest, AFetchTakesLittleMemoryWhateverThePackagesSize) {
    if (const char* peak_file = std::getenv(kPeakEnv)) {
        const auto d = dir.path();
        {
            std::ofstream big(d / "big", std::ios::binary);
            std::string block(1024 * 1024, '\0');
            for (int i = 0; i < 256; ++i) {
                std::fill(block.begin(), block.end(), static_cast<char>(i));
                big.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        ASSERT_EQ(run("minisign -S -s " + (d / "k.sec").string() + " -m " + (d / "big").string() +
                      " -t 'version:0.1.13' -x " + (d / "big.minisig").string()),
                  0);
        signatures["big"] = read_file(d / "big.minisig");
        const int big_fd = ::open((d / "big").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(big_fd, 0);
        routes["big"] = [big_fd](httplib::Response& res) {
            res.set_content_provider(
                256ull * 1024 * 1024, "application/octet-stream",
                [big_fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::string piece(std::min<std::size_t>(length, 64 * 1024), '\0');
                    const ssize_t n =
                        ::pread(big_fd, piece.data(), piece.size(), static_cast<off_t>(offset));
                    return n > 0 && sink.write(piece.data(), static_cast<std::size_t>(n));
                });
        };
        routes["endless"] = [this](httplib::Response& res) {
            serve_endless(res, 1ull << 40, false, sent);
        };
        const auto folder = old_install();
        manifest = manifest_for("0.1.13", "good", "big");
        auto found = check(config);
        ASSERT_TRUE(found && *found);
        Manifest big = **found;
        big.url = "https://127.0.0.1:" + std::to_string(port) + "/x/big";
        Manifest endless = big;
        endless.url = "https://127.0.0.1:" + std::to_string(port) + "/x/endless";
        Config small_limit = config;
        small_limit.package_max_bytes = 96ull * 1024 * 1024;

        std::ofstream("/proc/self/clear_refs") << "5";
        std::uint64_t before = test::status_bytes("VmRSS");
        std::uint64_t taken = 0;
        {
            auto package = download_verified(
                config, big, folder / "rurov-desktop",
                [&](std::uint64_t done, std::optional<std::uint64_t>) { taken = done; });
            ASSERT_TRUE(package) << package.error();
            EXPECT_EQ(std::filesystem::file_size(package->path()), 256ull * 1024 * 1024);
        }
        const std::uint64_t big_peak = test::status_bytes("VmHWM") - before;

        std::ofstream("/proc/self/clear_refs") << "5";
        before = test::status_bytes("VmRSS");
        auto cut = download_verified(small_limit, endless, folder / "rurov-desktop", {});
        const std::uint64_t endless_peak = test::status_bytes("VmHWM") - before;
        ::close(big_fd);
        std::ofstream(peak_file) << big_peak << "\n"
                                 << endless_peak << "\n"
                                 << taken << "\n"
                                 << (cut ? std::string("taken") : cut.error()) << "\n"
                                 << std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator());
        return;
    }
    const auto peak_file = dir.path() / "peak";
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr
                                 ? std::string(std::getenv("ASAN_OPTIONS")) + ":"
                                 : std::string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        std::string(kPeakEnv) + "='" + peak_file.string() + "' ASAN_OPTIONS='" + asan +
        "quarantine_size_mb=0:thread_local_quarantine_size_kb=0' '" + self +
        "' --gtest_filter=UpdaterTest.AFetchTakesLittleMemoryWhateverThePackagesSize >'" +
        (dir.path() / "inner.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << read_file(dir.path() / "inner.log");
    std::istringstream result(read_file(peak_file));
    std::uint64_t big_peak = 0;
    std::uint64_t endless_peak = 0;
    std::uint64_t taken = 0;
    std::string cut;
    std::size_t files_left = 0;
    result >> big_peak >> endless_peak >> taken;
    result.ignore(1);
    std::getline(result, cut);
    result >> files_left;
    EXPECT_EQ(taken, 256ull * 1024 * 1024);
    EXPECT_EQ(cut, "ответ сервера больше допустимых 96 МиБ");
    // The three program files, and no package.
    EXPECT_EQ(files_left, 3u);
    EXPECT_LT(big_peak, 48ull * 1024 * 1024) << "peak of a 256 MiB package";
    EXPECT_LT(endless_peak, 48ull * 1024 * 1024) << "peak of a body cut at 96 MiB";
}

// The program's quit ends a package's download at once, and the part of it
// already written goes with it.
TEST_F(UpdaterTest, TheProgramsQuitEndsAPackageUnderWayAndLeavesNoPart) {
    routes["endless"] = [this](httplib::Response& res) {
        serve_endless(res, 1ull << 40, false, sent);
    };
    manifest = manifest_for("0.1.13", "good", "good");
    manifest.replace(manifest.find("/pkg/good"), 9, "/x/endless");
    const auto folder = old_install();
    std::stop_source quit;
    bool part_seen = false;
    auto installed = install_app_update(
        config, false, folder / "rurov-desktop",
        [&](std::uint64_t done, std::optional<std::uint64_t>) {
            if (done < 4 * 1024 * 1024 || quit.stop_requested())
                return;
            for (const auto& e : std::filesystem::directory_iterator(folder))
                part_seen = part_seen || e.path().filename().string().starts_with(
                                             ".rurov-desktop.update-package.partial-");
            quit.request_stop();
        },
        quit.get_token());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), std::string(kTextInstallFailed) + std::string(kTextQuitting));
    EXPECT_TRUE(part_seen);
    expect_old_install(folder);
}

// A package signed over its whole bytes could only be checked whole in
// memory: it is refused, and nothing is kept.
TEST_F(UpdaterTest, APackageSignedWithoutItsHashIsRefused) {
    const auto d = dir.path();
    const std::string content = pack("legacy", program_set("0.1.13"));
    write_file(d / "legacy", content);
    ASSERT_EQ(run("minisign -S -l -s " + (d / "k.sec").string() + " -m " + (d / "legacy").string() +
                  " -t 'version:0.1.13' -x " + (d / "legacy.minisig").string()),
              0);
    packages["legacy"] = content;
    signatures["legacy"] = read_file(d / "legacy.minisig");
    manifest = manifest_for("0.1.13", "legacy", "legacy");
    const auto folder = old_install();
    auto installed = install_app_update(config, false, folder / "rurov-desktop", {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              std::string(kTextInstallFailed) + std::string(minisign::kTextLegacySignature));
    expect_old_install(folder);
}

// A signature that could never be accepted (signed over the whole package,
// by another key, with its signed comment edited, or genuine but for another
// version than the manifest names) is refused as the manifest is read: the
// check says why, and an install asks for no package at all.
TEST_F(UpdaterTest, AnUnusableSignatureIsRefusedBeforeThePackageIsAsked) {
    const auto d = dir.path();
    write_file(d / "payload", packages["good"]);
    ASSERT_EQ(
        run("minisign -S -l -s " + (d / "k.sec").string() + " -m " + (d / "payload").string() +
            " -t 'version:0.1.13' -x " + (d / "legacy.minisig").string()),
        0);
    signatures["legacy"] = read_file(d / "legacy.minisig");
    ASSERT_EQ(run("minisign -G -W -p " + (d / "other.pub").string() + " -s " +
                  (d / "other.sec").string()),
              0);
    ASSERT_EQ(
        run("minisign -S -s " + (d / "other.sec").string() + " -m " + (d / "payload").string() +
            " -t 'version:0.1.13' -x " + (d / "other.minisig").string()),
        0);
    signatures["other"] = read_file(d / "other.minisig");
    // An older package's genuine signature whose signed comment was made to
    // name the newer version.
    signatures["edited"] = signatures["old"];
    const auto at = signatures["edited"].find("version:0.1.11");
    ASSERT_NE(at, std::string::npos);
    signatures["edited"].replace(at, 14, "version:0.1.13");
    struct Case {
        std::string signature;
        std::string cause;
    };
    const Case cases[] = {
        {"legacy", std::string(minisign::kTextLegacySignature)},
        {"other", std::string(minisign::kTextForeignKey)},
        {"edited", std::string(minisign::kTextTrustedCommentForged)},
        {"old", "подписанный пакет - не версии 0.1.13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        manifest = manifest_for("0.1.13", "good", c.signature);
        package_requests = 0;
        auto checked = check_app_update(config);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), std::string(kTextCheckFailed) + c.cause);
        const auto folder = old_install();
        auto installed = install_app_update(config, false, folder / "rurov-desktop", {});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), std::string(kTextInstallFailed) + c.cause);
        EXPECT_EQ(package_requests.load(), 0);
        expect_old_install(folder);
        // A manifest that offers nothing newer is no refusal.
        manifest = manifest_for("0.1.12", "good", c.signature);
        auto same = check_app_update(config);
        ASSERT_TRUE(same) << same.error();
        EXPECT_TRUE(same->is_null());
    }
}

}  // namespace
}  // namespace rurov::app::update
