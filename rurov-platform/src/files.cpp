/*
 * Reads and writes whole files with plain POSIX calls and answers small questions about paths. In
 * write_file_atomically, create_temp_file makes a file beside the target, write_all and sync_data
 * bring the bytes to disk, and a rename gives it the final name, so readers find either the old
 * contents or the new. Syncing the folder entry is a separate step, done by calling sync_folder.
 */
#include "rurov/platform/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

namespace rurov::platform {

Status<OsError> write_all(int fd, std::string_view data, WriteCall call) {
    while (!data.empty()) {
        const ssize_t n = call(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        // A write that takes nothing would repeat for ever.
        if (n == 0)
            return fail(OsError{EIO});
        // One call may take only part: if 4 of 10 bytes were written, the next round offers the
        // other 6. After an error the file may therefore hold a beginning of the data.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// fdatasync also writes the metadata needed to read the data back, such as a new size, but may
// leave out the timestamps.
Status<OsError> sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            return fail(last_os_error());
    }
    return {};
}

Status<OsError> sync_folder(int fd) {
    while (::fsync(fd) != 0) {
        // These codes are taken as "this folder cannot be synced" and count as success, so success
        // does not prove that a sync took place.
        if (errno == EINVAL || errno == ENOTSUP || errno == EBADF)
            return {};
        if (errno != EINTR)
            return fail(last_os_error());
    }
    return {};
}

Status<OsError> sync_folder(const std::filesystem::path& path) {
    // The parent path of a bare file name is empty and means the current folder.
    const UniqueFd folder(
        ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail(last_os_error());
    return sync_folder(folder.get());
}

Result<TempFile, OsError> create_temp_file(const std::filesystem::path& folder,
                                           std::string_view prefix, mode_t mode) {
    // mkostemp overwrites the six X in place, so the name must be a writable string; afterwards it
    // holds the real file name.
    std::string name = (folder / (std::string(prefix) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return fail(last_os_error());
    // mkostemp creates the file with mode 0600. Unlike a mode given at creation, the one set here
    // is not reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0) {
        // Saved first, since unlink may change errno.
        const OsError error = last_os_error();
        ::unlink(name.c_str());
        return fail(error);
    }
    return TempFile{std::move(fd), std::filesystem::path(std::move(name))};
}

// The temporary file lies in the target's own folder because rename cannot cross file systems. For
// "notes.txt" it is named like ".notes.txt.Ab12Cd".
Status<OsError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode) {
    auto temp = create_temp_file(path.parent_path(), "." + path.filename().string() + ".", mode);
    if (!temp)
        return fail(temp.error());
    auto fail_and_remove = [&](OsError error) -> Status<OsError> {
        temp->fd.reset();
        ::unlink(temp->path.c_str());
        return fail(error);
    };
    if (auto written = write_all(temp->fd.get(), bytes); !written)
        return fail_and_remove(written.error());
    if (auto synced = sync_data(temp->fd.get()); !synced)
        return fail_and_remove(synced.error());
    // Some file systems report a failed write only at close, so it is checked before the rename.
    // release() gives up ownership to prevent a second close, and after EINTR Linux has already
    // closed the descriptor.
    if (::close(temp->fd.release()) != 0 && errno != EINTR)
        return fail_and_remove(last_os_error());
    if (::rename(temp->path.c_str(), path.c_str()) != 0)
        return fail_and_remove(last_os_error());
    return {};
}

Result<std::string, ReadFileError> read_file_bounded(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
    const auto os_failure = [] {
        return fail(ReadFileError{ReadFileError::Kind::os, last_os_error()});
    };
    // Non-blocking, so that opening a pipe with no writer does not wait.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return os_failure();
    // The open descriptor is examined, not the path, so the checks concern the very file that is
    // read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return os_failure();
    if (!S_ISREG(st.st_mode))
        return fail(ReadFileError{ReadFileError::Kind::not_regular, {}});
    // A file of exactly `max_bytes` is accepted. This spares reading a file already known to be
    // too large; the loop below enforces the limit on what really arrives.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return fail(ReadFileError{ReadFileError::Kind::too_large, {}});
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_failure();
        }
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes)  // grew while being read
            return fail(ReadFileError{ReadFileError::Kind::too_large, {}});
    }
}

// Follows symbolic links, so a link to nothing is `missing`, as is a path that stat may not
// examine.
PathKind path_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return PathKind::missing;
    if (S_ISDIR(st.st_mode))
        return PathKind::folder;
    if (S_ISREG(st.st_mode))
        return PathKind::regular;
    return PathKind::other;
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Does not follow links: a dangling link still occupies its name, although path_kind calls it
// missing.
bool name_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace rurov::platform
