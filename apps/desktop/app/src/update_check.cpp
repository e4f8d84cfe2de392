// The update check: the endpoint, the manifest and its version against the
// running one, and the download of a package with its signature checked; and
// the `install_app_update` road that goes from the check through the install
// to the restart.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "minisign.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/base/http.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/transport_errors.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::app::update {

namespace {

// Finds a newer version of the program, fetches its package and gets it installed. `build_updater`
// first settles the endpoint and key; `check_with` then fetches the manifest and compares
// versions. `check` stops there after testing the signature, while `install_app_update` goes on
// through `download_with` to `install_package`. Both the manifest and the package come through
// `fetch`, which holds the https, size and time limits. The parts of a signature that need no
// package are judged before the download and the package bytes after it, so `install_package` gets
// only a verified file.
constexpr std::uint64_t kMaxManifest = 1024 * 1024;

// Refuses a leading zero, so a version number has one spelling: "0" and "10" pass, "01" does not.
// `out` keeps its old value on failure.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.size() > 1 && s[0] == '0')
        return false;
    const auto value = text::parse_decimal<std::uint64_t>(s);
    if (value)
        out = *value;
    return value.has_value();
}

// Null stands both for a missing member and for one that is not a string, so callers treat the two
// alike. The pointer leads into `v` and is good only while that value lives.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

http::Client make_client(const Config& config, std::chrono::milliseconds limit) {
    http::ClientConfig cc;
    // A server that sends a byte now and then would otherwise hold a check
    // for ever.
    cc.total_timeout = limit;
    cc.ca_file = config.ca_file;
    // Redirects may only stay on https.
    cc.redirect_policy = [](std::span<const std::string> chain,
                            const std::string& target) -> http::HookErrorPtr {
        struct Refusal : http::HookError {
            explicit Refusal(std::string_view why) : why(why) {}
            std::string text() const override { return std::string(why); }
            std::string_view why;
        };
        // A chain of 10 still passes and one of 11 is refused, which ends a redirect loop.
        if (chain.size() > 10)
            return std::make_shared<Refusal>("слишком много перенаправлений");
        if (!target.starts_with("https://"))
            return std::make_shared<Refusal>("переадресация не на https-адрес отклонена");
        return nullptr;
    };
    auto client = http::Client::create(std::move(cc));
    return std::move(*client);
}

// How long a fetch may take, and what its cause says when that is over.
struct TimeLimit {
    std::chrono::milliseconds limit;
    // A view, not a copy: the text has to outlive the fetch. The callers here pass constants.
    std::string_view over;
};

// Takes each received piece of a body; a failure (why the piece could not
// be kept) ends the fetch with it.
using Sink = std::function<Status<std::string>(std::string_view piece)>;

// The cause of a body over `limit` bytes.
std::string too_big_text(std::uint64_t limit) {
    // Whole mebibytes, rounded down: the manifest limit of 1048576 bytes is shown as 1.
    return "ответ сервера больше допустимых " + std::to_string(limit / (1024 * 1024)) + " МиБ";
}

