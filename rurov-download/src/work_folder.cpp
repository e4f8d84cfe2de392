#include "work_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rurov/core/settings.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/process.hpp"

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

// fusefat refuses a write, a create and a mkdir with EPERM once the disk is
// full: where the room left on `fd`'s file system is less than `wanted`
// bytes, or than one of its clusters (the file's block), that refusal is
// the full disk it stands for.
std::error_code full_disk_as_such(FileOps& files, int fd, std::error_code error,
                                  std::uint64_t wanted) {
    if (error != std::error_code(EPERM, std::system_category()))
        return error;
    struct stat st {};
    const std::uint64_t cluster =
        ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 1;
    const auto room = files.free_space(fd);
    if (room && *room < std::max(wanted, cluster))
        return {ENOSPC, std::system_category()};
    return error;
}

// Makes the folder `path` (its parent exists). A mkdir that fusefat refuses
// for a full disk leaves an empty folder of that name: it goes again, and
// the refusal is ENOSPC. EEXIST when something stands there already.
std::error_code make_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return {};
    std::error_code error = last_error();
    if (error != std::error_code(EPERM, std::system_category()))
        return error;
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    platform::UniqueFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above)
        return error;
    error = full_disk_as_such(*system_file_ops(), above.get(), error, 1);
    if (error == std::errc::no_space_on_device)
        (void)::unlinkat(above.get(), path.filename().c_str(), AT_REMOVEDIR);
    return error;
}

// Makes `path` and every folder missing on the way to it, as
// create_directories does. When the disk turns out full, the folders this
// call made go again.
std::error_code make_folders(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    struct stat st {};
    for (std::filesystem::path at = path; at.has_relative_path() && ::lstat(at.c_str(), &st) != 0;
         at = at.parent_path()) {
        if (errno != ENOENT)
            return last_error();
        missing.push_back(at);
    }
    // From the top down; `missing` runs from `path` up.
    for (std::size_t i = missing.size(); i-- > 0;) {
        const std::error_code made = make_folder(missing[i], 0777);
        if (!made || made == std::errc::file_exists)
            continue;
        if (made == std::errc::no_space_on_device) {
            for (std::size_t above = i + 1; above < missing.size(); ++above)
                (void)::rmdir(missing[above].c_str());
        }
        return made;
    }
    if (!std::filesystem::is_directory(path))
        return {ENOTDIR, std::system_category()};
    return {};
}

}  // namespace

bool length_refused(const std::error_code& error) {
    return error.category() == std::system_category() &&
           (error.value() == EPERM || error.value() == EOPNOTSUPP || error.value() == EINVAL);
}

