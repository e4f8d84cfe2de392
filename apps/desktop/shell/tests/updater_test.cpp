/*
 * Checks the updater from parsing a manifest to replacing a program on disk, with keys and
 * signatures made by the minisign tool. Plain tests call the endpoint, version, manifest and
 * signature functions directly. Fixture tests share one path: set-up makes keys, signed packages
 * and a local HTTPS server on its own thread, the test sets `manifest`, and the updater fetches
 * that text and, for an install, the package it names. The server thread reads `manifest` and
 * `packages`, so tests change them between updater calls. The OpenSSL macro must precede
 * httplib.h, which declares `SSLServer` only with it.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "minisign.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::shell::update {
namespace {

// A file that cannot be opened gives an empty string, so a missing target shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream closes on return, so a tool started next reads the complete file.
void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Input comes from /dev/null, so a tool that asks a question meets end of file instead of waiting
// for a terminal. The result is the status of `std::system`, not a plain exit code: on Linux an
// exit code of 1 arrives as 256, so compare it with 0 alone. The command passes through the shell,
// and callers do their own quoting.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

std::string base64(std::string_view data) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        // The casts matter for bytes above 127: a signed char would be sign-extended and its high
        // bits would overwrite the neighbouring bytes. The value stays below 2^24, so `n >> 18` is
        // at most 63 and needs no mask.
        const unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
    }
    // One or two bytes may remain, and padding fills the group to four. For "hi", `n` is 0x686900,
    // the indexes are 26, 6 and 36, and the result is "aGk=", the signature text used in the
    // manifest test.
    if (i + 1 == data.size()) {
        const unsigned n = static_cast<unsigned char>(data[i]) << 16;
        out += {table[n >> 18], table[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8);
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
    }
    return out;
}

// A key made by Debian's minisign, packages signed with it, and an https
// server on 127.0.0.1 with a certificate made by openssl.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto d = dir.path();
        // The client connects to an IP address, so the certificate carries that address as a
        // subject alternative name. It is self-signed, which is why it also serves as the CA file
        // below.
        ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                      (d / "key.pem").string() + " -out " + (d / "cert.pem").string() +
                      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"),
                  0);
        // `-W` makes a key without a password, so the later signing runs have nothing to ask.
        ASSERT_EQ(
            run("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.sec").string()),
            0);
        // The whole key file is encoded, its comment line included, not just the key line.
        public_key = base64(read_file(d / "k.pub"));
        // Signing needs the key pair made above. The two versions lie on either side of the
        // current one, 0.1.12, and each trusted comment states the version of its package.
        sign("new-program-0.1.13", "version:0.1.13", "good");
        sign("old-program-0.1.11", "version:0.1.11", "old");

        server =
            std::make_unique<httplib::SSLServer>((d / "cert.pem").c_str(), (d / "key.pem").c_str());
        // The handler reads `manifest` when a request arrives, so a test can set it after the
        // server has started and change it between checks.
        server->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        server->Get("/pkg/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const auto it = packages.find(req.matches[1]);
            if (it == packages.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding is separate from listening so that the port is known before the thread starts;
        // the endpoint and the package addresses contain it.
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits until the server runs, so that a test does not send its first request too early.
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        config.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
        config.public_key = public_key;
        config.current_version = "0.1.12";
        config.user_agent = "RUROV/0.1.12";
        // Without this the client would have no reason to accept the self-signed certificate.
        config.ca_file = (d / "cert.pem").string();
    }

    // Also runs when an assertion ended the set-up early, hence the two checks. The server has to
    // stop before the join, because the thread stays in its listening loop until then, and
    // destroying a thread that is still joinable would terminate the program.
    void TearDown() override {
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
    }

    // Files a package and its signature under the same `name`, on disk and in both maps. `trusted`
    // becomes the comment that minisign signs together with the signature; it stands between
    // single quotes in a shell command, so it must not contain one.
    void sign(const std::string& content, const std::string& trusted, const std::string& name) {
        const auto d = dir.path();
        write_file(d / name, content);
        ASSERT_EQ(run("minisign -S -s " + (d / "k.sec").string() + " -m " + (d / name).string() +
                      " -t '" + trusted + "' -x " + (d / (name + ".minisig")).string()),
                  0);
        packages[name] = content;
        signatures[name] = read_file(d / (name + ".minisig"));
    }

    // Package and signature are chosen separately, so a test can offer one package with the
    // signature of another. The values are pasted into the JSON without escaping, so version and
    // notes must not hold quotes or backslashes. The port must already be bound.
    std::string manifest_for(const std::string& version, const std::string& package,
                             const std::string& signature_of,
                             const std::string& notes = "Исправления") {
        return R"({"version":")" + version + R"(","notes":")" + notes +
               R"(","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
               std::string(current_platform()) + R"(":{"url":"https://127.0.0.1:)" +
               std::to_string(port) + "/pkg/" + package + R"(","signature":")" +
               base64(signatures[signature_of]) + R"("}}})";
    }

    // Here `testing` means `rurov::testing`, which is why the base class is written with a leading
    // `::`. Being declared first, the folder is removed last, after the server and the thread
    // object are gone.
    testing::TempDir dir;
    std::string public_key;
    std::map<std::string, std::string> packages;
    std::map<std::string, std::string> signatures;
    std::string manifest;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    Config config;
};

TEST(UpdateEndpoint, OnlyHttpOrHttpsWithAHost) {
    EXPECT_TRUE(update_endpoint("https://updates.example/latest.json"));
    EXPECT_TRUE(update_endpoint("  http://10.1.2.3:8080/latest.json\n"));
    // U+3000 and U+00A0 are white space outside ASCII, and they are trimmed like the blanks and
    // the newline above.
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
    // The numbers are compared as numbers: as text "9" would sort after "12", yet 0.1.9 is the
    // older version. A pre-release ranks below its release, a leading `v` is accepted, and build
    // data after `+` does not count.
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
        // Both have to be present before they are dereferenced below.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compare(*a, *b), c.expected) << c.a << " vs " << c.b;
    }
    // Besides a wrong number of parts, the list covers a leading zero, a part that is no number,
    // an empty pre-release and a leading minus.
    for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "-1.2.3"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, TopLevelAndPerPlatformPackages) {
    auto flat =
        parse_manifest(R"({"version":"0.2.0","notes":"  ","url":"https://x/p","signature":"aGk="})",
                       "linux-x86_64");
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->url, "https://x/p");
    // The manifest carries the signature in base64, and parsing hands it on decoded.
    EXPECT_EQ(flat->signature, "hi");
    EXPECT_FALSE(flat->notes);  // white space only
    auto per = parse_manifest(
        R"({"version":"0.2.0","notes":" a ","platforms":{"linux-x86_64":{"url":"https://x/l","signature":"aGk="}}})",
        "linux-x86_64");
    ASSERT_TRUE(per);
    EXPECT_EQ(per->url, "https://x/l");
    EXPECT_EQ(per->notes, " a ");  // kept as it stands
    // There is an entry for another platform and no package at the top level, so nothing is left
    // for this one.
    EXPECT_FALSE(
        parse_manifest(R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})", "linux-x86_64"));
    EXPECT_FALSE(parse_manifest(R"({"version":"zwei","url":"https://x","signature":"aGk="})",
                                "linux-x86_64"));
    // Valid JSON that is not an object; the next line is not JSON at all.
    EXPECT_FALSE(parse_manifest("[1]", "linux-x86_64"));
    EXPECT_FALSE(parse_manifest("{", "linux-x86_64"));
}

TEST_F(UpdaterTest, NoEndpointMeansUpdatesOff) {
    Config off = config;
    off.endpoint = "";
    EXPECT_FALSE(enabled(off));
    EXPECT_EQ(check_app_update(off).error(), text_not_configured);
    EXPECT_EQ(install_app_update(off, false, dir.path() / "prog", {}).error(), text_not_configured);
    // Downloads running come first, before the endpoint is looked at.
    EXPECT_EQ(install_app_update(off, true, dir.path() / "prog", {}).error(),
              text_downloads_active);
}

TEST_F(UpdaterTest, PlainHttpIsRefused) {
    Config plain = config;
    plain.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
    // The address is a valid endpoint, so updates count as switched on and the refusal comes when
    // the check is made.
    EXPECT_TRUE(enabled(plain));
    auto r = check_app_update(plain);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("https"), std::string::npos);
}

TEST_F(UpdaterTest, CheckAnswersTheNewerVersionOrNull) {
    manifest = manifest_for("0.1.13", "good", "good");
    auto found = check_app_update(config);
    ASSERT_TRUE(found) << found.error();
    // The answer holds the version and the notes; the package address and the signature are left
    // out.
    EXPECT_EQ(json::write(*found), R"({"version":"0.1.13","notes":"Исправления"})");

    // The offered version now equals the current one, so the check succeeds with null, while an
    // install refuses with a text.
    manifest = manifest_for("0.1.12", "good", "good");
    found = check_app_update(config);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_null());
    EXPECT_EQ(install_app_update(config, false, dir.path() / "prog", {}).error(), text_up_to_date);
}

TEST_F(UpdaterTest, ASignedPackageIsInstalledInPlaceWithProgress) {
    manifest = manifest_for("0.1.13", "good", "good");
    const auto target = dir.path() / "rurov-desktop";
    write_file(target, "running program");
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    auto st = install_app_update(config, false, target,
                                 [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                     progress.emplace_back(done, total);
                                 });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(target), "new-program-0.1.13");
    struct stat s {};
    ASSERT_EQ(::stat(target.c_str(), &s), 0);
    // `write_file` created the target without execute bits, so this mode must come from the
    // install.
    EXPECT_EQ(s.st_mode & 0777, 0755u);
    ASSERT_FALSE(progress.empty());
    // "new-program-0.1.13" has 18 bytes, so the last report says that the whole package has
    // arrived.
    EXPECT_EQ(progress.back().first, 18u);
    EXPECT_EQ(progress.back().second, std::optional<std::uint64_t>(18));
    // Nothing but the program is left in its folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".rurov-desktop.update-"))
            << e.path();
}

TEST_F(UpdaterTest, AFlippedByteIsRefusedAndNothingIsInstalled) {
    packages["flipped"] = packages["good"];
    // Changes one bit of the fourth byte, `-` (0x2D) into `,` (0x2C). The length stays the same,
    // so a size check would not notice it.
    packages["flipped"][3] ^= 0x01;
    manifest = manifest_for("0.1.13", "flipped", "good");
    const auto target = dir.path() / "rurov-desktop";
    write_file(target, "running program");
    auto st = install_app_update(config, false, target, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(text_install_failed)) << st.error();
    EXPECT_EQ(read_file(target), "running program");
}

TEST_F(UpdaterTest, AnOlderSignedPackageUnderANewerManifestVersionIsRefused) {
    // The manifest is not signed: an attacker names a newer version but
    // serves an older, genuinely signed package.
    manifest = manifest_for("0.1.13", "old", "old");
    const auto target = dir.path() / "rurov-desktop";
    write_file(target, "running program");
    auto st = install_app_update(config, false, target, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("not version 0.1.13"), std::string::npos) << st.error();
    EXPECT_EQ(read_file(target), "running program");
}

TEST_F(UpdaterTest, AKeyOtherThanTheCompiledInOneIsRefused) {
    ASSERT_EQ(run("minisign -G -W -p " + (dir.path() / "o.pub").string() + " -s " +
                  (dir.path() / "o.sec").string()),
              0);
    // Package and signature still match each other; only the configured key belongs to another
    // pair.
    Config other = config;
    other.public_key = base64(read_file(dir.path() / "o.pub"));
    manifest = manifest_for("0.1.13", "good", "good");
    const auto target = dir.path() / "rurov-desktop";
    write_file(target, "running program");
    auto st = install_app_update(other, false, target, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(read_file(target), "running program");
}

TEST_F(UpdaterTest, AFailedDownloadNamesItsStatus) {
    // No package is stored as "missing", so the server answers 404. The signature is a real one,
    // which leaves the download as the step that fails.
    manifest = manifest_for("0.1.13", "missing", "good");
    auto st = install_app_update(config, false, dir.path() / "rurov-desktop", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              std::string(text_install_failed) + "`Download request failed with status: 404`");
}

TEST(Minisign, TheSignedCommentIsCoveredByTheGlobalSignature) {
    testing::TempDir dir;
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
    // A successful verification returns the trusted comment, which is where a caller can read the
    // signed version.
    EXPECT_EQ(*ok, "version:1.0.0");
    // Changing the trusted comment breaks the global signature.
    const auto pos = sig.find("version:1.0.0");
    // 13 is the length of "version:1.0.0", and the new text is equally long. The payload and its
    // own signature are untouched, so only the signature over the comment can fail.
    sig.replace(pos, 13, "version:9.9.9");
    EXPECT_FALSE(minisign::verify(*key, sig, "payload"));
    EXPECT_FALSE(minisign::verify(*key, "garbage", "payload"));
}

}  // namespace
}  // namespace rurov::shell::update
