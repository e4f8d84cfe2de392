#pragma once

// A task's work folder, held open for the length of a run. Task ids are
// predictable and download folders may be shared, so the folder is made
// private, and one that another user planted (a symbolic link, a file, a
// folder of theirs) is refused rather than written through.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {

// Whether the file system refused to size a file ahead (FAT through FUSE
// has neither fallocate nor a growing ftruncate): a file there grows only
// as it is written, and without trouble only from its end. A full disk is
// no refusal of the length.
[[nodiscard]] bool length_refused(const std::error_code& error);

// The name of the probe file below when no name of the run's own is at hand.
inline constexpr std::string_view kGrowthProbeName = "grows.probe";

// Asks the file system of the open folder `folder_fd` whether its files
// grow only at their end (FileOps::grows_only_at_end): the plain file `name`
// is made there (never one that stands there already, nor through a link),
// given a length of 1 through `files` and removed. The create's failure
// when it cannot be made; else true where the length is refused (EPERM,
// EOPNOTSUPP, EINVAL).
[[nodiscard]] Result<bool, std::error_code> probe_growth(FileOps& files, int folder_fd,
                                                         std::string_view name);

// The same under kGrowthProbeName, one that a cut-off run left removed
// first; a probe that cannot be made answers true, the safe answer: a folder
// that cannot tell is taken as the one that grows files only at their end.
[[nodiscard]] bool probe_grows_only_at_end(FileOps& files, int folder_fd);

class WorkFolder {
  public:
    // Creates the folder's parent folders as needed and the folder itself
    // with mode 0700, or takes the one a previous run left (made private
    // again). Refuses, with Message, a folder that is a symbolic link, is no
    // folder or belongs to another user; Write for any other failure. A
    // folder refused with EPERM where less than a cluster is free is the
    // full disk (fusefat's answer to a full disk), and what the refused
    // mkdir left of it (fusefat leaves an empty folder) goes again.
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

// The file operations of one run, bound to its work folder: a file directly
// in the folder is opened, renamed and deleted relative to the folder's
// descriptor (a link in a file's place is refused with ELOOP), so that a
// folder swapped for a link after the check is never written through; the
// folder itself, opened to sync its entries, is the descriptor held. A
// finished file is moved out only when it is a regular file. Everything
// else goes to `inner`. Both must outlive this object.
//
// It is also where the run learns, once, whether the folder's files grow
// only at their end (FileOps::grows_only_at_end): from the probe of the
// final file's name (probe), or from the first length that grows a file,
// granted or refused, or else from a probe of its own before the first
// write. The probes go through the folder's descriptor and `inner`, never
// through these operations. Where files grow only at their end it keeps a
// digest of every write into a file of the folder, so that a finished file
// can be read back and compared (reads_back_as_written); elsewhere it keeps
// nothing and reads nothing.
//
// A write, or a create, that fusefat refuses with EPERM where less than a
// cluster (or less than the write) is free is the full disk it stands for
// (ENOSPC).
class WorkFolderFiles final : public FileOps {
  public:
    WorkFolderFiles(const WorkFolder& folder, FileOps& inner);
    ~WorkFolderFiles() override;
    WorkFolderFiles(const WorkFolderFiles&) = delete;
    WorkFolderFiles& operator=(const WorkFolderFiles&) = delete;

    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override;
    Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                       std::span<const char> second,
                                                       std::uint64_t offset) override;
    Status<std::error_code> set_length(int fd, std::uint64_t length) override;
    Status<std::error_code> preallocate(int fd, std::uint64_t length) override;
    Result<std::size_t, std::error_code> copy_at(int in, std::uint64_t from, int out,
                                                 std::uint64_t offset, std::size_t max) override;
    Result<std::size_t, std::error_code> read_at(int fd, std::span<char> data,
                                                 std::uint64_t offset) override {
        return inner_.read_at(fd, data, offset);
    }
    Status<std::error_code> sync(int fd) override { return inner_.sync(fd); }
    Status<std::error_code> sync_folder(int fd) override { return inner_.sync_folder(fd); }
    Result<std::uint64_t, std::error_code> free_space(int fd) override {
        return inner_.free_space(fd);
    }
    Result<std::uint64_t, std::error_code> size_at(const std::filesystem::path& path) override {
        return inner_.size_at(path);
    }
    Result<std::uint64_t, std::error_code> size_of(int fd) override { return inner_.size_of(fd); }

