/*
 * Finds, verifies and installs a newer release of the program. A check fetches a JSON manifest
 * over https and compares its version with the running one; an install repeats that check,
 * downloads the package into memory and verifies its signature and signed version before a byte of
 * it is unpacked. The program files are then written in full beside their targets and renamed into
 * place one by one, with the old files kept under a second name until all are replaced. Failures
 * travel upwards as texts, and the outer steps put their own prefix before them. Nothing here
 * starts the new program by itself: `restart` is a separate call.
 */
#include "updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ranges>
#include <vector>

#include "minisign.hpp"
#include "rurov/base/http.hpp"
#include "rurov/base/http_status.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::shell::update {

namespace {

// Limits in bytes, 1 MiB and 512 MiB. The second bounds the downloaded package and also, in
// `stage_entry`, the unpacked size of a single program file.
constexpr std::uint64_t kMaxManifest = 1024 * 1024;
constexpr std::uint64_t kMaxPackage = 512ull * 1024 * 1024;

// Refuses leading zeros, so `0` passes and `01` does not. `out` is left untouched on failure.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.size() > 1 && s[0] == '0')
        return false;
    const auto value = text::parse_decimal<std::uint64_t>(s);
    if (value)
        out = *value;
    return value.has_value();
}

// The text member `key` of `v`, or null when it is missing or not text. The pointer leads into
// `v`, so it must not outlive the document.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->as_string() : nullptr;
}

http::Client make_client(const Config& config) {
    http::ClientConfig cc;
    // No limit on the whole transfer: a package may be hundreds of megabytes, and the time it
    // takes depends on the connection.
    cc.total_timeout = std::nullopt;
    cc.ca_file = config.ca_file;
    // Redirects may only stay on https.
    cc.redirect_policy = [](std::span<const std::string> chain,
                            const std::string& target) -> http::HookErrorPtr {
        struct Refusal : http::HookError {
            std::string text() const override { return "redirect to a non-https address refused"; }
        };
        // Checks the redirect's target by its literal prefix and also ends a chain that has grown
        // past ten addresses. `fetch` tests only the first address itself, so without this hook a
        // redirect could leave https.
        if (chain.size() > 10 || !target.starts_with("https://"))
            return std::make_shared<Refusal>();
        return nullptr;
    };
    auto client = http::Client::create(std::move(cc));
    return std::move(*client);
}

// GET over https into memory, at most `limit` bytes.
Result<std::string, std::string> fetch(const Config& config, const std::string& address,
                                       std::uint64_t limit, const Progress& progress,
                                       std::stop_token stop) {
    auto parsed = url::Url::parse(address);
    if (!parsed || parsed->scheme() != "https")
        return fail("The updater only fetches https addresses, not `" + address + "`");
    const http::Client client = make_client(config);
    std::string body;
    std::optional<std::uint64_t> total;
    std::uint16_t status = 0;
    http::Request req;
    req.url = parsed->href();
    req.user_agent = config.user_agent;
    // Refusing the head of a response outside 200 to 299 keeps an error page out of `body`; the
    // status is kept for the message below.
    req.on_head = [&](const http::Response& r) {
        status = r.status;
        total = r.content_length();
        return r.status >= 200 && r.status <= 299;
    };
    bool too_big = false;
    req.on_body = [&](std::string_view piece) {
        // Tested before the append, so `body` never grows past `limit`, even when the server
        // announced no length or a wrong one.
        if (body.size() + piece.size() > limit) {
            too_big = true;
            return false;
        }
        body.append(piece);
        if (progress)
            progress(body.size(), total);
        return true;
    };
    auto res = client.perform(std::move(req), stop);
    // The order of these three tests decides the message. A refused head or an oversized body is
    // the reason the transfer stopped, so both are reported before the client's own error in
    // `res`. A status of 0 means that no head was seen.
    if (status != 0 && (status < 200 || status > 299))
        return fail("`Download request failed with status: " + std::to_string(status) + " " +
                    std::string(http::reason_phrase(status)) + "`");
    if (too_big)
        return fail(std::string("the response is larger than allowed"));
    if (!res)
        return fail(res.error().chain_text());
    return body;
}

}  // namespace

