/*
 * Builds download errors, words them for the user in Russian and sorts them by what a job can do
 * next. Failures of providers, the HTTP transport and file calls are first converted into one
 * DownloadError, whose kind, status, OS code and lasting mark are then all that the retry and
 * disk-full checks look at. The kind chosen in a conversion therefore decides whether the work is
 * tried again, not just which text is shown.
 */
#include "rurov/download/error.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/core/file_errors.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::download {

DownloadError DownloadError::link_expired(std::uint16_t status) {
    DownloadError e(DownloadErrorKind::link_expired);
    e.status_ = status;
    return e;
}

DownloadError DownloadError::http_status(std::uint16_t status) {
    DownloadError e(DownloadErrorKind::http_status);
    e.status_ = status;
    return e;
}

DownloadError DownloadError::from_status(std::uint16_t status) {
    // 403 and 410 become a kind that neither retry check accepts and that decisive_error picks
    // out, so the same link is not simply asked again.
    if (status == 403 || status == 410)
        return link_expired(status);
    return http_status(status);
}

DownloadError DownloadError::drm(core::DrmSystem system) {
    DownloadError e(DownloadErrorKind::drm);
    e.drm_ = system;
    return e;
}

// Each use defines one factory that moves its text into an error of the given kind; the first
// argument names the factory, the second the kind.
#define RUROV_TEXT_VARIANT(name, kind)                    \
    DownloadError DownloadError::name(std::string text) { \
        DownloadError e(DownloadErrorKind::kind);         \
        e.text_ = std::move(text);                        \
        return e;                                         \
    }
RUROV_TEXT_VARIANT(network, network)
RUROV_TEXT_VARIANT(incomplete, incomplete)
RUROV_TEXT_VARIANT(write, write)
RUROV_TEXT_VARIANT(database, database)
RUROV_TEXT_VARIANT(other, other)
RUROV_TEXT_VARIANT(message, message)
#undef RUROV_TEXT_VARIANT

namespace {

// Whether the two bytes at `at` are a capital Cyrillic letter (А to Я, Ё).
bool cyrillic_capital(std::string_view text, std::size_t at) {
    if (text.size() < at + 2)
        return false;
    const auto lead = static_cast<unsigned char>(text[at]);
    const auto next = static_cast<unsigned char>(text[at + 1]);
    // In UTF-8, Ё is D0 81 and А to Я are D0 90 to D0 AF, so one lead byte covers every capital
    // accepted here.
    return lead == 0xD0 && (next == 0x81 || (next >= 0x90 && next <= 0xAF));
}

// `text` with a first capital Cyrillic letter in lower case, as it reads
// after a colon; a word all in capitals stays as it is.
std::string lower_first(std::string text) {
    // A capital takes two bytes, so the second letter starts at byte 2. Text that starts with a
    // Latin letter or a digit fails the first test and is returned unchanged.
    if (!cyrillic_capital(text, 0) || cyrillic_capital(text, 2))
        return text;
    const auto next = static_cast<unsigned char>(text[1]);
    if (next == 0x81) {  // Ё → ё
        text[0] = static_cast<char>(0xD1);
        text[1] = static_cast<char>(0x91);
    } else if (next < 0xA0) {  // А..П → а..п
        // The small letters а to п keep the lead byte: П, D0 9F, becomes D0 BF.
        text[1] = static_cast<char>(next + 0x20);
    } else {  // Р..Я → р..я
        text[0] = static_cast<char>(0xD1);
        // From р on the small letters lie under the lead byte D1: Р, D0 A0, becomes D1 80.
        text[1] = static_cast<char>(next - 0x20);
    }
    return text;
}

std::string own_text(const DownloadError& error) {
    switch (error.kind()) {
        case DownloadErrorKind::stopped:
            return "Загрузка остановлена";
        case DownloadErrorKind::link_expired:
            return "Ссылка на видео устарела";
        case DownloadErrorKind::http_status:
            return "Сервер ответил ошибкой HTTP " + std::to_string(error.status());
        case DownloadErrorKind::incomplete:
            return "Файл скачан не полностью: " + error.text();
        case DownloadErrorKind::write:
            return "Ошибка записи файла: " + error.text();
        case DownloadErrorKind::database:
            return "Ошибка базы данных: " + error.text();
        case DownloadErrorKind::drm:
            return "Видео защищено DRM - скачивание невозможно";
        case DownloadErrorKind::no_range_support:
            return "Сервер не поддерживает загрузку частями";
        case DownloadErrorKind::network:
        case DownloadErrorKind::other:
        case DownloadErrorKind::message:
            // These kinds carry a complete message of their own, so it is returned without a
            // prefix.
            break;
    }
    return error.text();
}

}  // namespace

