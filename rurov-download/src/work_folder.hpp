#pragma once

// A task's work folder, held open for the length of a run. Task ids are
// predictable and download folders may be shared, so the folder is made
// private, and one that another user planted (a symbolic link, a file, a
// folder of theirs) is refused rather than written through.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {

class WorkFolder {
  public:
    // Creates the folder's parent folders as needed and the folder itself
    // with mode 0700, or takes the one a previous run left (made private
    // again). Refuses, with Message, a folder that is a symbolic link, is no
    // folder or belongs to another user; Write for any other failure.
    [[nodiscard]] static Result<WorkFolder, DownloadError> open(const std::filesystem::path& path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The folder's descriptor, O_DIRECTORY, valid while this object lives.
    [[nodiscard]] int fd() const { return fd_.get(); }

    // Opens the plain name `name` in this folder (openat with O_NOFOLLOW,
    // O_NONBLOCK and O_CLOEXEC added to `flags`, never waiting): a symbolic
    // link there fails with ELOOP, anything but a regular file with ENXIO, a
    // file with a second name (a hard link) with EMLINK; O_TRUNC cuts the
    // file only once it is known to be a plain file of the folder's own.
    [[nodiscard]] Result<platform::UniqueFd, std::error_code> open_file(std::string_view name,
                                                                        int flags,
                                                                        mode_t mode = 0600) const;

  private:
    WorkFolder(std::filesystem::path path, platform::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    platform::UniqueFd fd_;
};

// Whether files in `folder` grow only as they are written from their end: a
// file of its own there refuses a growing length (FAT through FUSE). There
// no file an earlier run wrote is written on again: fusefat refuses, or
// puts elsewhere, writes at the end of a file opened anew.
[[nodiscard]] bool grows_only_at_end(FileOps& files, const std::filesystem::path& folder);

// The file operations of one run, bound to its work folder: a file directly
// in the folder is opened, renamed and deleted relative to the folder's
// descriptor (a link in a file's place is refused with ELOOP), so that a
// folder swapped for a link after the check is never written through; the
// folder itself, opened to sync its entries, is the descriptor held. A
// finished file is moved out only when it is a regular file. Everything
// else goes to `inner`. Both must outlive this object.
class WorkFolderFiles final : public FileOps {
  public:
    WorkFolderFiles(const WorkFolder& folder, FileOps& inner) : folder_(folder), inner_(inner) {}

    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        return inner_.write_at(fd, data, offset);
    }
    Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                       std::span<const char> second,
                                                       std::uint64_t offset) override {
        return inner_.write_pair_at(fd, first, second, offset);
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        return inner_.set_length(fd, length);
    }
    Status<std::error_code> preallocate(int fd, std::uint64_t length) override {
        return inner_.preallocate(fd, length);
    }
    Result<std::size_t, std::error_code> copy_at(int in, std::uint64_t from, int out,
                                                 std::uint64_t offset, std::size_t max) override {
        return inner_.copy_at(in, from, out, offset, max);
    }
    Result<std::size_t, std::error_code> read_at(int fd, std::span<char> data,
                                                 std::uint64_t offset) override {
        return inner_.read_at(fd, data, offset);
    }
    Status<std::error_code> sync(int fd) override { return inner_.sync(fd); }
    Status<std::error_code> sync_folder(int fd) override { return inner_.sync_folder(fd); }
    Result<std::uint64_t, std::error_code> free_space(int fd) override {
        return inner_.free_space(fd);
    }

    Status<std::error_code> rename_noreplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override;
    Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override;
    Result<platform::UniqueFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                     mode_t mode = 0600) override;
    Status<std::error_code> remove(const std::filesystem::path& path) override;

  private:
    // The file `name` in the work folder, named through the folder's
    // descriptor, for a move out of it.
    [[nodiscard]] std::filesystem::path held(const std::string& name) const;
    // The name of `path` when it lies directly in the work folder.
    [[nodiscard]] std::optional<std::string> name_in_folder(
        const std::filesystem::path& path) const;

    const WorkFolder& folder_;
    FileOps& inner_;
};

}  // namespace rurov::download
