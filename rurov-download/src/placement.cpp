#include "placement.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "reservation.hpp"
#include "rurov/base/text.hpp"
#include "rurov/platform/files.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

constexpr int kLastNumber = 9999;
// How often the time-stamped name is tried when other files keep taking it.
constexpr int kStampTries = 1000;

}  // namespace

Result<std::filesystem::path, DownloadError> place_output(FileOps& files, Clock& clock,
                                                          const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          AlreadySynced synced) {
    // "dir/name/" names "name", as the path's components do.
    std::filesystem::path whole = target;
    if (!whole.has_filename() && whole.has_relative_path())
        whole = whole.parent_path();
    std::filesystem::path parent = whole.parent_path();
    if (whole.has_root_path() && whole == whole.root_path())
        parent = ".";

    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(download_error_from_io(ec));
    }

    // An empty reservation that a cut-off run of this task left under the
    // final name is given back first, so that the name is free again.
    settle_reservation(files, source.parent_path());

    // The file's bytes reach the disk before its name is given out: a task
    // stored completed never names a file of zeros after a power cut.
    if (synced == AlreadySynced::no) {
        auto file = files.open(source, O_RDONLY);
        if (!file)
            return fail(download_error_from_io(file.error()));
        if (auto synced = files.sync(file->get()); !synced)
            return fail(download_error_from_io(synced.error()));
    }

    const std::string name = placed_name(whole);

    // Tries one candidate: true when placed (and the new name on the disk),
    // false when the name is taken, or the move's failure.
    auto try_move = [&](const std::filesystem::path& candidate) -> Result<bool, DownloadError> {
        auto moved = files.rename_noreplace(source, candidate);
        if (!moved && moved.error() == std::errc::not_supported)
            moved = rename_by_reservation(files, source, candidate);
        if (moved) {
            if (auto synced = sync_folder(files, parent); !synced)
                return fail(download_error_from_io(synced.error()));
            (void)files.remove(reservation_note(source.parent_path()));
            return true;
        }
        if (moved.error() == std::errc::file_exists)
            return false;
        return fail(download_error_from_io(moved.error()));
    };

    const std::filesystem::path plain = parent / name;
    // A metadata query that fails for any reason leaves the name free; the
    // move reports whatever really stands in the way.
    if (!platform::name_taken(plain)) {
        auto placed = try_move(plain);
        if (!placed)
            return fail(std::move(placed.error()));
        if (*placed)
            return plain;
    }

    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    auto numbered = [&](std::int64_t n) {
        return parent / (stem + " (" + std::to_string(n) + ")" + extension);
    };

    for (int n = 2; n <= kLastNumber; ++n) {
        const std::filesystem::path candidate = numbered(n);
        if (platform::name_taken(candidate))
            continue;
        auto placed = try_move(candidate);
        if (!placed)
            return fail(std::move(placed.error()));
        if (*placed)
            return candidate;
    }

    // Every numbered name is taken: the time stamp, never overwriting either.
    std::int64_t stamp = std::max<std::int64_t>(clock.unix_millis(), 0);
    for (int tries = 0; tries < kStampTries; ++tries, ++stamp) {
        const std::filesystem::path candidate = numbered(stamp);
        auto placed = try_move(candidate);
        if (!placed)
            return fail(std::move(placed.error()));
        if (*placed)
            return candidate;
    }
    return fail(download_error_from_io(std::make_error_code(std::errc::file_exists)));
}

std::string placed_name(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
        name = "video.mp4";
    return name;
}

Status<DownloadError> check_name_accepted(WorkFolderFiles& folder,
                                          const std::filesystem::path& target) {
    const std::string name = placed_name(target);
    auto probe = folder.probe(name);
    if (probe)
        return {};
    const std::error_code& e = probe.error();
    if (e.category() != std::system_category())
        return {};
    switch (e.value()) {
        case EPERM:
        case EINVAL:
        case EILSEQ:
        case ENAMETOOLONG:
            return fail(
                DownloadError::message("Файловая система папки загрузок не принимает имя файла «" +
                                       name + "» - выберите для загрузок другой диск или папку"));
        case ENOSPC:
        case EDQUOT:
            return fail(download_error_from_io(e));
        default:
            // Taken already (a file of the work folder's own names), or a
            // refusal the placement will name itself.
            return {};
    }
}

}  // namespace rurov::download