std::string to_string(const DownloadError& error) {
    if (error.place().empty())
        return own_text(error);
    // Only the first letter changes: "Сервер ответил ошибкой HTTP 500" follows the place and colon
    // as "сервер ответил ошибкой HTTP 500".
    return error.place() + ": " + lower_first(own_text(error));
}

bool is_piece_retryable(const DownloadError& error) {
    switch (error.kind()) {
        case DownloadErrorKind::network:
            return true;
        case DownloadErrorKind::http_status:
            // Server errors and 429 (too many requests) can pass with time; another status, such
            // as 404, would most likely come back the same.
            return error.status() >= 500 || error.status() == 429;
        default:
            return false;
    }
}

bool is_retryable(const DownloadError& error) {
    // Wider than the check for a piece: an incomplete file and a write error not marked as lasting
    // also count.
    return is_piece_retryable(error) || error.kind() == DownloadErrorKind::incomplete ||
           (error.kind() == DownloadErrorKind::write && !error.lasting());
}

std::optional<DownloadError> decisive_error(std::span<const DownloadError> errors) {
    // The outer loop runs over the kinds, so their order here outranks the order of the errors:
    // for link_expired followed by stopped, stopped is returned. Within one kind the first error
    // wins.
    for (const auto kind : {DownloadErrorKind::stopped, DownloadErrorKind::link_expired,
                            DownloadErrorKind::no_range_support}) {
        for (const DownloadError& e : errors) {
            if (e.kind() == kind)
                return e;
        }
    }
    return std::nullopt;
}

DownloadError download_error_from(core::ProviderError error) {
    switch (error.kind) {
        case core::ProviderErrorKind::forbidden:
            // A provider's refusal is treated like an expired link, whatever status came with it.
            return DownloadError::link_expired(error.status);
        case core::ProviderErrorKind::drm:
            return DownloadError::drm(error.system);
        case core::ProviderErrorKind::network:
            return DownloadError::network(std::move(error.detail));
        default:
            return DownloadError::other(error.text());
    }
}

DownloadError download_error_from_transport(const http::Error& error) {
    core::ProviderError mapped = providers::map_transport_error(error);
    // Only the network kind stays retryable; any other transport failure becomes other, which both
    // retry checks refuse.
    if (mapped.kind == core::ProviderErrorKind::network) {
        return DownloadError::network(std::move(mapped.detail));
    }
    return DownloadError::other(mapped.text());
}

DownloadError download_error_from_io(const std::error_code& error) {
    // Only these two categories hold errno values. A number from another category could match an
    // unrelated errno below, so just its message is kept.
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return DownloadError::write(error.message());
    DownloadError e =
        DownloadError::write(core::file_error_text(error.value())).with_os_code(error.value());
    switch (error.value()) {
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case EACCES:
        case EPERM:
        case EROFS:
        case EFBIG:
        case EINVAL:
        // A file system that is full stays full while the job waits; the
        // user has to make room (or choose another folder) first.
        case ENOSPC:
        case EDQUOT:
        // A name taken by something that is not a folder (a file, a link to
        // nothing) where a folder has to be made.
        case EEXIST:
        // What a run's own file refuses to open as: a second name of another
        // file, a pipe or a device planted in its place stays there.
        case EMLINK:
        case ENXIO:
            // The mark makes is_retryable refuse the error, since trying again would meet the same
            // obstacle. Codes not listed, such as EIO, stay retryable.
            return std::move(e).as_lasting();
        default:
            return e;
    }
}

DownloadError download_error_from_read(const std::error_code& error) {
    const bool system =
        error.category() == std::system_category() || error.category() == std::generic_category();
    // A code from a foreign category is no errno, so it is worded as a plain EIO.
    return DownloadError::write(core::read_back_error_text(system ? error.value() : EIO));
}

DownloadError stored_with_errors() {
    // Starts in lower case because own_text puts "Ошибка записи файла: " before it.
    return DownloadError::write(
        "файловая система сохранила файл с ошибками: прочитанное с диска не совпадает с "
        "записанным - попробуйте сохранить файл на другой диск");
}

bool is_disk_full(const DownloadError& error) {
    // Relies on the code that download_error_from_io attaches; an exceeded quota (EDQUOT) counts
    // as a full disk too.
    return error.kind() == DownloadErrorKind::write &&
           (error.os_code() == ENOSPC || error.os_code() == EDQUOT);
}

}  // namespace rurov::download
