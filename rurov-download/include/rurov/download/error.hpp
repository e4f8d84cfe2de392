#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "rurov/base/http.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"

namespace rurov::download {

// The variants of DownloadError; the order is the tag value.
enum class DownloadErrorKind : std::uint8_t {
    stopped,           // the job was told to stop (pause, cancel or remove)
    link_expired,      // the server refused the media link (403, 410): analyse again
    network,           // a transport failure; the text is a complete sentence
    http_status,       // an unexpected HTTP status
    incomplete,        // the download did not yield the whole file
    write,             // a file or folder operation failed
    database,          // a task-store operation failed
    drm,               // the media is DRM-protected
    other,             // any other failure handed up; the text is a complete sentence
    message,           // a sentence of the runner's own
    no_range_support,  // the server ignored a byte-range request where one was needed
};

// The one error value of the download engine. Its display text (to_string) is
// what a failed task stores and what a task command answers.
class DownloadError {
  public:
    [[nodiscard]] static DownloadError stopped() {
        return DownloadError(DownloadErrorKind::stopped);
    }
    [[nodiscard]] static DownloadError link_expired(std::uint16_t status);
    [[nodiscard]] static DownloadError network(std::string text);
    [[nodiscard]] static DownloadError http_status(std::uint16_t status);
    // The failure a refusing (non-2xx) answer means: 403 and 410 say the
    // media link has expired, any other status is a plain HttpStatus.
    [[nodiscard]] static DownloadError from_status(std::uint16_t status);
    [[nodiscard]] static DownloadError incomplete(std::string text);
    [[nodiscard]] static DownloadError write(std::string text);
    [[nodiscard]] static DownloadError database(std::string text);
    [[nodiscard]] static DownloadError drm(core::DrmSystem system);
    [[nodiscard]] static DownloadError other(std::string text);
    [[nodiscard]] static DownloadError message(std::string text);
    [[nodiscard]] static DownloadError no_range_support() {
        return DownloadError(DownloadErrorKind::no_range_support);
    }

    [[nodiscard]] DownloadErrorKind kind() const { return kind_; }
    // The HTTP status of LinkExpired and HttpStatus; 0 otherwise.
    [[nodiscard]] std::uint16_t status() const { return status_; }
    // The DRM system of Drm.
    [[nodiscard]] core::DrmSystem drm_system() const { return drm_; }
    // The carried text of Network, Incomplete, Write, Database, Other and
    // Message; empty otherwise.
    [[nodiscard]] const std::string& text() const { return text_; }
    // A Write failure that waiting does not mend (see download_error_from_io).
    [[nodiscard]] bool lasting() const { return lasting_; }
    // The errno value of a Write made from a system error by
    // download_error_from_io; 0 for every other error.
    [[nodiscard]] int os_code() const { return os_code_; }
    // This error, carrying the system error code it was made from.
    [[nodiscard]] DownloadError with_os_code(int code) && {
        os_code_ = code;
        return std::move(*this);
    }
    // This error, marked as one that waiting does not mend.
    [[nodiscard]] DownloadError as_lasting() && {
        lasting_ = true;
        return std::move(*this);
    }
    // This error, said of one place of the download (a piece of a stream:
    // "видео: часть 3 из 4"): its display text leads with the place.
    [[nodiscard]] DownloadError at(std::string place) && {
        place_ = std::move(place);
        return std::move(*this);
    }
    // Where the error happened; empty when it concerns the whole download.
    [[nodiscard]] const std::string& place() const { return place_; }

    bool operator==(const DownloadError&) const = default;

  private:
    explicit DownloadError(DownloadErrorKind kind) : kind_(kind) {}

    DownloadErrorKind kind_;
    std::uint16_t status_ = 0;
    core::DrmSystem drm_ = core::DrmSystem::unknown;
    std::string text_;
    std::string place_;
    bool lasting_ = false;
    int os_code_ = 0;
};

// The Russian display text of the error; with a place, "{place}: " and the
// text with its first letter in lower case.
[[nodiscard]] std::string to_string(const DownloadError& error);

// Whether the job runs again after this failure: Network; HttpStatus 429 or
// 500 and above; Incomplete; Write unless it is lasting.
[[nodiscard]] bool is_retryable(const DownloadError& error);

// Whether a single range or piece is fetched again after this failure:
// Network; HttpStatus 429 or 500 and above.
[[nodiscard]] bool is_piece_retryable(const DownloadError& error);

// The failure to report when parallel pieces of one download failed: the
// first Stopped, else the first LinkExpired, else the first NoRangeSupport,
// else none.
[[nodiscard]] std::optional<DownloadError> decisive_error(std::span<const DownloadError> errors);

// A provider failure as a download failure: forbidden → LinkExpired with the
// status, drm → Drm, network → Network with its message (without the
// provider's prefix), anything else → Other with the provider error's text.
[[nodiscard]] DownloadError download_error_from(core::ProviderError error);

// A failure of the HTTP client (sending a request or reading a body):
// Network with the transport's message when it is a network failure,
// otherwise Other with the provider layer's text (a refused redirect or a
// blocked local address). Never LinkExpired or Drm.
[[nodiscard]] DownloadError download_error_from_transport(const http::Error& error);

// A file-system failure: Write with our Russian text for the error code
// (core::file_error_text). It is lasting when waiting cannot mend
// it: a path through a file or a link loop, a name that is taken where a
// folder is made, a name too long, no permission, a read-only, full or too
// small file system, an exceeded quota, an invalid name. A busy or vanished
// file and the like stay worth a retry.
[[nodiscard]] DownloadError download_error_from_io(const std::error_code& error);

// A failed read of bytes this run wrote (a file read back, a piece copied
// out of a file it waited in): Write saying that what was written could not
// be read (core::read_back_error_text), worth a retry.
[[nodiscard]] DownloadError download_error_from_read(const std::error_code& error);

// The file system kept other bytes than were written into a finished file
// (found by reading it back): Write, worth a retry, which writes it afresh.
[[nodiscard]] DownloadError stored_with_errors();

// Whether `error` is the Write of a full file system or an exceeded quota,
// told by its system error code (never by its text).
[[nodiscard]] bool is_disk_full(const DownloadError& error);

}  // namespace rurov::download