Result<bool, std::error_code> probe_growth(FileOps& files, int folder_fd, std::string_view name) {
    const std::string plain(name);
    platform::UniqueFd file(
        ::openat(folder_fd, plain.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file)
        return fail(last_error());
    auto grown = files.set_length(file.get(), 1);
    file.reset();
    (void)::unlinkat(folder_fd, plain.c_str(), 0);
    return !grown && length_refused(grown.error());
}

bool probe_grows_only_at_end(FileOps& files, int folder_fd) {
    // Only a probe of a cut-off run stands at this name.
    (void)::unlinkat(folder_fd, std::string(kGrowthProbeName).c_str(), 0);
    auto grows = probe_growth(files, folder_fd, kGrowthProbeName);
    return !grows || *grows;
}

// The interface's own answer, for any folder: probed at every call.
bool FileOps::grows_only_at_end(const std::filesystem::path& folder) {
    platform::UniqueFd at(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !at || probe_grows_only_at_end(*this, at.get());
}

Result<WorkFolder, DownloadError> WorkFolder::open(const std::filesystem::path& path) {
    // The folder the task's output goes to came from the settings when the
    // task was made, perhaps before they were checked: a NUL in it would cut
    // the path short for the system (and the folder before it would be made
    // private and written into), a relative one would land under the working
    // folder. It gets the settings' own check first.
    if (auto checked = core::check_download_folder(path.parent_path().native()); !checked)
        return fail(DownloadError::message(std::move(checked.error())));
    if (path.has_parent_path()) {
        if (const std::error_code made = make_folders(path.parent_path()); made)
            return fail(download_error_from_io(made));
    }
    if (const std::error_code made = make_folder(path, 0700);
        made && made != std::errc::file_exists) {
        return fail(download_error_from_io(made));
    }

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
    auto file = platform::open_own_file(fd_.get(), std::string(name), flags, mode);
    if (!file)
        return fail(std::error_code(file.error().code, std::system_category()));
    return std::move(*file);
}

// What was written into the folder's files, each file known by its device
// and inode, and by the name it was last opened for writing under: runs of
// bytes written one after another, at most kRunBytes each, with the SHA-256
// of each. A write over part of a run takes that run out (its other bytes
// are no longer known here), and so does a length that cuts into it.
class WorkFolderFiles::Digests {
  public:
    using Key = std::pair<dev_t, ino_t>;
    using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;
    // A run as compared: where it lies and what its bytes hash to.
    struct Sealed {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        Digest digest{};
        unsigned int size = 0;
    };

    void wrote(Key key, std::uint64_t offset, std::span<const char> bytes) {
        std::lock_guard lock(mutex_);
        std::vector<Run>& runs = files_[key];
        if (!runs.empty()) {
            Run& last = runs.back();
            if (last.hash && last.offset + last.length == offset) {
                EVP_DigestUpdate(last.hash.get(), bytes.data(), bytes.size());
                last.length += bytes.size();
                if (last.length >= kRunBytes)
                    seal(last);
                return;
            }
        }
        const std::uint64_t end = offset + bytes.size();
        std::erase_if(runs,
                      [&](const Run& r) { return r.offset < end && offset < r.offset + r.length; });
        for (Run& r : runs) {
            if (r.hash)
                seal(r);
        }
        Run run;
        run.offset = offset;
        run.length = bytes.size();
        run.hash.reset(EVP_MD_CTX_new());
        if (!run.hash || EVP_DigestInit_ex(run.hash.get(), EVP_sha256(), nullptr) != 1)
            return;  // the bytes go unchecked rather than the write failing
        EVP_DigestUpdate(run.hash.get(), bytes.data(), bytes.size());
        const auto at = std::ranges::find_if(runs, [&](const Run& r) { return r.offset > offset; });
        runs.insert(at, std::move(run));
    }

    void cut(Key key, std::uint64_t length) {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(key);
        if (it != files_.end())
            std::erase_if(it->second, [&](const Run& r) { return r.offset + r.length > length; });
    }

    // The file `key` is now opened for writing under `name`; `empty`: it
    // holds no byte, so nothing written before under its key counts.
    void opened(const std::string& name, Key key, bool empty) {
        std::lock_guard lock(mutex_);
        names_[name] = key;
        if (empty)
            files_.erase(key);
    }

    void renamed(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex_);
        const auto it = names_.find(from);
        if (it == names_.end()) {
            names_.erase(to);
            return;
        }
        const Key key = it->second;
        names_.erase(it);
        names_[to] = key;
    }

    void removed(const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto it = names_.find(name);
        if (it == names_.end())
            return;
        files_.erase(it->second);
        names_.erase(it);
    }

    // The runs written into the file last opened for writing as `name`.
    std::vector<Sealed> runs_of(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<Sealed> out;
        const auto named = names_.find(name);
        if (named == names_.end())
            return out;
        const auto it = files_.find(named->second);
        if (it == files_.end())
            return out;
        for (const Run& r : it->second) {
            Sealed sealed{r.offset, r.length, r.digest, r.size};
            if (r.hash) {
                std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                             &EVP_MD_CTX_free);
                if (!copy || EVP_MD_CTX_copy_ex(copy.get(), r.hash.get()) != 1 ||
                    EVP_DigestFinal_ex(copy.get(), sealed.digest.data(), &sealed.size) != 1) {
                    continue;
                }
            }
            out.push_back(sealed);
        }
        return out;
    }

  private:
    // A run is sealed at this length, so that a later write over a part of
    // it takes little out of the comparison.
    static constexpr std::uint64_t kRunBytes = 4 << 20;

    struct Run {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        // While the run may grow; sealed into `digest` after.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{nullptr, &EVP_MD_CTX_free};
        Digest digest{};
        unsigned int size = 0;
    };

    static void seal(Run& r) {
        if (EVP_DigestFinal_ex(r.hash.get(), r.digest.data(), &r.size) != 1)
            r.size = 0;
        r.hash.reset();
    }

    std::mutex mutex_;
    std::map<Key, std::vector<Run>> files_;
    std::map<std::string, Key> names_;
};