// Accepts plain http as well as https, so that `build_updater` can tell an address with the wrong
// protocol from one that is missing or unusable. An address without a host counts as unusable.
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

// Reads three numbers with an optional leading `v`, pre-release and build part. `v1.4.0-rc.1+7`
// becomes 1, 4, 0 with `pre` set to `rc.1`; the build part is dropped and plays no role in
// comparisons.
std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
        text.remove_prefix(1);
    // The build part goes first because it may itself contain a dash: `1.2.3+a-b` has no
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        // A dash with nothing after it, as in `1.2.3-`, is invalid; an empty `pre` stands for a
        // full release.
        if (v.pre.empty())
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

// Negative, zero or positive as `a` is older than, equal to or newer than `b`. The numbers decide
// first, from major to patch.
int compare(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    if (a.pre == b.pre)
        return 0;
    // With equal numbers a full release is newer than its pre-releases, so 2.0.0 replaces
    // 2.0.0-rc.1 and not the other way round.
    if (a.pre.empty())
        return 1;
    if (b.pre.empty())
        return -1;
    return a.pre < b.pre ? -1 : 1;
}

std::string_view current_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// Takes two shapes of manifest: one with a `platforms` object holding an entry for each platform,
// and a flat one whose `url` and `signature` stand at the top level. The version and notes are
// read from the top level in both.
Result<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform) {
    auto doc = json::parse(text);
    if (!doc)
        return fail("the manifest is not JSON: " + doc.error().message);
    if (!doc->is_object())
        return fail(std::string("the manifest is not a JSON object"));
    Manifest m;
    const std::string* version = string_member(*doc, "version");
    // `check_with` dereferences the parsed version without another test and relies on this
    // refusal.
    if (version == nullptr || !parse_version(*version))
        return fail(std::string("the manifest has no valid `version`"));
    m.version = *version;
    // Notes that are missing, not text or only white space leave `m.notes` empty.
    if (const std::string* notes = string_member(*doc, "notes");
        notes != nullptr && !text::trim_white_space(*notes).empty())
        m.notes = *notes;
    const json::Value* source = doc.operator->();
    // Once `platforms` is present, only the platform's own entry counts; there is no fallback to a
    // top-level `url`, which could belong to another platform.
    if (const json::Value* platforms = doc->find("platforms"); platforms != nullptr) {
        source = platforms->find(platform);
        if (source == nullptr)
            return fail("the manifest offers nothing for the platform `" + std::string(platform) +
                        "`");
    }
    const std::string* address = string_member(*source, "url");
    const std::string* signature = string_member(*source, "signature");
    if (address == nullptr || signature == nullptr)
        return fail(std::string("the manifest has no package `url` and `signature`"));
    m.url = *address;
    // The manifest carries the signature wrapped in base64. It is unwrapped here, so `m.signature`
    // is what `minisign::verify` takes.
    auto sig = minisign::base64_decode(*signature);
    if (!sig)
        return fail(std::string("the manifest's `signature` is not base64"));
    m.signature = std::move(*sig);
    return m;
}

// Looks at the endpoint alone; the public key is parsed when a check or an install is made.
bool enabled(const Config& config) {
    const auto endpoint = update_endpoint(config.endpoint);
    return endpoint && endpoint_allowed(*endpoint);
}