    Status<std::error_code> rename_noreplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override;
    Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override;
    Result<platform::UniqueFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                     mode_t mode = 0600) override;
    Status<std::error_code> remove(const std::filesystem::path& path) override;

    // For the work folder: learnt once (the first call may probe). Any
    // other folder is asked of `inner`.
    bool grows_only_at_end(const std::filesystem::path& folder) override;
    // Makes the plain file `name` in the folder, where nothing stands at
    // that name, and removes it: the create's failure (a full disk as
    // ENOSPC) when the file system takes no file of that name. A file made
    // also tells, given a length, whether files there grow only at their
    // end, unless that is known already.
    [[nodiscard]] Status<std::error_code> probe(std::string_view name);
    // For a file in the work folder whose writes were kept: read back and
    // compared, write by write (a write that later ones covered in part is
    // not compared).
    Result<bool, std::error_code> reads_back_as_written(const std::filesystem::path& path) override;

  private:
    class Digests;
    enum class Growth : int { unknown, anywhere, only_at_end };

    // The work folder's answer, learnt now when it is not known yet.
    bool folder_grows_only_at_end();
    void learn(bool grows_only_at_end);
    // Learns the answer from a length of `length` given to `fd`, which
    // was `before` bytes long, and granted or refused as `result` says.
    void learn_from_length(std::uint64_t before, std::uint64_t length,
                           const Status<std::error_code>& result);
    Status<std::error_code> given_length(int fd, std::uint64_t length, bool ahead);

    // The file `name` in the work folder, named through the folder's
    // descriptor, for a move out of it.
    [[nodiscard]] std::filesystem::path held(const std::string& name) const;
    // The name of `path` when it lies directly in the work folder.
    [[nodiscard]] std::optional<std::string> name_in_folder(
        const std::filesystem::path& path) const;

    const WorkFolder& folder_;
    FileOps& inner_;
    std::atomic<Growth> growth_{Growth::unknown};
    std::mutex probing_;                // one probe at a time
    std::unique_ptr<Digests> digests_;  // where files grow only at their end
};

// A folder made for the files of one tool run (FFmpeg's) inside the work
// folder, at that instant and exclusively under a name of its own, so that
// no name the tool opens was there before it: a link or a pipe planted at a
// fixed name of the work folder is never written through or waited on. A
// finished file is taken out of it only as a plain file with one name. The
// folder goes, with whatever is left in it, when this object goes. Used on
// the job's thread.
class ToolOutputs {
  public:
    // Makes the folder in `work_dir` through `files` (mode 0700); Write with
    // the system's words when it cannot be made.
    [[nodiscard]] static Result<ToolOutputs, DownloadError> make(
        FileOps& files, const std::filesystem::path& work_dir);
    ToolOutputs(ToolOutputs&& other) noexcept = default;
    ToolOutputs& operator=(ToolOutputs&&) = delete;
    ~ToolOutputs();

    // The path of the file `name` in this folder, as it is named.
    [[nodiscard]] std::filesystem::path path(std::string_view name) const { return path_ / name; }

    // The same file reached through this folder's descriptor
    // (platform::descriptor_path), whatever has become of the folder's name:
    // what a tool's job names it by, and what the run opens it by. Valid in
    // this process while this object lives.
    [[nodiscard]] std::filesystem::path held(std::string_view name) const;

    // Makes the plain file `name` here, new (never where anything stands at
    // the name), and keeps it open while this object lives: the descriptor,
    // to write, and to hand to a tool at its number (descriptor_path).
    [[nodiscard]] Result<int, DownloadError> create(std::string_view name);

    // Moves the tool's file `name` onto `to` in the work folder, replacing
    // the name there (never what a link there names), and checks what now
    // stands at `to`: a plain file with one name, else Write.
    [[nodiscard]] Status<DownloadError> take(std::string_view name,
                                             const std::filesystem::path& to);

    // The same for the file the tool wrote through `made` (media::
    // run_ffmpeg's output): the file itself is given the name `to` where
    // the file system takes a second name, whatever stands at `name` by
    // now; elsewhere what is moved must be that file. A file whose name
    // was taken from it, or another one in its place, fails with Message:
    // something planted is said, never run again.
    [[nodiscard]] Status<DownloadError> take(std::string_view name, const std::filesystem::path& to,
                                             const platform::UniqueFd& made);

  private:
    ToolOutputs(FileOps& files, std::filesystem::path path, platform::UniqueFd work,
                platform::UniqueFd own)
        : files_(&files), path_(std::move(path)), work_(std::move(work)), own_(std::move(own)) {}

    FileOps* files_;
    std::filesystem::path path_;
    platform::UniqueFd work_;  // the work folder
    platform::UniqueFd own_;   // this folder
    std::vector<platform::UniqueFd> kept_;
};

// The text of a file planted in place of one of the run's own: "На месте
// файла {name} оказалось другое ...", a Message.
[[nodiscard]] DownloadError planted_error(const std::filesystem::path& name);

// Why the run's own file `name` did not open with `error`: planted_error
// where the name is gone, a link or a pipe without a writer (what opening
// never through a link and never waiting says of them), else the file
// error's own text.
[[nodiscard]] DownloadError open_refusal(const std::filesystem::path& name,
                                         const std::error_code& error);

// The run's own file `file`, opened through `files` to be read as the plain
// file with one name it must be (never through a link, never waiting on a
// pipe) and lifted where a tool can be handed it (platform::lift_for_tools):
// what is read of it by the run and by every tool is that file, whatever is
// put at its name later. planted_error where anything else stands there.
[[nodiscard]] Result<platform::UniqueFd, DownloadError> hold_plain_file(
    FileOps& files, const std::filesystem::path& file);

// The size of the file at `path` when it is a plain file with one name
// (opened through `files`, never waiting on a pipe); none for anything else
// at the name, or none at all.
[[nodiscard]] std::optional<std::uint64_t> plain_file_size(FileOps& files,
                                                           const std::filesystem::path& path);

}  // namespace rurov::download
