#include "work_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "aligned_writer.hpp"
#include "rurov/core/settings.hpp"

namespace rurov::download {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

DownloadError refused(const std::filesystem::path& path) {
    return DownloadError::message(
        "Рабочая папка " + path.string() +
        " не может быть использована: это ссылка, файл или папка другого пользователя");
}

}  // namespace

Result<WorkFolder, DownloadError> WorkFolder::open(const std::filesystem::path& path) {
    // The folder the task's output goes to came from the settings when the
    // task was made, perhaps before they were checked: a NUL in it would cut
    // the path short for the system (and the folder before it would be made
    // private and written into), a relative one would land under the working
    // folder. It gets the settings' own check first.
    if (auto checked = core::check_download_folder(path.parent_path().native()); !checked)
        return fail(DownloadError::message(std::move(checked.error())));
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(download_error_from_io(ec));
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(download_error_from_io(last_error()));

    // O_NOFOLLOW refuses a link in the folder's own place; O_DIRECTORY a file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(refused(path));
        return fail(download_error_from_io(last_error()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(download_error_from_io(last_error()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(refused(path));
    // A file system that keeps no modes (FAT, whose mount options set them
    // all) refuses the change: the folder is as private as it can be there.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0 && errno != EPERM &&
        errno != ENOSYS && errno != EOPNOTSUPP) {
        return fail(download_error_from_io(last_error()));
    }
    return WorkFolder(path, std::move(fd));
}

Result<platform::UniqueFd, std::error_code> WorkFolder::open_file(std::string_view name, int flags,
                                                                  mode_t mode) const {
    const std::string plain(name);
    // Non-blocking, so that a pipe at the name never holds the job; no
    // O_TRUNC, so that nothing is cut before the file is known to be ours.
    platform::UniqueFd file(::openat(
        fd_.get(), plain.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file)
        return fail(last_error());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(last_error());
    if (!S_ISREG(st.st_mode))
        return fail(std::error_code(ENXIO, std::system_category()));
    // A second name elsewhere would carry what is written here out of the
    // folder.
    if (st.st_nlink != 1)
        return fail(std::error_code(EMLINK, std::system_category()));
    if ((flags & O_TRUNC) != 0 && st.st_size > 0 && ::ftruncate(file.get(), 0) != 0)
        return fail(last_error());
    return file;
}

std::optional<std::string> WorkFolderFiles::name_in_folder(
    const std::filesystem::path& path) const {
    if (path.parent_path() != folder_.path() || !path.has_filename())
        return std::nullopt;
    std::string name = path.filename().string();
    if (name == "." || name == "..")
        return std::nullopt;
    return name;
}

std::filesystem::path WorkFolderFiles::held(const std::string& name) const {
    return std::filesystem::path("/proc/self/fd") / std::to_string(folder_.fd()) / name;
}

Result<platform::UniqueFd, std::error_code> WorkFolderFiles::open(const std::filesystem::path& path,
                                                                  int flags, mode_t mode) {
    if (const auto name = name_in_folder(path))
        return folder_.open_file(*name, flags, mode);
    // The folder itself (to sync its entries): the descriptor held.
    if (path == folder_.path() && (flags & O_DIRECTORY) != 0 && (flags & O_ACCMODE) == O_RDONLY) {
        platform::UniqueFd again(::fcntl(folder_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!again)
            return fail(last_error());
        return again;
    }
    return inner_.open(path, flags, mode);
}

Status<std::error_code> WorkFolderFiles::remove(const std::filesystem::path& path) {
    const auto name = name_in_folder(path);
    if (!name)
        return inner_.remove(path);
    if (::unlinkat(folder_.fd(), name->c_str(), 0) != 0)
        return fail(last_error());
    return {};
}

Status<std::error_code> WorkFolderFiles::rename_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
    const auto from_name = name_in_folder(from);
    const auto to_name = name_in_folder(to);
    if (from_name && !to_name)
        return inner_.rename_replace(held(*from_name), to);
    if (!from_name || !to_name)
        return inner_.rename_replace(from, to);
    if (::renameat(folder_.fd(), from_name->c_str(), folder_.fd(), to_name->c_str()) != 0)
        return fail(last_error());
    return {};
}

Status<std::error_code> WorkFolderFiles::rename_noreplace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
    const auto name = name_in_folder(from);
    if (!name)
        return inner_.rename_noreplace(from, to);
    // A link in the finished file's place would be placed as a link to
    // whatever it names.
    struct stat st {};
    if (::fstatat(folder_.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(last_error());
    if (!S_ISREG(st.st_mode))
        return fail(std::error_code(ELOOP, std::system_category()));
    // The move itself names the file through the folder's descriptor, and
    // goes through `inner` so that its own checks (and a test's) apply.
    return inner_.rename_noreplace(held(*name), to);
}

bool grows_only_at_end(FileOps& files, const std::filesystem::path& folder) {
    const auto probe = folder / "grows.probe";
    auto fd = make_empty_file(files, probe);
    if (!fd)
        return false;
    auto grown = files.set_length(fd->get(), 1);
    fd->reset();
    (void)files.remove(probe);
    return !grown && length_refused(grown.error());
}

}  // namespace rurov::download