// GET over https into `sink`, at most `limit` bytes, within `time`. A length
// stated over `limit` is refused at the head, before any of the body is
// read. A stop (the program's quit) ends it at once.
Status<std::string> fetch(const Config& config, const std::string& address, std::uint64_t limit,
                          const TimeLimit& time, const Progress& progress, const Sink& sink,
                          std::stop_token stop) {
    auto parsed = url::Url::parse(address);
    if (!parsed || parsed->scheme() != "https")
        return fail("адрес «" + address + "» не https");
    const http::Client client = make_client(config, time.limit);
    // The callbacks below write these locals and the code after `perform` reads them. They hold
    // the real reason for a stop, since a callback can only answer true or false.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::uint16_t status = 0;
    bool too_big = false;
    Status<std::string> kept;
    http::Request req;
    req.url = parsed->href();
    req.user_agent = config.user_agent;
    req.on_head = [&](const http::Response& r) {
        // Noted before any refusal, so that the error after `perform` can name the HTTP status. It
        // stays 0 when no head arrives.
        status = r.status;
        total = r.content_length();
        if (r.status < 200 || r.status > 299)
            return false;
        // A response without a stated length passes here; the running count in `on_body` then
        // holds it to the limit.
        too_big = total && *total > limit;
        return !too_big;
    };
    req.on_body = [&](std::string_view piece) {
        // Tested before the sink sees the piece, so nothing over the limit is kept even when the
        // stated length was absent or wrong. With a limit of 1048576 and 1048000 bytes received, a
        // piece of 576 still fits and one of 577 ends the fetch.
        if (received + piece.size() > limit) {
            too_big = true;
            return false;
        }
        kept = sink(piece);
        if (!kept)
            return false;
        // Counted after the sink has taken the piece, so progress reports kept bytes only. `total`
        // is empty when the server stated no length.
        received += piece.size();
        if (progress)
            progress(received, total);
        return true;
    };
    auto res = client.perform(std::move(req), stop);
    // The order of these tests matters. A callback that returns false cuts the transfer short, so
    // the causes noted by the callbacks come first; the client's own error is looked at only when
    // none of them explains the end.
    if (status != 0 && (status < 200 || status > 299))
        return fail(core::http_status_text(status));
    if (too_big)
        return fail(too_big_text(limit));
    if (!kept)
        return kept;
    if (!res && res.error().kind == http::ErrorKind::cancelled)
        return fail(std::string(kTextQuitting));
    if (!res && res.error().kind == http::ErrorKind::timeout)
        return fail(std::string(time.over));
    if (!res)
        return fail(core::transport_error_text(res.error()));
    return {};
}

// GET over https into memory, at most `limit` bytes, within `time`.
Result<std::string, std::string> fetch_text(const Config& config, const std::string& address,
                                            std::uint64_t limit, const TimeLimit& time,
                                            std::stop_token stop) {
    // Handed out only after a complete fetch; on failure the part received so far is dropped with
    // this local.
    std::string body;
    auto fetched = fetch(
        config, address, limit, time, {},
        [&](std::string_view piece) -> Status<std::string> {
            body.append(piece);
            return {};
        },
        stop);
    if (!fetched)
        return fail(std::move(fetched.error()));
    return body;
}

}  // namespace

// Plain http is accepted here on purpose: `build_updater` can then tell an address that is missing
// or malformed from one that is merely not https, and give each its own message.
std::optional<url::Url> update_endpoint(std::string_view text) {
    auto parsed = url::Url::parse(text::trim_white_space(text));
    if (!parsed)
        return std::nullopt;
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return std::nullopt;
    if (!parsed->host_value() || parsed->hostname().empty())
        return std::nullopt;
    return std::move(*parsed);
}

bool endpoint_allowed(const url::Url& endpoint) {
    return endpoint.scheme() == "https";
}

namespace {

// False for an empty string, which `all_of` alone would call true.
bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A pre-release part: identifiers of [0-9A-Za-z-], none empty, numeric ones
// without leading zeros.
bool valid_pre_release(std::string_view pre) {
    if (pre.empty())
        return false;
    for (std::string_view rest = pre;;) {
        // With no dot left, `dot` is npos and `substr` takes the whole rest as the last
        // identifier. A trailing dot, as in "rc.", leaves an empty rest, which the next round
        // refuses.
        const std::size_t dot = rest.find('.');
        const std::string_view id = rest.substr(0, dot);
        if (id.empty())
            return false;
        for (const char c : id) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        // "rc.0" and "rc.10" pass, "rc.01" does not. `compare_identifier` relies on this when it
        // takes the longer number for the larger.
        if (all_digits(id) && id.size() > 1 && id[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        rest.remove_prefix(dot + 1);
    }
}

// `string_view::compare` promises only the sign of its result, not its size; this brings it to -1,
// 0 or 1.
int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// One pre-release identifier against another. Numbers of any length: a
// longer one (no leading zeros) is the larger.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
        // Comparing lengths first puts "9" before "10", which text order would reverse, and needs
        // no conversion that could overflow. At equal length, text order is numeric order.
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return sign(a.compare(b));
    }
    // A numeric identifier is older than one with letters: "1.0.0-1" comes before "1.0.0-rc".
    if (a_number != b_number)
        return a_number ? -1 : 1;
    return sign(a.compare(b));
}

int compare_pre_release(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        if (const int c = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); c != 0)
            return c;
        // Reached only when the identifiers so far are equal. For "rc.1" against "rc.1.2" the
        // second round finds "1" on both sides, the left one has no more dots, and the result is
        // -1.
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
            if (a_dot == b_dot)
                return 0;
            return a_dot == std::string_view::npos ? -1 : 1;  // fewer identifiers: older
        }
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

}  // namespace

