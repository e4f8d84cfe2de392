/*
 * Creates missing folders and the database file with owner-only permissions, and takes group and
 * other access off database files already there. Folder creation stops at the first failure and
 * reports it, while the file step reports nothing. The two entry points share no state.
 */
#include "private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rurov/core/file_errors.hpp"

namespace rurov::db::detail {

namespace {

[[nodiscard]] std::string folder_error(const std::filesystem::path& folder, int code) {
    return "не удалось создать папку " + folder.string() + ": " + core::file_error_text(code);
}

void restrict_mode(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Clears the group and other bits but keeps the owner's, so 0644 becomes 0600 and 0440 becomes
    // 0400.
    if ((st.st_mode & 077) != 0)
        (void)::chmod(file.c_str(), st.st_mode & 0700);
}

}  // namespace

Status<std::string> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty())
            continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return fail(folder_error(prefix, ENOTDIR));
        }
        if (errno != ENOENT)
            return fail(folder_error(prefix, errno));
        // EEXIST is let through because another process may create the folder between the stat
        // above and this call.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(folder_error(prefix, errno));
    }
    return {};
}

void prepare_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        restrict_mode(std::filesystem::path(path.string() + suffix));
    }
}

}  // namespace rurov::db::detail
