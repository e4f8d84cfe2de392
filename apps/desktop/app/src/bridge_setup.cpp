/*
 * Connects browsers to this program: it finds the host program, keeps or makes a shared token,
 * writes the browser manifests and starts the socket server. BridgeSetupOptions::defaults gathers
 * paths from the environment and the program's own location, and bridge_setup works only from the
 * options it is given. The steps build on one another: data folder, token, program path,
 * manifests, then the server. A single status record collects the findings and is published to the
 * shell on failure as well as on success.
 */
#include "rurov/app/bridge_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "rurov/base/json.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/protocol/files.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/socket_name.hpp"
#include "rurov/protocol/socket_record.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::app {

namespace fs = std::filesystem;

namespace {

// Writes `text` to `path` as a whole, replacing the old file in one step.
Status<std::string> write_whole(const fs::path& path, std::string_view text, mode_t mode) {
    if (auto written = platform::write_file_atomically(path, text, mode); !written)
        return fail(core::file_error_text(written.error().code));
    return {};
}

// Spells the random bytes as lower-case hex, high half first: 0xA7 gives v >> 4 = 10, so 'a', then
// v & 0xF = 7, so '7'. The text is twice as long as the challenge and plain ASCII.
std::string hex_token() {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto bytes = protocol::random_challenge();
    std::string out;
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        out.push_back(kDigits[v >> 4]);
        out.push_back(kDigits[v & 0xF]);
    }
    return out;
}

// Candidates are tried in order of preference. The result is absolute and free of symbolic links,
// so it stays valid whatever the working directory is.
std::optional<std::string> first_folder(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (!platform::is_folder(c))
            continue;
        std::error_code ec;
        auto canonical = fs::canonical(c, ec);
        if (ec)
            return std::nullopt;  // the chosen one only; later ones are not looked at
        return canonical.string();
    }
    return std::nullopt;
}

// Earlier candidates win, so a host beside the program is taken before one from the build tree.
// Unlike first_folder, it returns the path as given.
std::optional<fs::path> first_regular_file(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (platform::is_regular_file(c))
            return c;
    }
    return std::nullopt;
}

// A relative or empty value counts as unset, because it would otherwise depend on the working
// directory.
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/')
        return std::nullopt;
    return fs::path(v);
}

}  // namespace

// An unset or relative HOME gives an empty list, even when XDG_CONFIG_HOME is set. The flag in
// each entry selects the Firefox form of the manifest.
std::vector<BrowserFolder> default_browser_folders() {
    const auto home = env_path("HOME");
    if (!home)
        return {};
    const fs::path config = env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
    return {
        {"Chrome", config / "google-chrome" / "NativeMessagingHosts", false},
        {"Chromium", config / "chromium" / "NativeMessagingHosts", false},
        {"Edge", config / "microsoft-edge" / "NativeMessagingHosts", false},
        {"Firefox", *home / ".mozilla" / "native-messaging-hosts", true},
    };
}

BridgeSetupOptions BridgeSetupOptions::defaults() {
    BridgeSetupOptions o;
    o.data_dir = platform::app_data_dir();
    // An empty path stands for "unknown"; bridge_setup checks for it before it writes the program
    // path.
    o.executable = platform::own_program().value_or(fs::path());
    const fs::path beside = o.executable.parent_path();
    o.host_candidates.push_back(beside / "rurov-host");
#ifdef RUROV_HOST_BUILD_PATH
    // A program run from the build tree finds the host where it was built.
    o.host_candidates.emplace_back(RUROV_HOST_BUILD_PATH);
#endif
    o.extension_candidates.push_back(beside / "extension");
    o.browsers = default_browser_folders();
    o.socket = protocol::bridge_socket_path();
    o.allow_local = core::allow_local_from_env();
    return o;
}

// The two browser families differ only in how they name the permitted extension: Firefox takes a
// bare id, Chrome-like browsers take an origin. The remaining keys are the same for both.
std::string manifest_text(const fs::path& host_path, bool firefox) {
    json::Writer w(2);
    w.begin_object();
    if (firefox) {
        w.key("allowed_extensions").begin_array().string(kFirefoxExtensionId).end_array();
    } else {
        // Chrome matches the whole origin, so both the scheme and the closing slash are part of
        // the value.
        w.key("allowed_origins")
            .begin_array()
            .string("chrome-extension://" + std::string(kChromeExtensionId) + "/")
            .end_array();
    }
    w.key("description").string(kNativeHostDescription);
    w.key("name").string(kNativeHostName);
    w.key("path").string(host_path.string());
    w.key("type").string("stdio");
    w.end_object();
    return std::move(w).take();
}