// Takes exactly three numbers with an optional leading v, pre-release and build part.
// "v1.2.3-rc.1+b7" gives 1, 2, 3 and "rc.1". The build part is dropped unchecked and so plays no
// role in `compare`.
std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
        text.remove_prefix(1);
    // Cut before the dash is looked for, since a build part may hold a dash itself: "1.2.3+a-b"
    // has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    Version v;
    // The first dash starts the pre-release, later ones belong to it. It has to go before the
    // numbers are split, because its own dots would be counted with theirs.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_pre_release(v.pre))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        if (!parse_u64(text.substr(0, dot), *parts[i]))
            return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    if (a.pre == b.pre)
        return 0;
    // With equal numbers, the version without a pre-release is the newer one: 1.0.0 comes after
    // 1.0.0-rc.1.
    if (a.pre.empty())
        return 1;
    if (b.pre.empty())
        return -1;
    return compare_pre_release(a.pre, b.pre);
}

std::string_view current_platform() {
    // Static because the function returns a view, which would dangle over a local string.
    static const std::string platform = "linux-" + std::string(media::host_arch());
    return platform;
}

Result<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform) {
    auto doc = json::parse(text);
    if (!doc)
        return fail(std::string("описание обновления не в формате JSON"));
    if (!doc->is_object())
        return fail(std::string("описание обновления - не объект JSON"));
    Manifest m;
    const std::string* version = string_member(*doc, "version");
    // `check_with` reads the parsed version without testing it again and relies on this refusal.
    if (version == nullptr || !parse_version(*version))
        return fail(std::string("в описании обновления нет верной версии «version»"));
    m.version = *version;
    if (const std::string* notes = string_member(*doc, "notes");
        notes != nullptr && !text::trim_white_space(*notes).empty())
        m.notes = *notes;
    // Two layouts are read: the package's members at the top level, or under "platforms" by
    // platform name. Once "platforms" is there, the top-level "url" and "signature" are ignored,
    // even if the platform is not listed.
    const json::Value* source = doc.operator->();
    if (const json::Value* platforms = doc->find("platforms"); platforms != nullptr) {
        source = platforms->find(platform);
        if (source == nullptr)
            return fail("в описании обновления нет пакета для платформы «" + std::string(platform) +
                        "»");
    }
    const std::string* address = string_member(*source, "url");
    const std::string* signature = string_member(*source, "signature");
    if (address == nullptr || signature == nullptr)
        return fail(
            std::string("в описании обновления нет адреса пакета «url» и подписи «signature»"));
    m.url = *address;
    auto sig = minisign::base64_decode(*signature);
    if (!sig)
        return fail(std::string("подпись «signature» в описании обновления - не base64"));
    m.signature = std::move(*sig);
    return m;
}

// Judges the endpoint only. A public key that does not parse still gives true here and shows as an
// error when `build_updater` runs.
bool enabled(const Config& config) {
    const auto endpoint = update_endpoint(config.endpoint);
    return endpoint && endpoint_allowed(*endpoint);
}

