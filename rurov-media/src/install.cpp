/*
 * Installs yt-dlp or FFmpeg into the tools directory. An installation first obtains the expected
 * SHA-256, from a checksum list or a release record, then streams the download into a temporary
 * file while hashing it. Only after the digest matches is a file renamed to its final name; for
 * FFmpeg two programs are unpacked from the archive in between. Every step returns an InstallError
 * on failure, and the installers delete their temporary files whether or not the steps after the
 * download began succeed. The temporary names are fixed, so the whole sequence runs under the
 * install lock of the shared state.
 */
#include "rurov/media/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/transport_errors.hpp"
#include "rurov/media/version_probe.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "text.hpp"
#include "write_all.hpp"

namespace rurov::media {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Fewest new bytes between two progress reports during a transfer, so that small pieces do not
// each call the listener.
constexpr std::uint64_t kProgressStep = 262'144;  // 256 KiB
constexpr std::size_t kCopyBlock = 8192;
// Bounds of the texts read whole into memory: a release record (with every
// asset and the release notes) and a checksum list are far smaller.
constexpr std::size_t kReleaseJsonLimit = 8 * 1024 * 1024;
constexpr std::size_t kChecksumListLimit = 1024 * 1024;

// Takes an errno value, which has to be read before another call can overwrite it.
InstallError io_error(int code) {
    return InstallError::io(core::file_error_text(code));
}
// Only these two categories carry errno numbers here; a code of another category has its own
// numbering, so its message is used instead.
InstallError io_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error(ec.value());
    return InstallError::io(ec.message());
}

// "сервер ответил ошибкой HTTP 404 (https://…)".
InstallError status_error(std::uint16_t status, const std::string& url) {
    return InstallError::network(core::http_status_text(status) + " (" + url + ")");
}

// Both bounds are included: 400 and 599 are errors, 399 and 600 are not.
bool is_error_status(std::uint16_t status) {
    return status >= 400 && status <= 599;
}

