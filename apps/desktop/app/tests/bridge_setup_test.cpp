/*
 * Exercises the browser bridge setup inside a temporary folder tree: the token file, the native
 * messaging manifests, and whole bridge_setup runs. The run tests take a set of options from the
 * fixture, change what the case needs and pass them to bridge_setup. The outcome is then read back
 * from three places: the status published on the fake shell, the files left on disk, and a client
 * that connects to the socket with the token it found there. Failure texts are compared in
 * Russian, as the user would see them.
 */
#include "rurov/app/bridge_setup.hpp"
#include "rurov/base/version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/message.hpp"
#include "rurov/protocol/socket_record.hpp"

namespace rurov::app::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps bytes such as 0xFF or a byte order mark as they are, so contents compare
// exactly. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. The struct
// starts zeroed, so a missing path gives 0 and fails the mode checks.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
// Asks a parser other than the project's own. It needs python3 on the PATH, and the single quotes
// carry paths with spaces but not paths that contain a single quote.
bool json_tool_accepts(const fs::path& p) {
    return std::system(("python3 -m json.tool '" + p.string() + "' > /dev/null").c_str()) == 0;
}

// The same file is rewritten for each case, so ensure_token meets existing content every time. The
// steps after the loop cover a file that does not exist and a folder that does not exist.
TEST(BridgeSetup, TokenIsKeptOrMadeNew) {
    rurov::testing::TempDir dir;
    const auto file = dir / "bridge.token";
    const std::string hex64(64, 'a');
    struct Case {
        std::string content;
        std::optional<std::string> kept;  // none: a new token replaces the file
    };
    // Surrounding whitespace is trimmed from the returned token. 31 characters are too few, while
    // 40 are enough. The third case has 43 bytes and is long enough, but 0xFF cannot occur in
    // UTF-8. The run of 'z' shows that a kept token need not be hexadecimal. A byte order mark is
    // not trimmed as whitespace: it stays in the token, which is then 3 + 64 = 67 bytes long.
    const std::vector<Case> cases = {
        {"  " + hex64 + "\n", hex64},
        {std::string(31, 'b'), std::nullopt},
        {"ab\xFF" + std::string(40, 'c'), std::nullopt},
        {std::string(40, 'z'), std::string(40, 'z')},
        {"\xEF\xBB\xBF" + hex64, "\xEF\xBB\xBF" + hex64},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before ensure_token reads it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        auto token = ensure_token(file);
        ASSERT_TRUE(token);
        if (c.kept) {
            EXPECT_EQ(*token, *c.kept);
            EXPECT_EQ(read_file(file), c.content);  // left untouched
        } else {
            // A new token is 64 lower-case hexadecimal digits, and the file holds exactly those,
            // with no newline after them.
            EXPECT_EQ(token->size(), 64u);
            EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(read_file(file), *token);
        }
        // Holds for kept tokens too: the stream above creates the file with the process's default
        // mode, so ensure_token has to narrow it even when it leaves the content alone.
        EXPECT_EQ(mode_of(file), 0600u);
    }
    fs::remove(file);
    auto fresh = ensure_token(file);
    ASSERT_TRUE(fresh);
    // Two files made one after the other must differ, which rules out a fixed or path-independent
    // constant token.
    EXPECT_NE(*fresh, *ensure_token(dir / "other.token"));

    // ensure_token does not create the parent folder. Only the start of the message is compared,
    // because the reason that follows it comes from the failed operation.
    auto unwritable = ensure_token(dir / "missing-folder" / "bridge.token");
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("Не удалось сохранить секрет моста: "))
        << unwritable.error();
}