namespace {

// The file `fd` is open on, and its length.
std::optional<std::pair<dev_t, ino_t>> identity(int fd, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    *size = static_cast<std::uint64_t>(st.st_size);
    return std::pair{st.st_dev, st.st_ino};
}

// The file `fd` is open on, as the kernel has it: after a write a FUSE file
// system (fusefat) would be asked for the whole of an fstat again, and the
// file behind a descriptor never changes.
std::optional<std::pair<dev_t, ino_t>> identity(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) != 0)
        return std::nullopt;
    return std::pair{static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                     static_cast<ino_t>(sx.stx_ino)};
}

}  // namespace

WorkFolderFiles::WorkFolderFiles(const WorkFolder& folder, FileOps& inner)
    : folder_(folder), inner_(inner), digests_(std::make_unique<Digests>()) {}

WorkFolderFiles::~WorkFolderFiles() = default;

void WorkFolderFiles::learn(bool grows_only_at_end) {
    Growth unknown = Growth::unknown;
    growth_.compare_exchange_strong(unknown,
                                    grows_only_at_end ? Growth::only_at_end : Growth::anywhere);
}

bool WorkFolderFiles::folder_grows_only_at_end() {
    if (growth_.load() == Growth::unknown) {
        std::lock_guard lock(probing_);
        if (growth_.load() == Growth::unknown)
            learn(probe_grows_only_at_end(inner_, folder_.fd()));
    }
    return growth_.load() == Growth::only_at_end;
}

bool WorkFolderFiles::grows_only_at_end(const std::filesystem::path& folder) {
    if (folder != folder_.path())
        return inner_.grows_only_at_end(folder);
    return folder_grows_only_at_end();
}

Status<std::error_code> WorkFolderFiles::probe(std::string_view name) {
    std::lock_guard lock(probing_);
    auto grows = probe_growth(inner_, folder_.fd(), name);
    if (!grows)
        return fail(full_disk_as_such(inner_, folder_.fd(), grows.error(), 1));
    learn(*grows);
    return {};
}

void WorkFolderFiles::learn_from_length(std::uint64_t before, std::uint64_t length,
                                        const Status<std::error_code>& result) {
    if (!result && length_refused(result.error()))
        learn(true);
    else if (result && length > before)
        learn(false);
}

Status<std::error_code> WorkFolderFiles::given_length(int fd, std::uint64_t length, bool ahead) {
    std::uint64_t before = 0;
    const bool tells = growth_.load() == Growth::unknown && identity(fd, &before);
    auto result = ahead ? inner_.preallocate(fd, length) : inner_.set_length(fd, length);
    if (tells)
        learn_from_length(before, length, result);
    if (result && growth_.load() == Growth::only_at_end) {
        if (const auto key = identity(fd))
            digests_->cut(*key, length);
    }
    return result;
}

Status<std::error_code> WorkFolderFiles::set_length(int fd, std::uint64_t length) {
    return given_length(fd, length, false);
}

Status<std::error_code> WorkFolderFiles::preallocate(int fd, std::uint64_t length) {
    return given_length(fd, length, true);
}

Result<std::size_t, std::error_code> WorkFolderFiles::write_at(int fd, std::span<const char> data,
                                                               std::uint64_t offset) {
    const bool keep = folder_grows_only_at_end();
    auto written = inner_.write_at(fd, data, offset);
    if (!written)
        return fail(full_disk_as_such(inner_, fd, written.error(), data.size()));
    if (keep && *written > 0) {
        if (const auto key = identity(fd))
            digests_->wrote(*key, offset, data.first(*written));
    }
    return written;
}

Result<std::size_t, std::error_code> WorkFolderFiles::write_pair_at(int fd,
                                                                    std::span<const char> first,
                                                                    std::span<const char> second,
                                                                    std::uint64_t offset) {
    if (!folder_grows_only_at_end()) {
        auto written = inner_.write_pair_at(fd, first, second, offset);
        if (!written)
            return fail(
                full_disk_as_such(inner_, fd, written.error(), first.size() + second.size()));
        return written;
    }
    // One by one, each kept as written.
    return FileOps::write_pair_at(fd, first, second, offset);
}

Result<std::size_t, std::error_code> WorkFolderFiles::copy_at(int in, std::uint64_t from, int out,
                                                              std::uint64_t offset,
                                                              std::size_t max) {
    if (!folder_grows_only_at_end()) {
        auto copied = inner_.copy_at(in, from, out, offset, max);
        if (!copied)
            return fail(full_disk_as_such(inner_, out, copied.error(), 1));
        return copied;
    }
    // Through memory, so that the bytes copied are kept as written.
    std::vector<char> buffer(std::min<std::size_t>(max, std::size_t{1} << 20));
    auto read = inner_.read_at(in, buffer, from);
    if (!read || *read == 0)
        return read;
    return write_at(out, std::span<const char>(buffer.data(), *read), offset);
}