namespace {

// The updater as the commands make it: refuses a build without an endpoint,
// and refuses plain http (no insecure transport is allowed).
Result<url::Url, std::string> build_updater(const Config& config) {
    auto endpoint = update_endpoint(config.endpoint);
    if (!endpoint)
        return fail(std::string(kTextNotConfigured));
    if (!endpoint_allowed(*endpoint))
        return fail(std::string("The configured updater endpoint must use the `https` protocol."));
    // The parsed key is thrown away: this only reports an unusable key before any request is made.
    // `download_verified` parses it again for use.
    if (auto key = minisign::parse_public_key(config.public_key); !key)
        return fail(key.error());
    return *endpoint;
}

// An empty optional means that there is nothing newer, which is a success and not an error.
// Failures from here carry the `kTextCheckFailed` prefix, while those of `build_updater` reach the
// caller without it.
Result<std::optional<Manifest>, std::string> check_with(const Config& config,
                                                        const url::Url& endpoint,
                                                        std::stop_token stop) {
    auto body = fetch(config, endpoint.href(), kMaxManifest, {}, stop);
    if (!body)
        return fail(std::string(kTextCheckFailed) + body.error());
    auto manifest = parse_manifest(*body, config.platform);
    if (!manifest)
        return fail(std::string(kTextCheckFailed) + manifest.error());
    const auto offered = parse_version(manifest->version);
    const auto running = parse_version(config.current_version);
    if (!running)
        return fail(std::string(kTextCheckFailed) + "the running version is invalid");
    // An equal or older version is no update, so a manifest that falls back to an earlier release
    // never causes a downgrade.
    if (compare(*offered, *running) <= 0)
        return std::optional<Manifest>{};
    return std::optional<Manifest>{std::move(*manifest)};
}

}  // namespace

Result<std::optional<Manifest>, std::string> check(const Config& config, std::stop_token stop) {
    auto endpoint = build_updater(config);
    if (!endpoint)
        return fail(endpoint.error());
    return check_with(config, *endpoint, stop);
}

// The result of `check` in JSON: null when there is no update, otherwise an object with `version`
// and `notes`, where `notes` is null if the manifest had none.
Result<json::Value, std::string> check_app_update(const Config& config, std::stop_token stop) {
    auto found = check(config, stop);
    if (!found)
        return fail(found.error());
    if (!*found)
        return json::Value(nullptr);
    json::Value info = json::Value::object();
    info.set("version", (*found)->version);
    info.set("notes", (*found)->notes ? json::Value(*(*found)->notes) : json::Value(nullptr));
    return info;
}

