#pragma once

// Self-update: the manifest at the compiled-in endpoint names a newer
// version, its package and the package's minisign signature; the package is
// verified against the compiled-in public key, every program file it carries
// replaces its installed copy, and the program restarts itself by exec.
//
// Only https is fetched. The manifest itself is unsigned, so the signed
// trusted comment of the package must carry "version:<v>" equal to the
// manifest's version: an attacker cannot pass an older signed package off as
// a newer one.
//
// Manifest: {"version", "notes", "pub_date", "url", "signature"}, or the last
// two per platform under "platforms" ("linux-x86_64", "linux-aarch64").
// "signature" is the base64 text of the whole .minisig file.
//
// Package: a tar archive (plain, or compressed as libarchive reads it) that
// holds exactly the program files of an install (`program_files`), each a
// regular file at the top level under its own name. All of them are replaced
// together or none is, so the desktop program, the browser's host and the
// tool guard always come from one version: a journal in the install folder
// records the update from the moment every new file is complete until the
// last rename, and an update cut off in between (a crash, a power cut) is
// finished at the next start (`repair_install_at_start`).
//
// The check (endpoint, versions, manifest, the package's download) and the
// road from it to the restart are in update_check.cpp; the install (staging,
// journal, repair) in update_install.cpp. Everything here blocks on the network or the disk;
// call it from a worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::app::update {

inline constexpr std::string_view kTextNotConfigured = "Обновления в этой сборке не настроены";
inline constexpr std::string_view kTextCheckFailed = "Не удалось проверить обновления: ";
inline constexpr std::string_view kTextUpToDate = "Установлена последняя версия";
inline constexpr std::string_view kTextInstallFailed = "Не удалось установить обновление: ";
inline constexpr std::string_view kTextDownloadsActive =
    "Сначала дождитесь окончания загрузок или поставьте их на паузу";
// The causes, after kTextCheckFailed or kTextInstallFailed, of a check or a
// package download that took longer than its limit, and of one that the
// program's quit ended.
inline constexpr std::string_view kTextServerSilent = "сервер обновлений не ответил вовремя";
inline constexpr std::string_view kTextPackageSlow =
    "пакет обновления не скачался за отведённое время";
inline constexpr std::string_view kTextQuitting = "программа закрывается";
// The start of the refusal of an update journal that is damaged or names a
// file other than the program files; the journal's path, what is wrong and
// `kTextRemoveJournal` follow.
inline constexpr std::string_view kTextJournalRefused = "Обновление не доделано: его журнал ";
inline constexpr std::string_view kTextRemoveJournal =
    "Удалите этот файл журнала и установите обновление заново.";

// The endpoint text trimmed and parsed; nothing unless it is an http or https
// URL with a host.
[[nodiscard]] std::optional<url::Url> update_endpoint(std::string_view text);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;  // pre-release part after "-", empty for a release
};
// "1.2.3", "v1.2.3", "1.2.3-beta.1" (a "+build" part is ignored). The
// pre-release part is dot-separated identifiers of ASCII letters, digits and
// "-", none empty, numeric ones without leading zeros.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence: a pre-release sorts before its
// release; pre-release identifiers compare one by one, numeric ones as
// numbers and below alphanumeric ones, which compare as ASCII text; when all
// shared identifiers are equal, the longer list is the newer.
[[nodiscard]] int compare(const Version& a, const Version& b);

struct Manifest {
    std::string version;
    std::optional<std::string> notes;  // null when absent or blank
    std::string url;
    std::string signature;  // the .minisig text (decoded)
};
[[nodiscard]] Result<Manifest, std::string> parse_manifest(std::string_view text,
                                                           std::string_view platform);

// The platform key of this build ("linux-x86_64", ...).
[[nodiscard]] std::string_view current_platform();

struct Config {
    std::string endpoint;         // compiled-in endpoint text
    std::string public_key;       // compiled-in minisign key text
    std::string current_version;  // "0.1.12"
    std::string user_agent;       // "RUROV/0.1.12"
    std::string platform = std::string(current_platform());
    std::string ca_file;  // test seam: trusted CA bundle
    // The longest a check may take, the manifest's transfer included, and
    // the longest the package's download may take; a test sets them short.
    std::chrono::milliseconds check_limit{std::chrono::minutes(1)};
    std::chrono::milliseconds package_limit{std::chrono::minutes(30)};
    // The largest package taken: a stated length over it is refused at the
    // response's head, a body that grows past it is cut there. A test sets
    // it small.
    std::uint64_t package_max_bytes = 512ull * 1024 * 1024;
    // Test seam: the program file an install replaces; empty: the running
    // program's own.
    std::filesystem::path program;
};

// Whether the updater fetches from `endpoint` (https only).
[[nodiscard]] bool endpoint_allowed(const url::Url& endpoint);

