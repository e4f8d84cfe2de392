/*
 * Checks how failures of the other layers become a DownloadError, what the user then reads, and
 * whether another try is allowed. Provider errors, transport errors, std::error_code values and
 * FFmpeg results each go through their own conversion function, and the result is judged by its
 * text, its kind and the retry and disk-full predicates. Most texts are compared word for word, so
 * rewording a message means changing the tables here as well. The cases are independent of each
 * other, except that one of them switches the locale of the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <string>
#include <vector>

#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::download {
namespace {

TEST(DownloadError, DisplayTexts) {
    // The at() rows fix how a place is joined on: place, colon, space, then the text with its
    // first letter lowered, unless a second capital follows, as in "ДРМ" or "FFmpeg". "Ё" has a
    // row of its own because it lies outside the contiguous А-Я range in Unicode, so plain range
    // arithmetic would miss it. An empty text still gets the separator, giving "p: ".
    const std::vector<std::pair<DownloadError, std::string>> cases = {
        {DownloadError::stopped(), "Загрузка остановлена"},
        {DownloadError::link_expired(403), "Ссылка на видео устарела"},
        {DownloadError::link_expired(410), "Ссылка на видео устарела"},
        {DownloadError::network("Сетевая ошибка: таймаут"), "Сетевая ошибка: таймаут"},
        {DownloadError::http_status(404), "Сервер ответил ошибкой HTTP 404"},
        {DownloadError::http_status(65535), "Сервер ответил ошибкой HTTP 65535"},
        {DownloadError::incomplete("x"), "Файл скачан не полностью: x"},
        {DownloadError::write("y"), "Ошибка записи файла: y"},
        {DownloadError::database("z"), "Ошибка базы данных: z"},
        {DownloadError::drm(core::DrmSystem::widevine),
         "Видео защищено DRM - скачивание невозможно"},
        {DownloadError::drm(core::DrmSystem::unknown),
         "Видео защищено DRM - скачивание невозможно"},
        {DownloadError::other(""), ""},
        {DownloadError::message("m"), "m"},
        {DownloadError::no_range_support(), "Сервер не поддерживает загрузку частями"},
        // Said of one piece: the place leads, and the text reads on after it
        // in lower case (a word in capitals stays as it is).
        {DownloadError::http_status(404).at("видео: часть 3 из 4"),
         "видео: часть 3 из 4: сервер ответил ошибкой HTTP 404"},
        {DownloadError::link_expired(410).at("звук: часть 2 из 4"),
         "звук: часть 2 из 4: ссылка на видео устарела"},
        {DownloadError::write("y").at("звук: секция инициализации"),
         "звук: секция инициализации: ошибка записи файла: y"},
        {DownloadError::other("Пятый кусок").at("p"), "p: пятый кусок"},
        {DownloadError::other("Ёлка").at("p"), "p: ёлка"},
        {DownloadError::other("ДРМ").at("p"), "p: ДРМ"},
        {DownloadError::other("FFmpeg").at("p"), "p: FFmpeg"},
        {DownloadError::other("").at("p"), "p: "},
    };
    for (const auto& [e, text] : cases)
        EXPECT_EQ(to_string(e), text);
}

// Two separate questions are asked of each error: may the whole job be tried again, and may just
// the failed piece be. In this table a piece is retryable only where the job is too; incomplete
// and write errors allow the job alone.
TEST(DownloadError, RetryRules) {
    struct Case {
        DownloadError error;
        bool job;
        bool piece;
    };
    // The HTTP rows sit on the edges of the rule: 428 and 499 are refused while their neighbours
    // 429 and 500 are retried, so a comparison that is off by one shows up here.
    const std::vector<Case> cases = {
        {DownloadError::network("n"), true, true},
        {DownloadError::http_status(429), true, true},
        {DownloadError::http_status(500), true, true},
        {DownloadError::http_status(503), true, true},
        {DownloadError::http_status(499), false, false},
        {DownloadError::http_status(428), false, false},
        {DownloadError::http_status(404), false, false},
        {DownloadError::incomplete("i"), true, false},
        {DownloadError::write("w"), true, false},
        {DownloadError::stopped(), false, false},
        {DownloadError::link_expired(403), false, false},
        {DownloadError::database("d"), false, false},
        {DownloadError::drm(core::DrmSystem::unknown), false, false},
        {DownloadError::other("o"), false, false},
        {DownloadError::message("m"), false, false},
        {DownloadError::no_range_support(), false, false},
    };
    for (const auto& c : cases) {
        // Every row fails at the same source line, so the error's text is streamed to tell which
        // row it was.
        EXPECT_EQ(is_retryable(c.error), c.job) << to_string(c.error);
        EXPECT_EQ(is_piece_retryable(c.error), c.piece) << to_string(c.error);
    }
}

// When several errors come together, rank decides and not position: a stop beats an expired link,
// which beats missing range support. Errors outside these three leave the result empty.
TEST(DownloadError, DecisiveError) {
    using E = DownloadError;
    // The stop stands last in the list and still wins, so the search cannot end at the first error
    // that ranks at all.
    EXPECT_EQ(decisive_error(std::vector{E::network("n"), E::link_expired(403), E::stopped()}),
              E::stopped());
    // Two expired links have equal rank, and the earlier one, 410, is the one expected back. The
    // write error in front of them does not count.
    EXPECT_EQ(decisive_error(std::vector{E::write("w"), E::no_range_support(), E::link_expired(410),
                                         E::link_expired(403)}),
              E::link_expired(410));
    EXPECT_EQ(decisive_error(std::vector{E::write("w"), E::no_range_support()}),
              E::no_range_support());
    // Both of these are retryable for the job, and neither settles the outcome, so there is no
    // decisive error even though the list is not empty.
    EXPECT_EQ(decisive_error(std::vector{E::network("n"), E::write("w")}), std::nullopt);
    EXPECT_EQ(decisive_error({}), std::nullopt);
}

TEST(DownloadError, FromProviderErrors) {
    using P = core::ProviderError;
    // The status travels with the error: 451 must come out as 451 and not be folded into a fixed
    // code such as 403.
    EXPECT_EQ(download_error_from(P::forbidden(451)), DownloadError::link_expired(451));
    EXPECT_EQ(download_error_from(P::drm(core::DrmSystem::play_ready)),
              DownloadError::drm(core::DrmSystem::play_ready));
    // The provider's network text is taken over as it stands, with no prefix added on the way.
    EXPECT_EQ(download_error_from(P::network("таймаут")), DownloadError::network("таймаут"));
    // An expired link as the provider words it is final, not a re-resolution.
    EXPECT_EQ(download_error_from(P::expired()),
              DownloadError::other("Ссылка устарела, нужно получить новую"));
    // These kinds have no counterpart of their own and collapse into the "other" error, keeping
    // only their text. As the retry table shows, that also makes them final for both the job and
    // the piece.
    for (const P& p : {P::unsupported("нет"), P::needs_auth("войдите"), P::tool_missing("yt-dlp"),
                       P::parse("плохо")}) {
        EXPECT_EQ(download_error_from(p), DownloadError::other(p.text()));
    }
}

// The expected values are computed with map_transport_error instead of being spelled out, so the
// provider layer may reword its messages freely; what is held here is that both roads agree.
TEST(DownloadError, FromTransportErrors) {
    http::Error timeout;
    timeout.kind = http::ErrorKind::timeout;
    timeout.text = "operation timed out";
    const auto mapped = providers::map_transport_error(timeout);
    // An assertion that ends the test, since comparing with a network error below means nothing if
    // the mapping chose another kind.
    ASSERT_EQ(mapped.kind, core::ProviderErrorKind::network);
    EXPECT_EQ(download_error_from_transport(timeout), DownloadError::network(mapped.message()));

    http::Error refused;
    refused.kind = http::ErrorKind::redirect_refused;
    refused.text = "redirect refused";
    const auto refused_mapped = providers::map_transport_error(refused);
    // The "other" expectation applies only when the mapping puts a refused redirect outside the
    // network kind. It is built from text(), whereas the network case above uses message().
    if (refused_mapped.kind != core::ProviderErrorKind::network) {
        EXPECT_EQ(download_error_from_transport(refused),
                  DownloadError::other(refused_mapped.text()));
    }
}

TEST(DownloadError, FromFileSystemErrors) {
    const auto e =
        download_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.kind(), DownloadErrorKind::write);
    EXPECT_EQ(to_string(e), "Ошибка записи файла: файл или папка не найдены");
    EXPECT_EQ(to_string(download_error_from_io(std::make_error_code(std::errc::file_exists))),
              "Ошибка записи файла: это имя уже занято файлом или ссылкой");
}

// Whatever a file operation fails with, the row shows words of ours, never
// the system's English.
TEST(DownloadError, EveryFileSystemFailureSpeaksRussian) {
    // The last value, 4095, stands for a code without wording of its own: it must fall through to
    // the general sentence that quotes the number, checked separately after the loop.
    const int codes[] = {EPERM,   ENOENT,    EINTR,        EIO,    ENXIO,     EBADF,     EAGAIN,
                         ENOMEM,  EACCES,    EBUSY,        EEXIST, EXDEV,     ENODEV,    ENOTDIR,
                         EISDIR,  EINVAL,    ENFILE,       EMFILE, ETXTBSY,   EFBIG,     ENOSPC,
                         EROFS,   EMLINK,    ENAMETOOLONG, ENOSYS, ENOTEMPTY, ELOOP,     EOVERFLOW,
                         ENOTSUP, ETIMEDOUT, ENOTCONN,     ESTALE, EDQUOT,    ECANCELED, EUCLEAN,
                         ESPIPE,  4095};
    for (const int code : codes) {
        const std::string text =
            to_string(download_error_from_io(std::error_code(code, std::system_category())));
        EXPECT_TRUE(text.starts_with("Ошибка записи файла: ")) << text;
        // Looks for a single Latin letter. In the C locale isalpha accepts ASCII letters only, and
        // the UTF-8 bytes of Cyrillic are all above 127, so any hit is foreign text. The cast is
        // needed because a negative char passed to isalpha is undefined behaviour.
        EXPECT_EQ(std::find_if(text.begin(), text.end(),
                               [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }),
                  text.end())
            << code << ": " << text;
    }
    EXPECT_EQ(to_string(download_error_from_io(std::error_code(4095, std::system_category()))),
              "Ошибка записи файла: ошибка файловой системы (код 4095)");
}

// Every row is a write error, so the kind alone cannot decide a retry; the cause behind it does. A
// code missing from the lasting group would have the job repeat an attempt that cannot succeed.
TEST(DownloadError, OnlyWriteFailuresThatMayHealAreRetried) {
    struct Case {
        std::error_code code;
        bool retried;
    };
    // Codes made this way carry the generic category. EDQUOT has no std::errc name, which is why
    // its row is built by hand with the system category.
    const auto code = [](std::errc c) { return std::make_error_code(c); };
    const Case cases[] = {
        {code(std::errc::not_a_directory), false},
        {code(std::errc::is_a_directory), false},
        {code(std::errc::too_many_symbolic_link_levels), false},
        {code(std::errc::filename_too_long), false},
        {code(std::errc::permission_denied), false},
        {code(std::errc::operation_not_permitted), false},
        {code(std::errc::read_only_file_system), false},
        {code(std::errc::file_too_large), false},
        {code(std::errc::invalid_argument), false},
        // A full disk or quota stays full while the job waits.
        {code(std::errc::no_space_on_device), false},
        {std::error_code(EDQUOT, std::system_category()), false},
        // A name taken where a folder is to be made (a file, a link to
        // nothing) is still taken after a wait.
        {code(std::errc::file_exists), false},
        // What the run's own files refuse to open: a second name of another
        // file, a pipe or device in the file's place. It stands there still
        // after a wait.
        {code(std::errc::too_many_links), false},
        {code(std::errc::no_such_device_or_address), false},
        {code(std::errc::no_such_file_or_directory), true},
        {code(std::errc::io_error), true},
        {code(std::errc::resource_unavailable_try_again), true},
        {code(std::errc::device_or_resource_busy), true},
    };
    for (const Case& c : cases) {
        const DownloadError e = download_error_from_io(c.code);
        EXPECT_EQ(e.kind(), DownloadErrorKind::write);
        EXPECT_EQ(is_retryable(e), c.retried) << to_string(e);
        // Holds for both groups: even a write failure that may heal is retried by the job, not by
        // the single piece.
        EXPECT_FALSE(is_piece_retryable(e)) << to_string(e);
    }
    // The display text is the same either way.
    EXPECT_EQ(to_string(download_error_from_io(std::make_error_code(std::errc::not_a_directory))),
              "Ошибка записи файла: в пути стоит файл там, где должна быть папка");
}

TEST(DownloadError, TheUsualLastingWriteFailuresSpeakRussianInEveryLocale) {
    // The system's own texts come in the C locale's English.
    const char* const saved = std::setlocale(LC_ALL, nullptr);
    // The name is copied before the next call because setlocale may overwrite the string it
    // returned earlier.
    const std::string before = saved != nullptr ? saved : "C";
    // This affects the whole process, so the restoring call at the end must be reached. The loop
    // therefore uses EXPECT checks, which carry on after a failure, where an ASSERT would return
    // and leave the C locale set for later tests.
    std::setlocale(LC_ALL, "C");
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOSPC, "Ошибка записи файла: на диске не осталось места"},
        {EDQUOT, "Ошибка записи файла: превышена дисковая квота"},
        {EROFS, "Ошибка записи файла: диск доступен только для чтения"},
        {EACCES, "Ошибка записи файла: нет прав на запись"},
        {EPERM, "Ошибка записи файла: нет прав на запись"},
    };
    for (const Case& c : cases) {
        // The same errno value can arrive under either category, and the wording must not depend
        // on which. Addresses are listed because error categories cannot be copied.
        for (const auto& category : {&std::system_category(), &std::generic_category()}) {
            const DownloadError e = download_error_from_io(std::error_code(c.code, *category));
            EXPECT_EQ(to_string(e), c.text);
            EXPECT_TRUE(e.lasting()) << c.text;
        }
    }
    std::setlocale(LC_ALL, before.c_str());
}

// A full disk is told by the system's error code that the failure carries,
// not by its words: a text that reads the same, or a rewording, changes
// nothing.
TEST(DownloadError, AFullDiskIsToldByItsErrorCode) {
    struct Case {
        DownloadError error;
        bool full;
    };
    // EROFS is the telling negative: it is a lasting failure like ENOSPC, yet not a full disk, so
    // the two properties must stay separate. An exceeded quota does count as full.
    const Case cases[] = {
        {download_error_from_io(std::error_code(ENOSPC, std::system_category())), true},
        {download_error_from_io(std::error_code(EDQUOT, std::system_category())), true},
        {download_error_from_io(std::make_error_code(std::errc::no_space_on_device)), true},
        {download_error_from_io(std::error_code(EROFS, std::system_category())), false},
        {download_error_from_io(std::error_code(EIO, std::system_category())), false},
        // The same words without the code: a message of the runner's own.
        {DownloadError::write("на диске не осталось места"), false},
        {DownloadError::message("на диске не осталось места"), false},
        {DownloadError::network("на диске не осталось места"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_disk_full(c.error), c.full) << to_string(c.error);
    EXPECT_EQ(download_error_from_io(std::error_code(ENOSPC, std::system_category())).os_code(),
              ENOSPC);
    // An error built from words alone has code 0, which is what keeps the rows with identical
    // wording above from passing as a full disk.
    EXPECT_EQ(DownloadError::write("x").os_code(), 0);
}

// FFmpeg's failures as the user reads them: a file system that failed it as
// our own writes say it, anything else led by a Russian cause with
// FFmpeg's first telling line after it, bounded.
TEST(FfmpegFailure, SaidInTheUsersWords) {
    // The full flag defaults to false, so only the rows for a full disk and an exceeded quota set
    // it.
    struct Case {
        media::FfmpegError error;
        std::string text;
        bool full = false;
    };
    const std::string unreadable = "Скачанная запись повреждена или FFmpeg не умеет её читать";
    // The quoted detail is the first telling line, with the component's address removed: "[aac @
    // 0x5566778899aa] channel..." becomes "aac: channel...". "Conversion failed!" says nothing by
    // itself, so alone it is treated like empty output and the exit code is shown instead. When a
    // telling line exists the code is left out, as with 187.
    const Case cases[] = {
        {media::FfmpegError::failed(
             1,
             "av_interleaved_write_frame(): No space left on device\n"
             "Error writing trailer of /w/track0.pcm: No space left on device\n"
             "Error closing file /w/track0.pcm: No space left on device"),
         "Ошибка записи файла: на диске не осталось места", true},
        {media::FfmpegError::failed(
             1, "[out#0/mp4 @ 0x55e1c0] Error writing trailer: Disk quota exceeded"),
         "Ошибка записи файла: превышена дисковая квота", true},
        {media::FfmpegError::failed(1, "Error opening output file /w/x.mkv: Read-only file system"),
         "Ошибка записи файла: диск доступен только для чтения"},
        {media::FfmpegError::failed(
             1,
             "[aac @ 0x5566778899aa] channel element 1.0 is not allocated\n"
             "[aac @ 0x5566778899aa] channel element 1.0 is not allocated\n"
             "Error while decoding stream #0:0: Invalid data found when processing input\n"
             "Conversion failed!"),
         unreadable + " (FFmpeg: aac: channel element 1.0 is not allocated)"},
        {media::FfmpegError::failed(1, "/w/track0.ts: Invalid data found when processing input"),
         unreadable + " (FFmpeg: /w/track0.ts: Invalid data found when processing input)"},
        {media::FfmpegError::failed(
             1,
             "Error while opening encoder for output stream #0:1 - maybe incorrect parameters\n"
             "Conversion failed!"),
         "FFmpeg не смог записать файл в выбранном формате (FFmpeg: Error while opening encoder "
         "for output stream #0:1 - maybe incorrect parameters)"},
        {media::FfmpegError::failed(187, "Something unheard of\nConversion failed!"),
         "FFmpeg не смог обработать запись (FFmpeg: Something unheard of)"},
        {media::FfmpegError::failed(1, ""),
         "FFmpeg не смог обработать запись (FFmpeg завершился с кодом 1)"},
        {media::FfmpegError::failed(1, "Conversion failed!"),
         "FFmpeg не смог обработать запись (FFmpeg завершился с кодом 1)"},
        {media::FfmpegError::spawn("программа или нужный ей файл не найдены"),
         "Не удалось запустить FFmpeg: программа или нужный ей файл не найдены"},
    };
    for (const Case& c : cases) {
        const DownloadError error = ffmpeg_error(c.error, "/w/out.mkv");
        EXPECT_EQ(to_string(error), c.text) << c.error.stderr_tail;
        // A full disk reported by FFmpeg must answer to the same predicate as one hit by our own
        // writes, although here it is known only from FFmpeg's output.
        EXPECT_EQ(is_disk_full(error), c.full) << c.error.stderr_tail;
    }
    // A line of any length is cut, and shown as text.
    const DownloadError long_line =
        ffmpeg_error(media::FfmpegError::failed(1, std::string(100'000, 'x') + "\x1b[31m"), "/o");
    EXPECT_TRUE(to_string(long_line).starts_with("FFmpeg не смог обработать запись (FFmpeg: xxx"));
    EXPECT_TRUE(to_string(long_line).ends_with("…)"));
    // The limit counts bytes, not characters: each Cyrillic letter takes two in UTF-8, so the
    // Russian lead uses up more of the 400 than its length suggests.
    EXPECT_LT(to_string(long_line).size(), 400u);
    // A cancelled FFmpeg is the user's stop and not a failure, so it must become the error that is
    // not retried and outranks the others.
    EXPECT_EQ(ffmpeg_error(media::FfmpegError::cancelled(), "/o"), DownloadError::stopped());
}

}  // namespace
}  // namespace rurov::download