// GETs `url` into memory; a status from 400 to 599 fails, and so does a body
// longer than `limit` bytes (declared or received), which is not read further.
Result<std::string, InstallError> get_text(const http::Client& client, std::string_view url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::size_t limit) {
    std::string body;
    std::optional<http::Response> refused;
    bool too_large = false;
    http::Request request;
    request.url = std::string(url);
    request.user_agent = std::string(http::kUserAgent);
    request.headers = std::move(headers);
    // The callbacks note their reason in captured variables before they return false. The code
    // after perform can then report the status or the size limit instead of a general transport
    // error.
    request.on_head = [&](const http::Response& head) {
        if (is_error_status(head.status)) {
            refused = head;
            return false;
        }
        // A declared length over the limit is refused before any of the body is stored; a body
        // without a declared length is caught piece by piece in on_body.
        if (auto declared = head.content_length(); declared && *declared > limit) {
            too_large = true;
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        // The body never grows beyond the limit, so this subtraction cannot wrap, while adding the
        // two sizes could. With a limit of 100 and 90 bytes held, a piece of 10 is accepted and
        // one of 11 is refused.
        if (piece.size() > limit - body.size()) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto response = client.perform(std::move(request));
    // The reasons noted by the callbacks are tested before the response, because they are the
    // cause and a failed response would only be their consequence.
    if (refused)
        return fail(
            status_error(refused->status, refused->url.empty() ? std::string(url) : refused->url));
    if (too_large) {
        return fail(InstallError::network("ответ сервера больше " + std::to_string(limit) +
                                          " байт (" + std::string(url) + ")"));
    }
    if (!response)
        return fail(InstallError::network(core::transport_error_text(response.error())));
    // Covers an error status that on_head did not record.
    if (is_error_status(response->status))
        return fail(status_error(response->status, response->url));
    return body;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Writes the high half of each byte first, so 0x3F becomes "3f". The digits are lower case, and
// download_verified compares text exactly, so expected digests must be lower case too.
std::string to_hex(const unsigned char* bytes, unsigned size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits. Callers lower the case after this check.
bool is_hex64(std::string_view digest) {
    if (digest.size() != 64)
        return false;
    return std::ranges::all_of(digest, [](char c) { return text::is_ascii_hex_digit(c); });
}

// O_TRUNC empties a leftover from an interrupted run, and O_CLOEXEC keeps the descriptor out of
// programs started meanwhile. For a file that already exists open ignores the mode, so fchmod is
// also what sets the permissions in that case.
Result<UniqueFd, InstallError> create_file(const fs::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        return fail(io_error(errno));
    // The umask must not take the execute bits of the tools.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(io_error(errno));
    return fd;
}

// Data is synced before the caller goes on to rename the file, so that the final name does not
// come to stand for contents that never reached the disk. A failed close counts as a failure
// because some file systems report write errors only there.
Status<InstallError> flush_and_close(UniqueFd& fd) {
    if (auto synced = platform::sync_data(fd.get()); !synced)
        return fail(io_error(synced.error().code));
    // Ownership is released first, so the destructor cannot close the same number again. After
    // EINTR Linux has already freed the descriptor, and a second close could hit one that another
    // thread has just opened.
    if (::close(fd.release()) != 0 && errno != EINTR)
        return fail(io_error(errno));
    return {};
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

// What is wrong with the archive, in our words (libarchive words its own in
// English): a failed read of the disk, else a file that is no archive (at its
// first entry) or a damaged one.
std::string archive_text(archive* a, bool first_entry) {
    const int code = archive_errno(a);
    // These two codes concern the machine, not the contents of the file, so they keep the system's
    // wording.
    if (code == EIO || code == ENOMEM)
        return core::file_error_text(code);
    return first_entry ? "скачанный файл не является архивом" : "архив повреждён";
}

}  // namespace

Status<InstallError> detail::write_all(int fd, std::string_view data, WriteCall call) {
    if (auto written = platform::write_all(fd, data, call); !written)
        return fail(io_error(written.error().code));
    return {};
}

// The shape of "detail" depends on the kind: a string for network, archive and io, an object with
// both digests for checksum, and no key at all for noChecksum. A reader has to look at "kind"
// first.
json::Value install_error_to_json(const InstallError& error) {
    json::Value out = json::Value::object();
    switch (error.kind) {
        case InstallError::Kind::network:
            out.set("detail", error.detail);
            out.set("kind", "network");
            break;
        case InstallError::Kind::checksum: {
            json::Value detail = json::Value::object();
            detail.set("actual", error.actual);
            detail.set("expected", error.expected);
            out.set("detail", std::move(detail));
            out.set("kind", "checksum");
            break;
        }
        case InstallError::Kind::archive:
            out.set("detail", error.detail);
            out.set("kind", "archive");
            break;
        case InstallError::Kind::io:
            out.set("detail", error.detail);
            out.set("kind", "io");
            break;
        case InstallError::Kind::no_checksum:
            out.set("kind", "noChecksum");
            break;
    }
    return out;
}

// Each field entry ties a JSON key to the member it fills. The asset list needs a handwritten
// entry because its elements are structs themselves, read one by one with read_asset; the member
// is assigned only after the whole list has been read.
json::Result<GithubRelease> read_github_release(std::string_view text) {
    return json::read_text<GithubRelease>(
        text, [](const json::Value& v, const json::Context& cx) -> json::Result<GithubRelease> {
            GithubRelease release;
            auto read_asset = [](const json::Value& av,
                                 const json::Context& acx) -> json::Result<GithubAsset> {
                GithubAsset asset;
                auto s = json::read_struct(
                    av, acx, "struct GithubAsset",
                    {json::field("name", asset.name),
                     json::field("browser_download_url", asset.browser_download_url),
                     json::field("digest", asset.digest)});
                if (!s)
                    return fail(std::move(s.error()));
                return asset;
            };
            json::Field assets{
                "assets", false,
                [&](const json::Value& av, const json::Context& acx) -> json::Status {
                    auto list = json::read_vector<GithubAsset>(av, acx, read_asset);
                    if (!list)
                        return fail(std::move(list.error()));
                    release.assets = std::move(*list);
                    return {};
                }};
            auto s = json::read_struct(v, cx, "struct GithubRelease",
                                       {json::field("tag_name", release.tag_name), assets});
            if (!s)
                return fail(std::move(s.error()));
            return release;
        });
}

// A body that is not a release record is reported as a network error naming the URL; the parser's
// own message is dropped.
Result<GithubRelease, InstallError> fetch_latest_release(const http::Client& client,
                                                         std::string_view url) {
    auto body =
        get_text(client, url, {{"Accept", "application/vnd.github+json"}}, kReleaseJsonLimit);
    if (!body)
        return fail(std::move(body.error()));
    auto release = read_github_release(*body);
    if (!release) {
        return fail(
            InstallError::network("ответ сервера - не описание релиза (" + std::string(url) + ")"));
    }
    return std::move(*release);
}

// Expects lines of a digest followed by a file name, as sha256sum prints them. The first line with
// the exact name and a well-formed digest wins; a matching name with a malformed digest is skipped
// and the search goes on. Only the second word is compared, so an asset name with a space would
// never match.
std::optional<std::string> parse_sha256sums(std::string_view text, std::string_view asset) {
    // The lines and words below are views into this string, so it has to outlive the loop.
    const std::string decoded = text::repair_utf8(text);
    for (std::string_view line : detail::split_lines(decoded)) {
        const auto words = text::split_words(line);
        if (words.size() < 2)
            continue;
        std::string_view name = words[1];
        // sha256sum puts '*' before the name of a file read in binary mode, so "*tool" has to
        // match "tool".
        while (!name.empty() && name.front() == '*')
            name.remove_prefix(1);
        if (name != asset || !is_hex64(words[0]))
            continue;
        return normalize_hex_digest(std::string(words[0]));
    }
    return std::nullopt;
}

// The file lies in the same directory as its target, which keeps the later rename within one file
// system. The name is the same on every run, so two installations of one tool must not overlap.
fs::path temp_download_path(const fs::path& dir, std::string_view name) {
    return dir / (".download-" + std::string(name));
}

// The prefix is 7 characters long: "sha256:ab12" gives "ab12", while "sha512:ab12" or an absent
// digest gives nullopt. What follows the prefix is not checked here; install_ffmpeg does that with
// is_hex64.
std::optional<std::string> strip_sha256_prefix(const std::optional<std::string>& digest) {
    if (!digest || digest->size() < 7 || !digest->starts_with("sha256:"))
        return std::nullopt;
    return digest->substr(7);
}

// Lower case is the form that to_hex produces, so digests from both sources pass through here
// before the comparison.
std::optional<std::string> normalize_hex_digest(const std::optional<std::string>& digest) {
    if (!digest)
        return std::nullopt;
    return text::ascii_lower(*digest);
}

// Hashes the bytes as they arrive, so the file is not read again for verification. `expected` must
// be lower-case hex. On failure the temporary file may remain, and deleting it is left to the
// caller.
Status<InstallError> download_verified(const http::Client& client, std::string_view url,
                                       const fs::path& temp, std::string_view expected,
                                       const InstallProgressFn& progress) {
    auto report = [&](InstallPhase phase, std::uint64_t done, std::optional<std::uint64_t> total) {
        if (progress)
            progress(phase, done, total);
    };
    DigestContext sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return fail(InstallError::io("не удалось посчитать контрольную сумму SHA-256"));

    // The callbacks capture these variables by reference, so they have to live until perform
    // returns.
    UniqueFd file;
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    std::uint64_t last_reported = 0;
    std::optional<http::Response> refused;
    std::optional<InstallError> local_error;  // a file error that stopped the transfer
    bool head_seen = false;

    http::Request request;
    request.url = std::string(url);
    request.user_agent = std::string(http::kUserAgent);
    request.on_head = [&](const http::Response& head) {
        if (is_error_status(head.status)) {
            refused = head;
            return false;
        }
        head_seen = true;
        total = head.content_length();
        // Created only once the status is acceptable, so the page of an HTTP error is never
        // written to disk.
        auto created = create_file(temp, 0644);
        if (!created) {
            local_error = std::move(created.error());
            return false;
        }
        file = std::move(*created);
        report(InstallPhase::downloading, 0, total);
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (!file)
            return false;
        // If the write after this fails, the digest has run ahead of the file, which does no harm
        // because local_error ends the function before the digest is used.
        EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
        if (auto w = detail::write_all(file.get(), piece); !w) {
            local_error = std::move(w.error());
            return false;
        }
        downloaded += piece.size();
        // With pieces of 100,000 bytes the reports come at 300,000 and 600,000. The last reported
        // count never exceeds the current one, so the subtraction cannot wrap.
        if (downloaded - last_reported >= kProgressStep) {
            last_reported = downloaded;
            report(InstallPhase::downloading, downloaded, total);
        }
        return true;
    };

    auto response = client.perform(std::move(request));
    // A callback that stops the transfer is the real cause of the failure, so its record is tested
    // before the transport result.
    if (refused)
        return fail(
            status_error(refused->status, refused->url.empty() ? std::string(url) : refused->url));
    if (local_error)
        return fail(std::move(*local_error));
    if (!response) {
        // A body that ends early is a transfer error to curl; with a declared
        // length it is reported as the short count it is.
        const bool cut_short = head_seen && file &&
                               response.error().kind == http::ErrorKind::other && total &&
                               downloaded < *total;
        // Going on is still a failure: cut_short requires fewer bytes than declared, so the length
        // comparison below rejects the file. For 600 bytes of 1000 the message gives both numbers.
        if (!cut_short)
            return fail(InstallError::network(core::transport_error_text(response.error())));
    } else if (is_error_status(response->status)) {
        return fail(status_error(response->status, response->url));
    } else if (!file) {
        // A response without a head callback (cannot happen with a status) still gets its file.
        auto created = create_file(temp, 0644);
        if (!created)
            return fail(std::move(created.error()));
        file = std::move(*created);
        report(InstallPhase::downloading, 0, total);
    }

    // The file must be complete on disk before it is judged, since a success here lets the caller
    // rename or unpack it.
    if (auto closed = flush_and_close(file); !closed)
        return fail(std::move(closed.error()));
    // Sent regardless of the step, so the last bytes are counted too. For a file of 100,000 bytes
    // this is the first report above zero.
    report(InstallPhase::downloading, downloaded, total);
    // Compares for inequality, so too many bytes fail as well as too few; without a declared
    // length only the digest decides.
    if (total && *total != downloaded) {
        return fail(InstallError::network("соединение прервано: получено " +
                                          std::to_string(downloaded) + " из " +
                                          std::to_string(*total) + " байт"));
    }
    report(InstallPhase::verifying, downloaded, total);

    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned hash_size = 0;
    if (EVP_DigestFinal_ex(sha.get(), hash, &hash_size) != 1)
        return fail(InstallError::io("не удалось посчитать контрольную сумму SHA-256"));
    std::string actual = to_hex(hash, hash_size);
    // A mismatch returns both digests, which install_error_to_json passes on as "expected" and
    // "actual".
    if (actual != expected)
        return fail(InstallError::checksum(std::string(expected), std::move(actual)));
    return {};
}

// Writes the two programs to the given temporary paths and succeeds only if both were found. On
// failure one or both files may exist, possibly incomplete, and the caller removes them.
Status<InstallError> extract_ffmpeg_archive(const fs::path& archive_path,
                                            const fs::path& ffmpeg_temp,
                                            const fs::path& ffprobe_temp) {
    // Declared before the reader and therefore closed after it is freed; archive_read_open_fd does
    // not take over the descriptor.
    UniqueFd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input)
        return fail(io_error(errno));
    ArchiveReader reader(archive_read_new());
    if (!reader)
        return fail(InstallError::archive(core::file_error_text(ENOMEM)));
    // The filters undo an outer compression such as xz or gzip, while the formats read the list of
    // entries. Only tar and zip are accepted as containers.
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_fd(reader.get(), input.get(), 64 * 1024) != ARCHIVE_OK)
        return fail(InstallError::archive(archive_text(reader.get(), true)));

    // The leading slash in the suffix demands a whole file name inside a bin directory below
    // another one: "build/bin/ffmpeg" matches, but "build/bin/my-ffmpeg" and a bare "bin/ffmpeg"
    // do not.
    struct Target {
        std::string_view suffix;
        const fs::path* temp;
        bool found = false;
    };
    std::array<Target, 2> targets{Target{"/bin/ffmpeg", &ffmpeg_temp},
                                  Target{"/bin/ffprobe", &ffprobe_temp}};

    // One pass over the archive (a compressed tar cannot be searched twice
    // without decompressing it twice); each target takes its first match.
    std::optional<InstallError> header_error;
    bool first_entry = true;
    // Ends as soon as both programs are out, so the rest of the archive is not decompressed.
    while (!(targets[0].found && targets[1].found)) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r == ARCHIVE_RETRY)
            continue;
        // libarchive's codes fall as severity rises, so this lets a mere warning through, whose
        // entry is still usable. The error is kept for the check after the loop, where it explains
        // the missing program better than "not in the archive" would.
        if (r < ARCHIVE_WARN) {
            header_error = InstallError::archive(archive_text(reader.get(), first_entry));
            break;
        }
        first_entry = false;
        // The UTF-8 form is null when the stored name cannot be converted; the raw name then
        // serves, and an entry with neither is skipped.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (raw == nullptr)
            raw = archive_entry_pathname(entry);
        if (raw == nullptr)
            continue;
        std::string name = raw;
        // Some zip files separate directories with backslashes, so "b\bin\ffmpeg" becomes
        // "b/bin/ffmpeg". The name is used for matching only; the output path comes from the
        // target.
        for (char& c : name) {
            if (c == '\\')
                c = '/';
        }
        for (auto& target : targets) {
            if (target.found || !name.ends_with(target.suffix))
                continue;
            // Only a regular file holds the program; a link entry would leave an empty file.
            if (archive_entry_filetype(entry) != AE_IFREG)
                continue;
            // Set before the copy, which is sound because any failure while copying leaves the
            // function at once.
            target.found = true;
            auto out = create_file(*target.temp, 0755);
            if (!out)
                return fail(std::move(out.error()));
            char block[kCopyBlock];
            for (;;) {
                la_ssize_t n = archive_read_data(reader.get(), block, sizeof block);
                // Zero marks the end of this entry and negative values are status codes. They are
                // sorted out before the cast to size_t below, which would turn a negative into a
                // huge length.
                if (n == 0)
                    break;
                if (n == ARCHIVE_RETRY)
                    continue;
                if (n < 0) {
                    if (n == ARCHIVE_WARN)
                        continue;
                    return fail(InstallError::archive(archive_text(reader.get(), false)));
                }
                if (auto w = detail::write_all(out->get(),
                                               std::string_view(block, static_cast<size_t>(n)));
                    !w)
                    return fail(std::move(w.error()));
            }
            if (auto closed = flush_and_close(*out); !closed)
                return fail(std::move(closed.error()));
            // The entry's data is used up, and one name cannot end in both suffixes.
            break;
        }
    }
    for (const auto& target : targets) {
        if (!target.found) {
            if (header_error)
                return fail(std::move(*header_error));
            return fail(InstallError::archive("в архиве нет " + std::string(target.suffix)));
        }
    }
    return {};
}