// Hands out the package only after its signature and its signed version have both been checked.
// `install_package` makes no such check, so its data should come from here.
Result<std::string, std::string> download_verified(const Config& config, const Manifest& manifest,
                                                   const Progress& progress, std::stop_token stop) {
    auto key = minisign::parse_public_key(config.public_key);
    if (!key)
        return fail(key.error());
    auto data = fetch(config, manifest.url, kMaxPackage, progress, stop);
    if (!data)
        return fail(data.error());
    // Covers the complete package in memory, so the bytes that are verified are the very bytes
    // unpacked later.
    auto trusted = minisign::verify(*key, manifest.signature, *data);
    if (!trusted)
        return fail(trusted.error());
    // The signed comment names the package's version; it must be the one the
    // manifest announced.
    std::string_view rest = *trusted;
    // A valid signature alone would also fit an older package signed with the same key, offered
    // under a newer version number. The comment is split at spaces and tabs, and one field must
    // match exactly: for manifest version `1.4.0` that is `version:1.4.0`, while
    // `version:1.4.0-rc.1` or `version:v1.4.0` do not count. Two separators in a row give an empty
    // field, which matches nothing.
    bool version_matches = false;
    while (!rest.empty()) {
        const auto end = rest.find_first_of(" \t");
        const std::string_view field = rest.substr(0, end);
        if (field.starts_with("version:") && field.substr(8) == manifest.version)
            version_matches = true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    if (!version_matches)
        return fail("the signed package is not version " + manifest.version);
    return std::move(*data);
}

namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for an error, and a null pointer must not reach `std::string`.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

std::string os_text(int code) {
    return std::strerror(code);
}

// Flushes the folder's entries, so that finished renames survive a power loss. Best effort: the
// files are already in place, and a failure here is not reported.
void sync_folder(const fs::path& dir) {
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// One program file of the package on its way in: written in full to `temp`
// beside `target`; `previous` is a second name of the old file while the
// replacement can still be undone.
struct Staged {
    std::string_view name;  // one of `program_files`
    fs::path target;
    // Empty when there is no temporary file to remove: before it is created and after it was
    // renamed to `target`.
    fs::path temp;
    // Also empty when there was no old file, which tells `roll_back` to remove the new one instead
    // of restoring.
    fs::path previous;
    bool replaced = false;
};

// The files of one installation; whatever is left of the temporary and
// previous files goes when it does.
struct Staging {
    std::vector<Staged> files;

    // Not copyable, because the destructor deletes files by path and a copy would delete those
    // still in use by the other.
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        for (const auto& f : files) {
            if (!f.temp.empty())
                ::unlink(f.temp.c_str());
            if (!f.previous.empty())
                ::unlink(f.previous.c_str());
        }
    }
};

// The program file an archive entry stands for, or nothing for the folder
// entry of the archive's top level.
Result<std::optional<std::string_view>, std::string> entry_program(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    // Archivers often store names with a leading `./`, so `./name` and `name` are treated alike.
    while (name.starts_with("./"))
        name.remove_prefix(2);
    if (archive_entry_filetype(entry) == AE_IFDIR && (name.empty() || name == "."))
        return std::optional<std::string_view>{};
    // Only an exact match with a known name passes. Paths with folders or `..` are thereby
    // refused, and the archive cannot choose where a file is written.
    for (std::string_view program : kProgramFiles) {
        if (name != program)
            continue;
        if (archive_entry_filetype(entry) != AE_IFREG)
            return fail("the package's `" + std::string(program) + "` is not a regular file");
        // The view is of the table's own text, not of the entry's, which libarchive reuses for the
        // next header.
        return std::optional<std::string_view>{program};
    }
    return fail("the package holds `" + std::string(name) + "`, which is no program file");
}

// Copies the current entry's data into a new file beside `target`.
Status<std::string> stage_entry(archive* reader, Staged& staged) {
    const fs::path dir = staged.target.parent_path();
    // The file lies in the target's folder because a rename is atomic only within one file system.
    // It stays private with mode 0600 until its contents are complete.
    auto created =
        platform::create_temp_file(dir, "." + staged.target.filename().string() + ".update-", 0600);
    if (!created)
        return fail("cannot write to " + dir.string() + ": " + os_text(created.error().code));
    // Recorded at once, so that the destructor of `Staging` removes the file if a later step
    // fails.
    staged.temp = std::move(created->path);
    platform::UniqueFd fd = std::move(created->fd);
    std::uint64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        // Warnings are let through; libarchive's codes for real failures lie below `ARCHIVE_WARN`.
        if (r < ARCHIVE_WARN)
            return fail("the package is damaged: " + archive_text(reader));
        // Sparse entries are not written by the packager; holes are refused
        // rather than filled.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written)
            return fail(std::string("the package is damaged: a program file has holes"));
        written += size;
        // Counts unpacked bytes: a small compressed package can expand far beyond the limit on the
        // download.
        if (written > kMaxPackage)
            return fail(std::string("a program file in the package is larger than allowed"));
        if (auto w = platform::write_all(fd.get(), {static_cast<const char*>(block), size}); !w)
            return fail("cannot write the new program: " + os_text(w.error().code));
    }
    // The data is flushed before `replace_all` renames the file, or a crash could leave the
    // program's name on an incomplete file. `release` gives up ownership so that the descriptor is
    // closed once, with the result of `close` checked.
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        return fail("cannot finish the new program: " + os_text(errno));
    return {};
}

// Unpacks every program file of `data` beside its target.
Status<std::string> stage_package(std::string_view data, const fs::path& program,
                                  Staging& staging) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return fail(std::string("cannot read the package: out of memory"));
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
        return fail("the package is not an archive: " + archive_text(reader.get()));
    // `first` only selects the message: an error at the first header means that the data is no
    // archive at all, a later one that it is damaged.
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail((first ? "the package is not an archive: " : "the package is damaged: ") +
                        archive_text(reader.get()));
        auto name = entry_program(entry);
        if (!name)
            return fail(name.error());
        if (!*name)
            continue;
        if (std::ranges::find(staging.files, **name, &Staged::name) != staging.files.end())
            return fail("the package holds `" + std::string(**name) + "` twice");
        // The first program file goes to the path the caller gave, whatever its file name is; the
        // others go into the same folder under their own names.
        const fs::path target =
            **name == kProgramFiles[0] ? program : program.parent_path() / std::string(**name);
        // Added to the list before unpacking, so that a half-written file is already known to the
        // cleanup.
        staging.files.push_back(Staged{**name, target, {}, {}, false});
        if (auto st = stage_entry(reader.get(), staging.files.back()); !st)
            return st;
    }
    // An incomplete package is refused here, before any target is touched, since it would leave
    // old and new program files side by side.
    for (std::string_view name : kProgramFiles) {
        if (std::ranges::find(staging.files, name, &Staged::name) == staging.files.end())
            return fail("the package has no `" + std::string(name) + "`");
    }
    return {};
}