Result<bool, std::error_code> WorkFolderFiles::reads_back_as_written(
    const std::filesystem::path& path) {
    if (growth_.load() != Growth::only_at_end)
        return true;
    const auto name = name_in_folder(path);
    if (!name)
        return inner_.reads_back_as_written(path);
    const auto runs = digests_->runs_of(*name);
    if (runs.empty())
        return true;
    auto file = folder_.open_file(*name, O_RDONLY);
    if (!file)
        return fail(file.error());
    std::vector<char> buffer(std::size_t{1} << 20);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!hash)
        return fail(std::make_error_code(std::errc::not_enough_memory));
    for (const Digests::Sealed& run : runs) {
        if (EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
            return fail(std::make_error_code(std::errc::not_enough_memory));
        std::uint64_t at = run.offset;
        const std::uint64_t end = run.offset + run.length;
        while (at < end) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
            auto read = inner_.read_at(file->get(), std::span<char>(buffer.data(), want), at);
            if (!read) {
                if (read.error() == std::errc::interrupted)
                    continue;
                return fail(read.error());
            }
            if (*read == 0)
                return false;  // shorter than what was written
            EVP_DigestUpdate(hash.get(), buffer.data(), *read);
            at += *read;
        }
        Digests::Digest digest{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(hash.get(), digest.data(), &size) != 1)
            return fail(std::make_error_code(std::errc::not_enough_memory));
        if (size != run.size || std::memcmp(digest.data(), run.digest.data(), size) != 0)
            return false;
    }
    return true;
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
    if (const auto name = name_in_folder(path)) {
        auto opened = folder_.open_file(*name, flags, mode);
        if (!opened && (flags & O_CREAT) != 0)
            return fail(full_disk_as_such(inner_, folder_.fd(), opened.error(), 1));
        if (opened && (flags & O_ACCMODE) != O_RDONLY) {
            std::uint64_t size = 0;
            if (const auto key = identity(opened->get(), &size))
                digests_->opened(*name, *key, size == 0);
        }
        return opened;
    }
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
    digests_->removed(*name);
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
    digests_->renamed(*from_name, *to_name);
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

Result<ToolOutputs, DownloadError> ToolOutputs::make(FileOps& files,
                                                     const std::filesystem::path& work_dir) {
    auto work = files.open(work_dir, O_RDONLY | O_DIRECTORY);
    if (!work)
        return fail(download_error_from_io(work.error()));
    // A name no one can know before: one that is taken (planted, or left by
    // a run that was killed) is passed over, never used.
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "tool-%08x%08x", random(), random());
        if (::mkdirat(work->get(), name, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(download_error_from_io(last_error()));
        }
        platform::UniqueFd own(
            ::openat(work->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!own) {
            const std::error_code error = last_error();
            (void)::unlinkat(work->get(), name, AT_REMOVEDIR);
            return fail(download_error_from_io(error));
        }
        return ToolOutputs(files, work_dir / name, std::move(*work), std::move(own));
    }
    return fail(download_error_from_io(std::make_error_code(std::errc::file_exists)));
}

ToolOutputs::~ToolOutputs() {
    if (!own_)
        return;
    // What the tool left (a file of a failed run, a link someone planted):
    // the names go, never what they name.
    if (DIR* dir = ::fdopendir(::fcntl(own_.get(), F_DUPFD_CLOEXEC, 0))) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names)
            (void)::unlinkat(own_.get(), name.c_str(), 0);
    }
    (void)::unlinkat(work_.get(), path_.filename().c_str(), AT_REMOVEDIR);
}

Status<DownloadError> ToolOutputs::take(std::string_view name, const std::filesystem::path& to) {
    if (auto moved = files_->rename_replace(path(name), to); !moved)
        return fail(download_error_from_io(moved.error()));
    if (!plain_file_size(*files_, to)) {
        (void)files_->remove(to);
        return fail(DownloadError::write("на месте файла, записанного FFmpeg, оказалось другое: " +
                                         to.string()));
    }
    return {};
}

