/*
 * Provokes failures for real, with damaged journals, blocked folders, missing tools and loopback
 * servers, and compares each resulting text with the exact Russian sentence. Small helpers stage
 * one kind of failure and flatten its outcome to a string, so an unexpected success shows up as an
 * empty text. Both tests prepare files and servers first, then build a table of obtained and
 * expected texts, and a loop compares the rows. The order matters, because several rows run their
 * failure while the table is built and lean on files written earlier. Each test has its own
 * temporary folder, and expected texts that name a path are built from it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "context.hpp"
#include "rurov/app/bridge_setup.hpp"
#include "rurov/app/commands.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/core/net.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/install.hpp"
#include "rurov/media/version_probe.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/providers/net.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "start_texts.hpp"

namespace rurov::shell {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are there for whatever reads the file next. The parent folder must exist, since opening a stream
// does not create it.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A step that succeeded leaves its string empty, which matches none of the expected texts.
struct JournalRefusals {
    std::string at_start;    // the start's repair
    std::string at_install;  // an install over it
};

// An install folder whose update journal reads `journal`, repaired at a
// start and then installed over.
JournalRefusals refusals_of(const std::filesystem::path& folder, std::string_view journal) {
    std::filesystem::create_directories(folder);
    // The folder gets a full set of program files, so that the journal is what the repair and the
    // install have to object to.
    for (const std::string_view name : app::update::kProgramFiles)
        write_file(folder / name, "running");
    write_file(folder / ".rurov-update", journal);
    // Both calls take the path of the program, not of its folder; the journal lies beside that
    // program.
    auto repaired = app::update::repair_install(folder / "rurov-desktop");
    // Runs on the folder as the repair left it. The package is no archive either, yet the rows
    // expect the journal's text here, so this also pins that the journal is judged before the
    // package.
    auto installed = app::update::install_package("a package", folder / "rurov-desktop");
    return {repaired ? std::string() : repaired.error(),
            installed ? std::string() : installed.error()};
}

// The reply of `import_queue` for a file that holds `bytes`.
app::CommandReply import_reply(const std::filesystem::path& dir, std::string_view bytes) {
    auto shell = std::make_shared<app::testing::FakeShell>();
    app::AppConfig config = app::config_for_data_dir(dir / "data");
    // Keeps the download folder inside the temporary folder as well, so the test does not depend
    // on the user's own.
    config.default_download_folder = dir / "downloads";
    auto state = app::AppState::create(config, shell);
    write_file(dir / "queue.json", bytes);
    json::Value args = json::Value::object();
    args.set("path", (dir / "queue.json").string());
    // The promise is shared with the callback because a reply may come after the wait below has
    // given up; a promise on this stack would be gone by then. Shared ownership also keeps the
    // lambda copyable, which a promise captured by value would not.
    auto promise = std::make_shared<std::promise<app::CommandReply>>();
    auto reply = promise->get_future();
    app::dispatch(*state, *shell, "main", "import_queue", std::move(args),
                  [promise](app::CommandReply r) { promise->set_value(std::move(r)); });
    // The limit turns a reply that does not come into a failed row instead of a test that hangs.
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {false, "no reply"};
    return reply.get();
}

// The bridge's status after a set-up with `options` (a data folder, a host
// and a socket place are filled in where `options` names none).
std::string bridge_error(const std::filesystem::path& dir, app::BridgeSetupOptions options) {
    auto shell = std::make_shared<app::testing::FakeShell>();
    auto state = app::AppState::create(app::config_for_data_dir(dir / "app"), shell);
    std::filesystem::create_directories(dir);
    write_file(dir / "rurov-host", "#!/bin/sh\n");
    // Filled in only when absent, because one row passes a data folder that cannot be made and
    // must keep it.
    if (!options.data_dir)
        options.data_dir = dir / "data";
    options.executable = dir / "rurov-desktop";
    options.host_candidates = {dir / "rurov-host"};
    // The result is held in a local until the function returns, so what it owns is still alive
    // when the status is read.
    auto runtime = app::bridge_setup(state, shell, options);
    // A status without an error becomes an empty string, so a bridge that started by mistake fails
    // its row.
    return shell->bridge_status()->get().error.value_or("");
}

// Every refusal that reaches the user, on the error output, in a
// notification or on the page, is in Russian, with our own words for the
// system's errors.
TEST(RefusalTexts, EveryRefusalThatReachesTheUserIsRussian) {
    rurov::testing::TempDir dir;
    const auto with_path = dir.path() / "with-path";
    const auto twice = dir.path() / "twice";
    // The entry's first field climbs out of the install folder with `../`. The header, the
    // direction and the other fields have the same form as in the journal below, which leaves the
    // path as the difference.
    const JournalRefusals path_refusals =
        refusals_of(with_path, "rurov-update 1\nforward\n../rurov-host\t.rurov-host.update-1\t0\n");
    // Both entry lines are identical and name a plain file, so what is wrong with this journal is
    // the repetition.
    const JournalRefusals twice_refusals =
        refusals_of(twice,
                    "rurov-update 1\nforward\nrurov-host\t.rurov-host.update-1\t0\n"
                    "rurov-host\t.rurov-host.update-1\t0\n");
    // One sentence serves both journals and both moments; only the folder in it changes. It tells
    // the user which file to delete, so the path has to be exact.
    const auto damaged = [](const std::filesystem::path& folder) {
        return "Обновление не доделано: его журнал " + (folder / ".rurov-update").string() +
               " повреждён, и по нему нельзя понять, какие файлы заменять. Удалите этот файл "
               "журнала и установите обновление заново.";
    };
    // This folder is deliberately not created. The install therefore fails when it tries to claim
    // the folder, before the content of the package matters.
    const auto nowhere = dir.path() / "nowhere";
    auto missing = app::update::install_package("a package", nowhere / "rurov-desktop");
    // Here the folder exists and holds no journal, so the install gets as far as the package and
    // refuses that.
    const auto install = dir.path() / "install";
    std::filesystem::create_directories(install);
    auto not_archive = app::update::install_package("a package", install / "rurov-desktop");

    // A tool that is missing (asked of a file that is there), and one that
    // may not be run.
    write_file(dir.path() / "clip.mp4", "not media");
    auto no_ffprobe = media::probe_media(dir.path() / "no-ffprobe", dir.path() / "clip.mp4");
    write_file(dir.path() / "yt-dlp", "#!/bin/sh\n");  // no execute bit
    const auto ytdlp =
        media::probe_tool(media::ToolRegistry{dir.path() / "tools",
                                              {{media::ToolKind::yt_dlp, dir.path() / "yt-dlp"}}},
                          media::ToolKind::yt_dlp);

    app::BridgeSetupOptions no_socket;
    // The option carries an error in place of a path, as if finding a place for the socket had
    // been denied. No real permission is involved, so the row gives the same result for a user
    // whom file modes do not stop, such as root.
    no_socket.socket = fail(platform::OsError{EACCES});
    app::BridgeSetupOptions data_under_file;
    // `yt-dlp` is the regular file written above, so a folder below it cannot be created. That
    // file has to exist before the row that uses these options is evaluated.
    data_under_file.data_dir = dir.path() / "yt-dlp" / "data";

    // The texts are owned strings because they come from temporaries that end with each
    // initialiser; `what` can be a view since it refers to literals.
    struct Row {
        std::string_view what;
        std::string text;
        std::string expected;
    };
    // Rows are initialised from top to bottom, so the bridge set-ups and the import run here.
    // Results are tested before their error is read, because a successful result has none. The
    // lock row passes ENOTEMPTY and the thread row EAGAIN directly, which checks the wording
    // without producing the condition. In the import row the byte 0xFF cannot occur in UTF-8, and
    // the expected text is quoted because the reply is JSON.
    const Row rows[] = {
        {"a journal naming a path, at the start", path_refusals.at_start, damaged(with_path)},
        {"a journal naming a path, at an install", path_refusals.at_install, damaged(with_path)},
        {"a journal naming a file twice, at the start", twice_refusals.at_start, damaged(twice)},
        {"a journal naming a file twice, at an install", twice_refusals.at_install, damaged(twice)},
        {"the updater's detail of a system error", missing ? std::string() : missing.error(),
         "не удалось занять папку " + nowhere.string() + ": файл или папка не найдены"},
        {"a lock file that is a folder",
         lock_unusable_text("/home/u/.local/share/rurov/rurov.lock", ENOTEMPTY),
         "Файл блокировки /home/u/.local/share/rurov/rurov.lock - не обычный файл, и заменить его "
         "не удалось (папка не пуста). Удалите его и запустите RUROV снова."},
        {"a start without a display", start_failed_text(kTextNoDisplay),
         "не удалось запустить RUROV: нет графического экрана: переменные DISPLAY и "
         "WAYLAND_DISPLAY не заданы, или экран недоступен"},
        {"a start without a thread", start_failed_text(thread_failed_text(EAGAIN)),
         "не удалось запустить RUROV: не удалось создать поток программы: ресурс временно "
         "недоступен"},
        {"a package that is no archive", not_archive ? std::string() : not_archive.error(),
         "пакет не является архивом"},
        {"an FFmpeg that is not there", no_ffprobe ? std::string() : no_ffprobe.error().text(),
         "Не удалось запустить FFmpeg: программа или нужный ей файл не найдены"},
        {"a yt-dlp that may not be run", ytdlp.problem.value_or(""),
         "Не удалось запустить: нет прав на запуск этого файла"},
        {"a bridge whose socket has no place", bridge_error(dir.path() / "b1", no_socket),
         "Канал связи с браузером не запустился: нет прав на запись"},
        {"a bridge whose data folder cannot be made",
         bridge_error(dir.path() / "b2", data_under_file),
         "Не удалось создать каталог данных " + (dir.path() / "yt-dlp" / "data").string() +
             ": в пути стоит файл там, где должна быть папка"},
        {"an import that is not UTF-8", import_reply(dir.path(), "[\xff]").json,
         json::quote("Файл очереди повреждён или от другой программы: его текст не в кодировке "
                     "UTF-8")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.what;
    // The journals stay for the user to remove, and nothing was replaced.
    EXPECT_TRUE(std::filesystem::exists(with_path / ".rurov-update"));
    EXPECT_TRUE(std::filesystem::exists(twice / ".rurov-update"));
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // `getsockname` reads back the port the kernel chose. The helper has no way to report a
    // failure to its caller, so it aborts rather than return a meaningless port.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        std::abort();
    ::close(fd);
    // The port is stored high byte first. Port 40000 is 0x9C40; read without the conversion on a
    // little-endian machine it would come out as 0x409C, which is 16540.
    return ntohs(addr.sin_port);
}

// The updater's refusal when its endpoint is `endpoint`.
std::string update_check_error(std::string endpoint, std::string public_key) {
    app::update::Config config;
    config.endpoint = std::move(endpoint);
    config.public_key = std::move(public_key);
    config.current_version = "0.1.12";
    // Bounds the check, so that a server which accepts and then stays silent cannot hold up the
    // test.
    config.check_limit = std::chrono::seconds(20);
    auto checked = app::update::check(config);
    return checked ? std::string() : checked.error();
}

// The detail of a tool's download from `url` that failed.
std::string tool_download_error(const std::filesystem::path& dir, const std::string& url) {
    auto client = http::Client::create({});
    auto st =
        media::download_verified(*client, url, dir / ".download-yt-dlp", std::string(64, '0'), {});
    // Returns the bare detail, without any sentence a caller may put around it; the rows expect
    // exactly that part.
    return st ? std::string() : st.error().detail;
}

// The network, tool-install and store failures that reach the user are told
// in Russian too, whatever words libcurl, libarchive, SQLite's neighbours or
// the system have for them.
TEST(RefusalTexts, NetworkToolAndStoreFailuresAreRussian) {
    rurov::testing::TempDir dir;
    // The key has to be well formed. The rows with "R" and "AAAA" expect a complaint about the key
    // although their endpoint refuses connections, so the key is checked first and a bad one would
    // hide the network error.
    const std::string key = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::string nobody = "127.0.0.1:" + std::to_string(closed_port());

    // A server that speaks plain HTTP, and cuts a declared body short.
    rurov::testing::HttpServer plain;
    // Declares 100 bytes, sends ten and returns false, which makes httplib drop the connection.
    // The client has then read a complete header and a body that is 90 bytes short.
    plain.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     return false;
                                 });
    });
    plain.start();
    const std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());
    core::NetConfig net;
    net.allow_local = true;
    const providers::ProviderHttp provider_http{core::build_http_client(net), true};
    auto cut_short = providers::fetch_text(provider_http, *url::Url::parse(plain.url("/short")), {},
                                           "RUROV/test");

    // The file name promises an xz tarball, so the refusal has to come from the content.
    write_file(dir.path() / "not-an-archive.tar.xz", "this is no archive at all");
    auto unpacked = media::extract_ffmpeg_archive(dir.path() / "not-an-archive.tar.xz",
                                                  dir.path() / ".download-ffmpeg",
                                                  dir.path() / ".download-ffprobe");
    // A file cannot be renamed over a directory, and the inner folder means the target is not even
    // an empty one.
    std::filesystem::create_directories(dir.path() / "yt-dlp-folder" / "inside");
    write_file(dir.path() / "new-yt-dlp", "x");
    auto replaced = media::replace_file(dir.path() / "new-yt-dlp", dir.path() / "yt-dlp-folder");
    write_file(dir.path() / "plain-file", "x");
    // The path goes through `plain-file`, which is a regular file. The expected text names that
    // file, the component in the way, and not the `data` folder that was asked for.
    auto store = db::open_database(dir.path() / "plain-file" / "data" / "rurov.db");
    // These bytes do not start with SQLite's header, so it answers SQLITE_NOTADB, the code 26 in
    // the expected text.
    write_file(dir.path() / "text.db", std::string(4096, 'x'));
    auto not_a_store = db::open_database(dir.path() / "text.db");

    struct Row {
        std::string_view what;
        std::string text;
        std::string expected;
    };
    // The address without TLS is the plain server addressed as https, so the connection succeeds
    // and the handshake fails. "R" breaks base64's rule of four characters to a group, while
    // "AAAA" meets it and is turned down one step later as a key file. The 404 row asks for
    // `/yt-dlp`, for which the server has no handler.
    const Row rows[] = {
        {"an update server that refuses the connection",
         update_check_error("https://" + nobody + "/latest.json", key),
         "Не удалось проверить обновления: не удалось подключиться к серверу 127.0.0.1"},
        {"an update server without TLS",
         update_check_error("https://" + plain_host + "/latest.json", key),
         "Не удалось проверить обновления: не удалось установить защищённое соединение с "
         "сервером 127.0.0.1"},
        {"an update key that is not base64", update_check_error("https://" + nobody + "/", "R"),
         "открытый ключ обновлений неверен: длина текста base64 неверна"},
        {"an update key that is not minisign's",
         update_check_error("https://" + nobody + "/", "AAAA"),
         "открытый ключ обновлений неверен: это не файл ключа minisign"},
        {"a tool's download answered 404", tool_download_error(dir.path(), plain.url("/yt-dlp")),
         "сервер ответил ошибкой HTTP 404 (" + plain.url("/yt-dlp") + ")"},
        {"a tool's download refused", tool_download_error(dir.path(), "http://" + nobody + "/x"),
         "не удалось подключиться к серверу 127.0.0.1"},
        {"a tool's archive that is none", unpacked ? std::string() : unpacked.error().detail,
         "скачанный файл не является архивом"},
        {"a tool that cannot be replaced", replaced ? std::string() : replaced.error().detail,
         "не удалось заменить " + (dir.path() / "yt-dlp-folder").string() +
             ": на месте файла находится папка (возможно, файл сейчас используется)"},
        {"a body cut short", cut_short ? std::string() : cut_short.error().message(),
         "Ошибка соединения: сервер 127.0.0.1 оборвал ответ"},
        {"a store whose folder cannot be made", store ? std::string() : store.error(),
         "не удалось создать папку " + (dir.path() / "plain-file").string() +
             ": в пути стоит файл там, где должна быть папка"},
        {"a store that is not a database", not_a_store ? std::string() : not_a_store.error(),
         "файл базы данных повреждён или это не база данных (код SQLite 26)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.what;
}

}  // namespace
}  // namespace rurov::shell