// Writes both manifests into the bridge folder first, and a failure there ends the call. After
// that a browser's own folder that can't be made or written only marks that browser as not
// written, and the others still get their turn.
Result<std::vector<BrowserRegistration>, std::string> register_browsers(
    const fs::path& bridge_dir, const fs::path& host_path,
    const std::vector<BrowserFolder>& browsers) {
    const std::string chrome = manifest_text(host_path, false);
    const std::string firefox = manifest_text(host_path, true);
    const std::string name(kNativeHostName);
    for (const auto& [file, text] :
         {std::pair{name + ".chrome.json", &chrome}, {name + ".firefox.json", &firefox}}) {
        if (auto w = write_whole(bridge_dir / file, *text, 0644); !w) {
            return fail("Не удалось записать манифест: " + w.error());
        }
    }
    std::vector<BrowserRegistration> out;
    for (const auto& b : browsers) {
        std::error_code ec;
        fs::create_directories(b.folder, ec);
        // The folder error is tested first, so no write is tried into a folder that could not be
        // made. A folder that already exists is not an error.
        const bool written =
            !ec && write_whole(b.folder / (name + ".json"), b.firefox ? firefox : chrome, 0644);
        out.push_back({b.name, written});
    }
    return out;
}

// Keeps a stored token between runs, so a restart does not change the secret. A token that can't
// be read or is shorter than kMinTokenBytes is replaced by a new one.
Result<std::string, std::string> ensure_token(const fs::path& file) {
    if (auto kept = protocol::read_token(file); kept && kept->size() >= protocol::kMinTokenBytes) {
        ::chmod(file.c_str(), 0600);  // a secret: readable by this user only
        return *kept;
    }
    std::string token = hex_token();
    if (auto w = write_whole(file, token, 0600); !w)
        return fail("Не удалось сохранить секрет моста: " + w.error());
    return token;
}

// Returns null when a step before the server fails. Once the manifests are in place the caller
// gets a runtime even if the server does not start; its `server` is then left unset and the status
// carries the error.
std::unique_ptr<BridgeRuntime> bridge_setup(std::shared_ptr<AppState> state,
                                            std::shared_ptr<Shell> shell,
                                            const BridgeSetupOptions& options) {
    BridgeStatusRecord record;
    // Captures `record` by reference, so each call sends its contents at that moment. A missing
    // shell or status object makes it do nothing.
    auto publish = [&] {
        if (auto status = shell ? shell->bridge_status() : nullptr)
            status->set(record);
    };
    auto stop = [&](std::string text) -> std::unique_ptr<BridgeRuntime> {
        record.error = std::move(text);
        record.running = false;
        record.browsers.clear();
        publish();
        return nullptr;
    };

    // Both searches come before the first possible stop, so a failure status can still show the
    // extension folder and the host path.
    record.extension_dir = first_folder(options.extension_candidates);
    const auto host = first_regular_file(options.host_candidates);
    if (host)
        record.host_path = host->string();

    if (!options.data_dir)
        return stop("Не найден каталог данных (XDG_DATA_HOME или HOME)");
    const fs::path& dir = *options.data_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return stop("Не удалось создать каталог данных " + dir.string() + ": " +
                    core::file_error_text(ec.value()));
    ::chmod(dir.c_str(), 0700);

    auto token = ensure_token(dir / protocol::kTokenFileName);
    if (!token)
        return stop(std::move(token.error()));

    // The host is looked at again because it may have gone since the search; manifests must not
    // point at a missing program.
    if (!host || !platform::is_regular_file(*host)) {
        return stop("Не найден rurov-host рядом с RUROV - браузеры не зарегистрированы");
    }
    if (options.executable.empty())
        return stop("Не удалось узнать путь к программе RUROV");
    if (auto w =
            write_whole(dir / protocol::kDesktopPathFileName, options.executable.string(), 0600);
        !w) {
        return stop("Не удалось записать путь RUROV: " + w.error());
    }
    auto browsers = register_browsers(dir, *host, options.browsers);
    if (!browsers)
        return stop(std::move(browsers.error()));
    record.browsers = std::move(*browsers);
    // Set before the server is tried; server_failed turns it back to false if the start does not
    // succeed.
    record.running = true;

    bridge::PushSender push;
    auto runtime = std::make_unique<BridgeRuntime>();
    runtime->handler = std::make_shared<AppBridgeHandler>(state, shell);
    publish();
    // The pump and the server configuration below are given the same `push`, which ties progress
    // messages to the server's connections.
    runtime->pump = std::make_unique<ProgressPump>(state, push);

    // Changes the status already published in place, so the browser list and paths stay visible
    // beside the error, whereas `stop` publishes an emptied browser list.
    auto server_failed = [&](std::string text) {
        if (auto status = shell ? shell->bridge_status() : nullptr) {
            status->update([&](BridgeStatusRecord& r) {
                r.running = false;
                r.error = "Канал связи с браузером не запустился: " + text;
            });
        }
    };
    if (!options.socket) {
        server_failed(core::file_error_text(options.socket.error().code));
        return runtime;
    }
    // The token is moved out here, so `token` must not be read after this line.
    bridge::BridgeConfig config{std::make_shared<const std::string>(std::move(*token)),
                                options.allow_local, runtime->handler, push};
    auto server = bridge::BridgeServer::start(*options.socket, std::move(config));
    if (!server) {
        server_failed(core::file_error_text(server.error().code));
        return runtime;
    }
    runtime->server = std::move(*server);
    // The host finds this socket through the data folder whichever runtime
    // folder its own environment names. Without a record it looks in those
    // folders, so an old record (another run's) must not stay.
    const fs::path record_file = dir / protocol::kSocketRecordFileName;
    if (!protocol::write_socket_record(record_file, *options.socket))
        ::unlink(record_file.c_str());
    return runtime;
}

}  // namespace rurov::app