// rename swaps the name in one step, so someone opening `to` finds either the old file or the new
// one. It works only within one file system.
Status<InstallError> replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(InstallError::io("не удалось заменить " + path_text(to) + ": " +
                                     core::file_error_text(errno) +
                                     " (возможно, файл сейчас используется)"));
    }
    return {};
}

// Results of unlink are ignored on purpose of the callers' lists, which also name files that were
// never created or have already been renamed away.
void remove_temp_files(std::span<const fs::path> paths) {
    for (const auto& path : paths)
        ::unlink(path.c_str());
}

namespace {

// The builds of the sources' architecture, or the refusal that names it.
Result<ToolAssets, InstallError> assets_for(const ToolSources& sources, std::string_view tool) {
    auto assets = tool_assets(sources.arch);
    if (!assets)
        return fail(InstallError::archive("нет сборки " + std::string(tool) + " для архитектуры " +
                                          sources.arch));
    return *assets;
}

// The digest is settled before the download starts, so a release without a usable checksum costs
// only the list. Afterwards `result` carries the first failure past the remaining steps to the
// cleanup.
Status<InstallError> install_ytdlp(const ToolsState& state, const InstallProgressFn& progress) {
    auto assets = assets_for(state.sources(), "yt-dlp");
    if (!assets)
        return fail(std::move(assets.error()));
    auto sums = get_text(state.client(), state.sources().ytdlp_sums_url, {}, kChecksumListLimit);
    if (!sums)
        return fail(std::move(sums.error()));
    auto digest = parse_sha256sums(*sums, assets->ytdlp);
    if (!digest && assets->ytdlp != kYtdlpReleaseAsset) {
        // Every release has the x86-64 build, so a list without it is broken;
        // for another architecture the release most likely has no build.
        return fail(InstallError::archive("в релизе yt-dlp нет сборки для архитектуры " +
                                          state.sources().arch));
    }
    if (!digest)
        return fail(InstallError::no_checksum());

    const fs::path temp = temp_download_path(state.tools_dir(), tool_file_name(ToolKind::yt_dlp));
    auto result =
        download_verified(state.client(), state.sources().ytdlp_exe_url, temp, *digest, progress);
    // The download was created with mode 0644. The execute bits are added before the rename, so
    // the tool is executable from the moment it appears under its final name.
    if (result && ::chmod(temp.c_str(), 0755) != 0)
        result = fail(io_error(errno));
    if (result)
        result = replace_file(temp, state.tools_dir() / tool_file_name(ToolKind::yt_dlp));
    const fs::path temps[] = {temp};
    remove_temp_files(temps);
    if (!result)
        return result;
    // Called without a test for emptiness, because run_install always passes a wrapper that can be
    // called.
    progress(InstallPhase::done, 0, std::nullopt);
    return {};
}

// Works like install_ytdlp, but takes the URL and the digest from the release record and adds an
// unpacking step between the check and the renames.
Status<InstallError> install_ffmpeg(const ToolsState& state, const InstallProgressFn& progress) {
    auto assets = assets_for(state.sources(), "FFmpeg");
    if (!assets)
        return fail(std::move(assets.error()));
    auto release = fetch_latest_release(state.client(), state.sources().ffmpeg_release_url);
    if (!release)
        return fail(std::move(release.error()));
    // Points into `release`, which therefore has to stay alive and unchanged until the download
    // has used the URL.
    const GithubAsset* asset = nullptr;
    for (const auto& a : release->assets) {
        // Only the end of the name is compared, so the part before it may differ between releases;
        // the first match is taken.
        if (a.name.ends_with(assets->ffmpeg_suffix)) {
            asset = &a;
            break;
        }
    }
    if (asset == nullptr && state.sources().arch == "x86_64")
        return fail(
            InstallError::archive("в релизе " + release->tag_name + " нет сборки essentials"));
    if (asset == nullptr)
        return fail(InstallError::archive("в релизе " + release->tag_name +
                                          " нет сборки для архитектуры " + state.sources().arch));
    auto digest = strip_sha256_prefix(asset->digest);
    // Checked before anything is downloaded: an absent digest, another algorithm or a wrong length
    // all end as no_checksum.
    if (!digest || !is_hex64(*digest))
        return fail(InstallError::no_checksum());
    digest = normalize_hex_digest(digest);

    const fs::path& dir = state.tools_dir();
    const fs::path archive_temp = temp_download_path(dir, kFfmpegArchiveName);
    const fs::path ffmpeg_temp = temp_download_path(dir, tool_file_name(ToolKind::ffmpeg));
    const fs::path ffprobe_temp = temp_download_path(dir, tool_file_name(ToolKind::ffprobe));

    auto result = download_verified(state.client(), asset->browser_download_url, archive_temp,
                                    *digest, progress);
    if (result) {
        progress(InstallPhase::extracting, 0, std::nullopt);
        result = extract_ffmpeg_archive(archive_temp, ffmpeg_temp, ffprobe_temp);
    }
    // Both programs are fully extracted and flushed before the first rename, so a damaged archive
    // leaves the installed pair as it was.
    if (result)
        result = replace_file(ffmpeg_temp, dir / tool_file_name(ToolKind::ffmpeg));
    if (result)
        result = replace_file(ffprobe_temp, dir / tool_file_name(ToolKind::ffprobe));
    const fs::path temps[] = {archive_temp, ffmpeg_temp, ffprobe_temp};
    remove_temp_files(temps);
    if (!result)
        return result;
    progress(InstallPhase::done, 0, std::nullopt);
    return {};
}

}  // namespace