// Puts the files already replaced back as they were.
void roll_back(Staging& staging) {
    for (auto& f : staging.files | std::views::reverse) {
        if (!f.replaced)
            continue;
        // Without an old file the new one is removed. Otherwise the rename puts the old file back
        // in one step, and its second name is gone with it, so there is nothing left to clean up.
        if (f.previous.empty())
            ::unlink(f.target.c_str());
        else if (::rename(f.previous.c_str(), f.target.c_str()) == 0)
            f.previous.clear();
        f.replaced = false;
    }
}

// Renames every staged file over its target, keeping a second name of each
// old file until all are in place.
Status<std::string> replace_all(Staging& staging) {
    for (auto& f : staging.files) {
        // A leftover of an interrupted installation is removed first, since `link` fails when the
        // name already exists. For a target `app` the second name is `.app.previous`.
        fs::path previous =
            f.target.parent_path() / ("." + f.target.filename().string() + ".previous");
        ::unlink(previous.c_str());
        // A hard link leaves the old file under its own name too, so the target exists at every
        // moment until the rename swaps it. ENOENT means there is no old file to keep, which is
        // allowed.
        if (::link(f.target.c_str(), previous.c_str()) == 0) {
            f.previous = std::move(previous);
        } else if (errno != ENOENT) {
            // Saved before `roll_back`, whose own system calls may change `errno`.
            const int e = errno;
            roll_back(staging);
            return fail("cannot keep the old " + f.target.string() + ": " + os_text(e));
        }
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
            const int e = errno;
            roll_back(staging);
            return fail("cannot replace " + f.target.string() + ": " + os_text(e));
        }
        f.temp.clear();
        f.replaced = true;
    }
    return {};
}

}  // namespace

Status<std::string> install_package(std::string_view data, const std::filesystem::path& program) {
    Staging staging;
    if (auto st = stage_package(data, program, staging); !st)
        return st;
    // Reached only with the full set of files staged. The folder is synced after a failure as
    // well, so that the renames of a rollback are flushed too. The second names of the old files
    // are removed last, when `staging` is destroyed on return.
    auto replaced = replace_all(staging);
    sync_folder(program.parent_path());
    return replaced;
}

// Replaces the running process with the program at `program`, passing no arguments beyond its
// path. `execv` returns only on failure, and then the process ends at once, without exit handlers
// or static destructors.
void restart(const std::filesystem::path& program) {
    const std::string path = program.string();
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), args);
    std::_Exit(0);
}

// Makes its own check instead of taking an earlier result, so it installs what the manifest offers
// now. Active downloads are refused before any request is made. Having nothing newer is an error
// here, unlike in `check`. On success the new files are in place, but the old program keeps
// running until `restart` is called.
Status<std::string> install_app_update(const Config& config, bool downloads_active,
                                       const std::filesystem::path& target,
                                       const Progress& progress, std::stop_token stop) {
    if (downloads_active)
        return fail(std::string(kTextDownloadsActive));
    auto endpoint = build_updater(config);
    if (!endpoint)
        return fail(endpoint.error());
    auto found = check_with(config, *endpoint, stop);
    if (!found)
        return fail(found.error());
    if (!*found)
        return fail(std::string(kTextUpToDate));
    auto data = download_verified(config, **found, progress, stop);
    if (!data)
        return fail(std::string(kTextInstallFailed) + data.error());
    if (auto st = install_package(*data, target); !st)
        return fail(std::string(kTextInstallFailed) + st.error());
    return {};
}

}  // namespace rurov::shell::update
