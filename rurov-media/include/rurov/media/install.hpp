#pragma once

// Installing yt-dlp, or FFmpeg together with ffprobe, into the program's tools
// folder from the tools' public releases, every download proven against a
// SHA-256 digest published by the same release.
//
// Everything here blocks the calling thread (never the UI thread) and uses the
// tools state's HTTP client. One installation runs at a time (the tools
// state's install lock, served in the order of asking).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::media {

// The name of yt-dlp's standalone Linux x86-64 binary in its releases and in
// their "SHA2-256SUMS" list (other architectures: `tool_assets`).
inline constexpr std::string_view kYtdlpReleaseAsset = "yt-dlp_linux";
// The archive's temporary name in the tools folder, after ".download-".
inline constexpr std::string_view kFfmpegArchiveName = "ffmpeg.tar.xz";

// One file of a release.
struct GithubAsset {
    std::string name;
    std::string browser_download_url;
    std::optional<std::string> digest;  // as published, e.g. "sha256:<64 hex digits>"

    bool operator==(const GithubAsset&) const = default;
};

// The answer of a latest-release query.
struct GithubRelease {
    std::string tag_name;
    std::vector<GithubAsset> assets;

    bool operator==(const GithubRelease&) const = default;
};

// The failure of a release lookup or an installation.
struct InstallError {
    enum class Kind : std::uint8_t {
        network = 0,      // `detail`
        checksum = 1,     // `expected`, `actual`: 64 lower-case hex digits each
        archive = 2,      // `detail`
        io = 3,           // `detail`
        no_checksum = 4,  // nothing
    };
    Kind kind = Kind::network;
    std::string detail;
    std::string expected;
    std::string actual;

    [[nodiscard]] static InstallError network(std::string d) {
        return {Kind::network, std::move(d), {}, {}};
    }
    [[nodiscard]] static InstallError checksum(std::string expected, std::string actual) {
        return {Kind::checksum, {}, std::move(expected), std::move(actual)};
    }
    [[nodiscard]] static InstallError archive(std::string d) {
        return {Kind::archive, std::move(d), {}, {}};
    }
    [[nodiscard]] static InstallError io(std::string d) { return {Kind::io, std::move(d), {}, {}}; }
    [[nodiscard]] static InstallError no_checksum() { return {Kind::no_checksum, {}, {}, {}}; }

    bool operator==(const InstallError&) const = default;
};

// {"detail": ..., "kind": ...} with sorted keys: a text for network, archive
// and io; {"actual", "expected"} for checksum; no "detail" for noChecksum.
[[nodiscard]] json::Value install_error_to_json(const InstallError& error);

// GETs `url` with User-Agent and Accept "application/vnd.github+json" and
// reads the release record. Every failure is Network.
[[nodiscard]] Result<GithubRelease, InstallError> fetch_latest_release(const http::Client& client,
                                                                       std::string_view url);

// Reads a release record from JSON text (unknown keys skipped, duplicates
// refused; "tag_name", and "name" and "browser_download_url" of each asset,
// required).
[[nodiscard]] json::Result<GithubRelease> read_github_release(std::string_view text);

// The digest of `asset` in a "SHA2-256SUMS" list, as 64 lower-case hex
// digits; none without a usable line.
[[nodiscard]] std::optional<std::string> parse_sha256sums(
    std::string_view text, std::string_view asset = kYtdlpReleaseAsset);

enum class InstallPhase : std::uint8_t { downloading = 0, verifying = 1, extracting = 2, done = 3 };

// One step of an installation, as its progress callback reports it.
struct ToolProgress {
    ToolKind tool = ToolKind::yt_dlp;  // the kind that was asked for
    InstallPhase phase = InstallPhase::downloading;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    bool operator==(const ToolProgress&) const = default;
};

// Progress of the installation steps: (phase, downloaded, total or none).
using InstallProgressFn = std::function<void(InstallPhase phase, std::uint64_t downloaded,
                                             std::optional<std::uint64_t> total)>;

// Streams `url` into `temp` (created anew), hashing each piece as it arrives,
// reporting progress at the start, every 256 KiB and at the end, then checks
// the declared length and the SHA-256 digest against `expected` (64 lower-case
// hex digits). The temporary file is left in place in every outcome.
[[nodiscard]] Status<InstallError> download_verified(const http::Client& client,
                                                     std::string_view url,
                                                     const std::filesystem::path& temp,
                                                     std::string_view expected,
                                                     const InstallProgressFn& progress);

// Copies the first regular entries whose names end in "/bin/ffmpeg" and
// "/bin/ffprobe" out of the archive into the two temporary files (mode 0755).
[[nodiscard]] Status<InstallError> extract_ffmpeg_archive(
    const std::filesystem::path& archive, const std::filesystem::path& ffmpeg_temp,
    const std::filesystem::path& ffprobe_temp);

// Renames `from` onto `to`, replacing it.
[[nodiscard]] Status<InstallError> replace_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// Deletes each path in order; every failure is ignored.
void remove_temp_files(std::span<const std::filesystem::path> paths);

// `dir` / (".download-" + `name`).
[[nodiscard]] std::filesystem::path temp_download_path(const std::filesystem::path& dir,
                                                       std::string_view name);

// The text after a leading "sha256:" (case-sensitive); none otherwise.
[[nodiscard]] std::optional<std::string> strip_sha256_prefix(
    const std::optional<std::string>& digest);
// An ASCII lower-case copy.
[[nodiscard]] std::optional<std::string> normalize_hex_digest(
    const std::optional<std::string>& digest);

// Installs the latest release of `kind` (FFmpeg and ffprobe always together)
// into the tools folder, then probes `kind` and returns its status. Waits for
// the install lock first and holds it until the probe is done. `emit` receives
// every progress event, on the calling thread.
[[nodiscard]] Result<ToolStatus, InstallError> run_install(
    ToolsState& state, ToolKind kind, const std::function<void(const ToolProgress&)>& emit);

}  // namespace rurov::media