TEST(BridgeSetup, ManifestLayout) {
    // The text is compared byte for byte: keys in alphabetical order, two spaces of indent, no
    // newline at the end. Cyrillic letters stay as UTF-8, and the quotes in the path are escaped.
    EXPECT_EQ(manifest_text("/opt/Программы/rurov \"host\"", false),
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://ehopnonbhbplpaiikhaahpjhlfgnombb/\"\n"
              "  ],\n"
              "  \"description\": \"RUROV: связь браузера с приложением\",\n"
              "  \"name\": \"app.rurov.host\",\n"
              "  \"path\": \"/opt/Программы/rurov \\\"host\\\"\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
    // The second argument selects the Firefox form, where allowed_extensions with an add-on id
    // takes the place of allowed_origins.
    EXPECT_EQ(manifest_text("/h", true),
              "{\n"
              "  \"allowed_extensions\": [\n"
              "    \"bridge@rurov.app\"\n"
              "  ],\n"
              "  \"description\": \"RUROV: связь браузера с приложением\",\n"
              "  \"name\": \"app.rurov.host\",\n"
              "  \"path\": \"/h\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
}

// Base for the tests that run the whole setup. Each test gets a fresh tree and its own copy of the
// options, so it can change one field without touching the others.
class BridgeSetupRun : public ::testing::Test {
  protected:
    BridgeSetupOptions options() {
        BridgeSetupOptions o;
        // Neither this folder nor its parent is created here, so the setup has to make both.
        o.data_dir = dir / "data" / "app.rurov.desktop";
        o.executable = "/usr/bin/rurov-desktop";
        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "rurov-host") << "#!/bin/sh\n";
        // The first candidate does not exist, so the search has to go on to the second one.
        o.host_candidates = {dir / "bin" / "missing", dir / "bin" / "rurov-host"};
        o.extension_candidates = {dir / "no-extension"};
        // Edge's folder would have to lie beneath a regular file, so creating it fails whatever
        // rights the test runs with.
        std::ofstream(dir / "blocked") << "a file where a folder should be";
        o.browsers = {{"Chrome", dir / "config" / "google-chrome" / "NativeMessagingHosts", false},
                      {"Edge", dir / "blocked" / "NativeMessagingHosts", false},
                      {"Firefox", dir / "mozilla" / "native-messaging-hosts", true}};
        fs::create_directories(dir / "run");
        o.socket = dir / "run" / "rurov-bridge-test";
        return o;
    }

    AppFixture app;
    // Refers into app, so app must stay declared before it.
    rurov::testing::TempDir& dir = app.dir;
};

TEST_F(BridgeSetupRun, RegistersAndServes) {
    const auto o = options();
    auto runtime = bridge_setup(app.state, app.shell, o);
    // The runtime is kept until the end of the test: the client and the second start below both
    // need the first server in place.
    ASSERT_NE(runtime, nullptr);
    const auto status = app.shell->bridge_status()->get();
    EXPECT_TRUE(status.running);
    // The streamed part is evaluated only when the comparison fails, and then the optional does
    // hold a text.
    EXPECT_EQ(status.error, std::nullopt) << *status.error;
    EXPECT_EQ(status.host_path, (dir / "bin" / "rurov-host").string());
    EXPECT_EQ(status.extension_dir, std::nullopt);
    // One browser that cannot be registered neither stops the ones after it nor sets the status
    // error.
    EXPECT_EQ(status.browsers, (std::vector<BrowserRegistration>{
                                   {"Chrome", true}, {"Edge", false}, {"Firefox", true}}));

    const auto& data = *o.data_dir;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "bridge.token"), 0600u);
    EXPECT_EQ(read_file(data / "rurov-desktop.path"), "/usr/bin/rurov-desktop");
    // Where the bridge listens, for a host whose environment names another
    // runtime folder.
    const auto record = protocol::read_socket_record(data / "bridge.socket");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, *o.socket);
    EXPECT_TRUE(protocol::is_recorded_socket(*record));
    // Two manifests lie in the data folder, one for each browser family, and one in the folder of
    // each browser that was registered.
    for (const auto& m :
         {data / "app.rurov.host.chrome.json", data / "app.rurov.host.firefox.json",
          dir / "config" / "google-chrome" / "NativeMessagingHosts" / "app.rurov.host.json",
          dir / "mozilla" / "native-messaging-hosts" / "app.rurov.host.json"}) {
        EXPECT_TRUE(json_tool_accepts(m)) << m;
    }
    EXPECT_EQ(read_file(dir / "mozilla" / "native-messaging-hosts" / "app.rurov.host.json"),
              manifest_text(dir / "bin" / "rurov-host", true));

    // The server answers with the real handler.
    const std::string token = read_file(data / "bridge.token");
    // The token comes from the file, as a host would get it, so the handshake succeeds only if the
    // server uses the token that was written.
    auto fd = platform::connect_local(*o.socket);
    ASSERT_TRUE(fd);
    protocol::FdStream stream(fd->get());
    // Bounds the whole exchange, so a server that stays silent fails the test instead of hanging
    // it.
    stream.set_deadline(protocol::FdStream::Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(protocol::client_handshake(stream, token));
    ASSERT_TRUE(protocol::write_frame(
        stream, protocol::encode_message({1, 4, protocol::msg::Hello{"t", "1"}})));
    auto reply = protocol::read_frame(stream);
    // The outer check is for a failed read and the inner one for a missing frame; both must pass
    // before the double dereference. The reply repeats the request's id 4.
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(protocol::as_text(**reply), R"({"v":1,"id":4,"type":"welcome","payload":{"app":")" +
                                              std::string(rurov::kVersion) + R"("}})");

    // A second start on the same socket cannot serve; it says so.
    auto second_shell = std::make_shared<rurov::app::testing::FakeShell>();
    // The second start reports to a shell of its own. Its browsers are still listed, and the
    // socket record must equal the one read earlier: a failed start may not replace the record of
    // the server that is running.
    auto second = bridge_setup(app.state, second_shell, o);
    const auto failed = second_shell->bridge_status()->get();
    EXPECT_FALSE(failed.running);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("Канал связи с браузером не запустился: "))
        << *failed.error;
    EXPECT_EQ(failed.browsers.size(), 3u);
    EXPECT_EQ(protocol::read_socket_record(data / "bridge.socket"), record);
}