namespace {

// `fd` moved where a tool can be handed it (platform::lift_for_tools).
Result<platform::UniqueFd, DownloadError> lifted_for_tools(platform::UniqueFd fd) {
    auto lifted = platform::lift_for_tools(std::move(fd));
    if (!lifted)
        return fail(
            download_error_from_io(std::error_code(lifted.error().code, std::system_category())));
    return std::move(*lifted);
}

// `opened`, the run's own file `name`, lifted for the tools where it is the
// plain file with one name it must be; planted_error where it is not.
Result<platform::UniqueFd, DownloadError> plain_for_tools(platform::UniqueFd opened,
                                                          const std::filesystem::path& name) {
    if (auto own = platform::check_own_file(opened.get()); !own)
        return fail(open_refusal(name, std::error_code(own.error().code, std::system_category())));
    return lifted_for_tools(std::move(opened));
}

}  // namespace

std::filesystem::path ToolOutputs::held(std::string_view name) const {
    return std::filesystem::path(platform::descriptor_path(own_.get())) / name;
}

Result<int, DownloadError> ToolOutputs::create(std::string_view name) {
    const std::string plain(name);
    platform::UniqueFd made(::openat(own_.get(), plain.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
        if (errno == EEXIST)
            return fail(planted_error(path(name)));
        return fail(download_error_from_io(last_error()));
    }
    auto lifted = lifted_for_tools(std::move(made));
    if (!lifted)
        return fail(std::move(lifted.error()));
    kept_.push_back(std::move(*lifted));
    return kept_.back().get();
}

Status<DownloadError> ToolOutputs::take(std::string_view name, const std::filesystem::path& to,
                                        const platform::UniqueFd& made) {
    struct stat ours {};
    if (::fstat(made.get(), &ours) != 0)
        return fail(download_error_from_io(last_error()));
    const std::string plain(name);
    const std::string to_name = to.filename().string();
    if (ours.st_nlink == 0)
        return fail(planted_error(path(name)));  // its last name was taken from it

    // The file itself gets a second name in the work folder, which is then
    // moved onto `to`: what stands at `name` by now plays no part.
    char spare[40];
    std::random_device random;
    std::snprintf(spare, sizeof spare, ".taken-%08x%08x", random(), random());
    const std::string through = "/proc/self/fd/" + std::to_string(made.get());
    if (to.parent_path() == path_.parent_path() &&
        ::linkat(AT_FDCWD, through.c_str(), work_.get(), spare, AT_SYMLINK_FOLLOW) == 0) {
        if (::renameat(work_.get(), spare, work_.get(), to_name.c_str()) != 0) {
            const std::error_code error = last_error();
            (void)::unlinkat(work_.get(), spare, 0);
            return fail(download_error_from_io(error));
        }
        (void)::unlinkat(own_.get(), plain.c_str(), 0);
        return {};
    }
    if (errno == ENOENT)
        return fail(planted_error(path(name)));

    // No second names here (FAT through FUSE): the file is moved by its
    // name, which must name it before the move and after it.
    if (!platform::still_names(own_.get(), plain, made.get()))
        return fail(planted_error(path(name)));
    if (auto taken = take(name, to); !taken)
        return taken;
    if (!platform::still_names(work_.get(), to_name, made.get())) {
        (void)files_->remove(to);
        return fail(planted_error(path(name)));
    }
    return {};
}

DownloadError planted_error(const std::filesystem::path& name) {
    // A name reached through a tool folder's descriptor (ToolOutputs::held)
    // is said by the folder's own path.
    return DownloadError::message("На месте файла " + platform::shown_name(name) +
                                  " оказалось другое: его подменила другая программа");
}

Result<platform::UniqueFd, DownloadError> hold_plain_file(FileOps& files,
                                                          const std::filesystem::path& file) {
    auto opened = files.open(file, O_RDONLY | O_NONBLOCK);
    if (!opened)
        return fail(open_refusal(file, opened.error()));
    return plain_for_tools(std::move(*opened), file);
}

DownloadError open_refusal(const std::filesystem::path& name, const std::error_code& error) {
    const int code = error.value();
    if (code == ELOOP || code == ENXIO || code == EMLINK || code == ENOENT)
        return planted_error(name);
    return download_error_from_io(error);
}

std::optional<std::uint64_t> plain_file_size(FileOps& files, const std::filesystem::path& path) {
    auto file = files.open(path, O_RDONLY | O_NONBLOCK);
    if (!file || !platform::is_own_file(file->get()))
        return std::nullopt;
    auto size = files.size_of(file->get());
    return size ? std::optional(*size) : std::nullopt;
}

}  // namespace rurov::download