// Any kind other than yt_dlp takes the FFmpeg route, which installs ffmpeg and ffprobe together;
// progress and the returned status still carry the requested kind. The lock is held to the end, so
// `emit` runs under it.
Result<ToolStatus, InstallError> run_install(ToolsState& state, ToolKind kind,
                                             const std::function<void(const ToolProgress&)>& emit) {
    std::lock_guard lock(state.install_lock());
    // Adds the tool kind to each report and absorbs an empty `emit`, so the installers need no
    // check of their own.
    const InstallProgressFn progress = [&](InstallPhase phase, std::uint64_t downloaded,
                                           std::optional<std::uint64_t> total) {
        if (emit)
            emit(ToolProgress{kind, phase, downloaded, total});
    };

    std::error_code ec;
    // A directory that already exists is not an error, so repeated installations pass.
    fs::create_directories(state.tools_dir(), ec);
    if (ec)
        return fail(io_error(ec));

    auto installed =
        kind == ToolKind::yt_dlp ? install_ytdlp(state, progress) : install_ffmpeg(state, progress);
    if (!installed)
        return fail(std::move(installed.error()));
    // The status comes from probing after the files are in place, not from the mere success of the
    // steps above.
    return probe_tool(state.snapshot_registry(), kind);
}

}  // namespace rurov::media