namespace {

// What a check and an install go by: the endpoint and the compiled-in key,
// read once.
struct Updater {
    url::Url endpoint;
    minisign::PublicKey key;
};

// The updater as the commands make it: refuses a build without an endpoint,
// and refuses plain http (no insecure transport is allowed).
Result<Updater, std::string> build_updater(const Config& config) {
    auto endpoint = update_endpoint(config.endpoint);
    if (!endpoint)
        return fail(std::string(kTextNotConfigured));
    if (!endpoint_allowed(*endpoint))
        return fail(std::string("Адрес обновлений в этой сборке не https"));
    auto key = minisign::parse_public_key(config.public_key);
    if (!key)
        return fail(std::move(key.error()));
    return Updater{std::move(*endpoint), *key};
}

// Three outcomes: an error, an empty optional when nothing newer is offered, or the manifest. The
// signature is not looked at here; `check` and `download_with` do that through `usable_signature`.
Result<std::optional<Manifest>, std::string> check_with(const Config& config,
                                                        const url::Url& endpoint,
                                                        std::stop_token stop) {
    auto body = fetch_text(config, endpoint.href(), kMaxManifest,
                           TimeLimit{config.check_limit, kTextServerSilent}, stop);
    if (!body)
        return fail(std::string(kTextCheckFailed) + body.error());
    auto manifest = parse_manifest(*body, config.platform);
    if (!manifest)
        return fail(std::string(kTextCheckFailed) + manifest.error());
    const auto offered = parse_version(manifest->version);
    const auto running = parse_version(config.current_version);
    if (!running)
        return fail(std::string(kTextCheckFailed) + "версия запущенной программы неверна");
    // An equal version counts as no update, and so does an older one, so a manifest cannot take
    // the program back to an earlier version.
    if (compare(*offered, *running) <= 0)
        return std::optional<Manifest>{};
    return std::optional<Manifest>{std::move(*manifest)};
}

// Whether the signed comment names `version` ("version:<v>" among its
// fields, which are apart by spaces or tabs).
bool names_version(std::string_view trusted, std::string_view version) {
    for (std::string_view rest = trusted;;) {
        const auto end = rest.find_first_of(" \t");
        // The whole field has to match, as text: with "version:1.4.0" signed, a manifest that says
        // "1.4" or "v1.4.0" is refused. The 8 below is the length of "version:".
        const std::string_view field = rest.substr(0, end);
        if (field.starts_with("version:") && field.substr(8) == version)
            return true;
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}

// Whether the manifest's signature could ever let its package in: made by
// the compiled-in key and over the package's hash, its signed comment whole
// and naming the manifest's version (the manifest itself is not signed).
// Known from the manifest alone, so that a package that would be refused is
// never fetched.
Status<std::string> usable_signature(const minisign::PublicKey& key, const Manifest& manifest) {
    auto trusted = minisign::check_usable(key, manifest.signature);
    if (!trusted)
        return fail(std::move(trusted.error()));
    // Without this, a manifest could state a new version beside an older package whose signature
    // is genuine.
    if (!names_version(*trusted, manifest.version))
        return fail("подписанный пакет - не версии " + manifest.version);
    return {};
}

// download_verified with the key read.
Result<PackageFile, std::string> download_with(const Config& config, const minisign::PublicKey& key,
                                               const Manifest& manifest,
                                               const std::filesystem::path& program,
                                               const Progress& progress, std::stop_token stop) {
    if (auto usable = usable_signature(key, manifest); !usable)
        return fail(std::move(usable.error()));
    // Beside the program files, so that the install reads it from the same
    // file system; its name is one that the start's repair sweeps.
    const std::filesystem::path dir = program.parent_path();
    auto created = platform::create_temp_file(
        dir, "." + program.filename().string() + ".update-package.partial-", 0600);
    if (!created)
        return fail("не удалось записать пакет в папку " + dir.string() + ": " +
                    core::file_error_text(created.error().code));
    // Owns the file from before the first byte, so each failure below removes the partial package
    // by returning.
    PackageFile package(std::move(created->fd), std::move(created->path));
    auto fetched = fetch(
        config, manifest.url, config.package_max_bytes,
        TimeLimit{config.package_limit, kTextPackageSlow}, progress,
        [&](std::string_view piece) -> Status<std::string> {
            if (auto written = platform::write_all(package.fd(), piece); !written)
                return fail("не удалось записать пакет в папку " + dir.string() + ": " +
                            core::file_error_text(written.error().code));
            return {};
        },
        stop);
    if (!fetched)
        return fail(std::move(fetched.error()));
    // The signed comment was judged above: the same signature covers it.
    if (auto verified = minisign::verify_file(key, manifest.signature, package.fd()); !verified)
        return fail(std::move(verified.error()));
    // Returned only after verification. The installer reads this same open descriptor rather than
    // opening the name again.
    return package;
}

}  // namespace

Result<std::optional<Manifest>, std::string> check(const Config& config, std::stop_token stop) {
    auto updater = build_updater(config);
    if (!updater)
        return fail(updater.error());
    auto found = check_with(config, updater->endpoint, stop);
    // Errors and "nothing newer" both go back as they are; past this line `**found` is a manifest.
    if (!found || !*found)
        return found;
    // An update that could not be installed is not offered.
    if (auto usable = usable_signature(updater->key, **found); !usable)
        return fail(std::string(kTextCheckFailed) + usable.error());
    return found;
}

Result<json::Value, std::string> check_app_update(const Config& config, std::stop_token stop) {
    auto found = check(config, stop);
    if (!found)
        return fail(found.error());
    // JSON null tells the caller there is no update; missing notes are null inside the object.
    if (!*found)
        return json::Value(nullptr);
    json::Value info = json::Value::object();
    info.set("version", (*found)->version);
    info.set("notes", (*found)->notes ? json::Value(*(*found)->notes) : json::Value(nullptr));
    return info;
}

PackageFile::PackageFile(platform::UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

// The path is emptied explicitly, since a moved-from path has no promised value. Otherwise the old
// object's destructor could delete the file the new one owns.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

// The name may be gone already: the install sweeps leftovers beside the program, and this file's
// name matches. Unpacking is not disturbed, as it reads through the descriptor, and the failed
// unlink is ignored.
PackageFile::~PackageFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

Result<PackageFile, std::string> download_verified(const Config& config, const Manifest& manifest,
                                                   const std::filesystem::path& program,
                                                   const Progress& progress, std::stop_token stop) {
    auto key = minisign::parse_public_key(config.public_key);
    if (!key)
        return fail(std::move(key.error()));
    return download_with(config, *key, manifest, program, progress, stop);
}

Result<std::filesystem::path, std::string> install_app_update(const Config& config,
                                                              bool downloads_active,
                                                              std::filesystem::path target,
                                                              const Progress& progress,
                                                              std::stop_token stop) {
    if (downloads_active)
        return fail(std::string(kTextDownloadsActive));
    auto updater = build_updater(config);
    if (!updater)
        return fail(updater.error());
    // An empty `target` means the running program. It is settled before any network work, and the
    // path that was installed to is what the caller gets back.
    if (target.empty()) {
        auto self = platform::own_program();
        if (!self)
            return fail(std::string(kTextInstallFailed) + core::file_error_text(self.error().code));
        target = std::move(*self);
    }
    // Checks afresh instead of taking a manifest from an earlier `check`. `check_with` is enough
    // here, because `download_with` tests the signature before it fetches.
    auto found = check_with(config, updater->endpoint, stop);
    if (!found)
        return fail(found.error());
    if (!*found)
        return fail(std::string(kTextUpToDate));
    auto package = download_with(config, updater->key, **found, target, progress, stop);
    if (!package)
        return fail(std::string(kTextInstallFailed) + package.error());
    if (auto st = install_package(*package, target); !st)
        return fail(std::string(kTextInstallFailed) + st.error());
    return target;
}

// Does not return: either the new program takes over the process or the process ends. `args` are
// the arguments without the program name, which is added here.
void restart(const std::filesystem::path& program, std::span<const std::string> args) {
    const std::string path = program.string();
    std::vector<char*> argv;
    // Two extra places: the program name in front and the null that `execv` needs at the end.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    // Reached only when `execv` fails. `_Exit` ends the process without running destructors or
    // exit handlers.
    std::_Exit(0);
}

}  // namespace rurov::app::update