// Whether the build has updates (`updates_enabled`): its endpoint text is a
// usable endpoint (`update_endpoint`) that the updater fetches from (https
// only).
[[nodiscard]] bool enabled(const Config& config);

using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Asks the endpoint; nothing when the manifest's version is not newer than
// the running one. A newer one whose signature could never be accepted (not
// prehashed, made by another key, its signed comment not the one its global
// signature covers, or naming another version than the manifest) is refused
// here, as the manifest is read. Errors are the whole page texts.
[[nodiscard]] Result<std::optional<Manifest>, std::string> check(const Config& config,
                                                                 std::stop_token stop = {});

// `check_app_update`: null or {"version", "notes"}.
[[nodiscard]] Result<json::Value, std::string> check_app_update(const Config& config,
                                                                std::stop_token stop = {});

// A downloaded package: a file of its own, open for reading, that is removed
// when this goes (its name starts with "." and the program file's name and
// ".update-", so that the start's repair also removes one that a crash left).
class PackageFile {
  public:
    PackageFile(platform::UniqueFd fd, std::filesystem::path path);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile();

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    platform::UniqueFd fd_;
    std::filesystem::path path_;
};

// Downloads the package of `manifest` into a new file beside the program
// file `program` as it arrives (progress once per received piece), and
// verifies its signature from that file, a piece at a time: a fetch holds
// no more than a piece of the package in memory, whatever its size. A
// package over `package_max_bytes` is refused (at the head when its length
// is stated); a failure or a stop removes the file. A signature that could
// never be accepted (as `check` judges it) is refused before the package is
// asked for. The error is the cause only.
[[nodiscard]] Result<PackageFile, std::string> download_verified(
    const Config& config, const Manifest& manifest, const std::filesystem::path& program,
    const Progress& progress, std::stop_token stop = {});

// The files of an install, all in one folder: the desktop program first.
inline constexpr std::string_view kProgramFiles[] = {"rurov-desktop", "rurov-host",
                                                     "rurov-tool-guard"};

// Where an installation has got to, for a test that cuts it off there.
enum class InstallStep {
    committed,     // every new file is complete and the journal written
    replaced,      // one more program file has been renamed into place
    rolling_back,  // a rename failed; the old files are being put back
};
using InstallHook = std::function<void(InstallStep)>;

// Installs the package `data` over the install of the program file `program`:
// its "rurov-desktop" entry replaces `program`, the other entries the files of
// the same name beside it. Every new file is first written in full beside its
// target (mode 0755, synced) and every old file gets a second name, then the
// journal is written and each new file is renamed over its target; when one
// rename fails, the files already replaced get their old contents back. An
// old file loses its second name only once the update is finished or undone;
// when undoing fails, the journal and the old files stay for the next start.
// Leaves no temporary file behind otherwise. An earlier update that was cut
// off is settled first. One installation at a time per folder.
[[nodiscard]] Status<std::string> install_package(std::string_view data,
                                                  const std::filesystem::path& program,
                                                  const InstallHook& hook = {});
// As above, the package read from its file.
[[nodiscard]] Status<std::string> install_package(const PackageFile& package,
                                                  const std::filesystem::path& program,
                                                  const InstallHook& hook = {});

// Settles what a cut-off update left beside the program file `program`: with
// a journal, the renames are finished (or undone, when one fails or the
// journal says so), so that all program files are of one version again;
// then the temporary and second names go. True when the program files
// changed; false when there was nothing to do or an installation is under
// way in another process. An error leaves everything for a later try.
// A journal that is damaged, or names any file but the program files
// (`kProgramFiles` and `program`'s own name), is refused whole with a text
// that starts with `kTextJournalRefused`: nothing is renamed or removed, the
// journal stays, and every install refuses with the same text until the
// user has removed it.
[[nodiscard]] Result<bool, std::string> repair_install(const std::filesystem::path& program);

// The start-up's call: `repair_install` for the running program; when that
// replaced the running program's own file, the new program takes over by
// `restart` with `args` (this start's arguments after the program name).
// A failure is written to the error output and start-up goes on; the
// refusal of a journal is also returned, for the running program to tell
// the user once.
[[nodiscard]] std::optional<std::string> repair_install_at_start(std::span<const std::string> args);

// `install_app_update` up to the restart: refuses while downloads run, checks
// again, downloads, verifies and installs over the install of `target` (the
// running program's file when empty). Returns the program file installed
// over, which the caller restarts into.
[[nodiscard]] Result<std::filesystem::path, std::string> install_app_update(
    const Config& config, bool downloads_active, std::filesystem::path target,
    const Progress& progress, std::stop_token stop = {});

// Replaces this process by a new run of `program` with `args` after the
// program name. Never returns: when the exec fails the process ends with
// code 0, as after a normal restart, because the update itself is in place.
[[noreturn]] void restart(const std::filesystem::path& program,
                          std::span<const std::string> args = {});

}  // namespace rurov::app::update