TEST_F(BridgeSetupRun, StatusNamesWhyTheSocketHasNoPlace) {
    auto o = options();
    // The option holds either a path or the error met while looking for one. With an error the
    // setup still returns a runtime, and the error's text ends up in the status.
    o.socket = fail(platform::OsError{EACCES});  // e.g. a socket folder that is not ours
    auto runtime = bridge_setup(app.state, app.shell, o);
    ASSERT_NE(runtime, nullptr);
    const auto status = app.shell->bridge_status()->get();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.error, "Канал связи с браузером не запустился: нет прав на запись");
}

// The files show the order of the steps: the token exists, so it was made before the host was
// looked for, while rurov-desktop.path does not, so it is written after. The null result still
// comes with a published status.
TEST_F(BridgeSetupRun, MissingHostStopsAfterTheToken) {
    auto o = options();
    o.host_candidates = {dir / "bin" / "missing"};
    EXPECT_EQ(bridge_setup(app.state, app.shell, o), nullptr);
    const auto status = app.shell->bridge_status()->get();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.error, "Не найден rurov-host рядом с RUROV - браузеры не зарегистрированы");
    EXPECT_TRUE(status.browsers.empty());
    EXPECT_EQ(status.host_path, std::nullopt);
    EXPECT_TRUE(fs::exists(*o.data_dir / "bridge.token"));
    EXPECT_FALSE(fs::exists(*o.data_dir / "rurov-desktop.path"));

    // The host is still missing in these options, yet the error names the data folder, so that
    // folder is checked first.
    o.data_dir.reset();
    EXPECT_EQ(bridge_setup(app.state, app.shell, o), nullptr);
    EXPECT_EQ(app.shell->bridge_status()->get().error,
              "Не найден каталог данных (XDG_DATA_HOME или HOME)");
}

}  // namespace
}  // namespace rurov::app::test
