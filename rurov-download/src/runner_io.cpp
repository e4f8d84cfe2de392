/*
 * Wraps Linux file calls so that a failure comes back as a std::error_code, and builds the steps
 * of storing a download on top of them. FileOps holds the general bodies, SystemFileOps replaces
 * four of them, and system_file_ops hands out one shared instance. The free functions below take a
 * FileOps& and do their reading, writing, cutting and removing through it. Reads and writes name
 * their offset, so no call depends on a descriptor's current position. A single write may be short
 * or interrupted; write_all_at is the loop that finishes it.
 */
#include "rurov/download/runner_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rurov/platform/files.hpp"
#include "rurov/platform/own_files.hpp"

namespace rurov::download {
namespace {

// Has to run straight after the failed call, before anything else can change errno. The system
// category lets callers compare the result with std::errc values or with raw errno numbers.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// The outcome of a call that returns 0 or sets errno.
Status<std::error_code> checked(int result) {
    // The system call is made as the argument of this function, so errno still belongs to it here.
    if (result != 0)
        return fail(last_error());
    return {};
}

// Gives the plain kernel calls for writing, sets the length with ftruncate and reserves blocks
// with fallocate. What it does not override, such as reading, renaming and syncing, comes from the
// FileOps bodies below.
class SystemFileOps final : public FileOps {
  public:
    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        // May store fewer bytes than asked, and EINTR is handed back rather than retried;
        // write_all_at deals with both.
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0)
            return fail(last_error());
        return static_cast<std::size_t>(n);
    }

    Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                       std::span<const char> second,
                                                       std::uint64_t offset) override {
        // iovec has no const form; pwritev reads from these buffers and does not change them, so
        // the casts do no harm.
        const iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                                {const_cast<char*>(second.data()), second.size()}};
        const ssize_t n = ::pwritev(fd, parts, 2, static_cast<off_t>(offset));
        if (n < 0)
            return fail(last_error());
        return static_cast<std::size_t>(n);
    }

    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        // Works both ways: a longer file loses its tail, a shorter one grows with bytes that read
        // as zero.
        if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
            return fail(last_error());
        return {};
    }

    Status<std::error_code> preallocate(int fd, std::uint64_t length) override {
        // Reserved blocks are only a saving: where they cannot be had (a file
        // system without fallocate, not enough room), the length alone does.
        if (length > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0)
            return {};
        // Also the way for length 0, which fallocate rejects. The two ways differ for a file
        // already longer than `length`: ftruncate cuts it, while fallocate leaves its size alone.
        return set_length(fd, length);
    }
};

}  // namespace

// Joins two separate writes and reports their sum, as one gathered write would. With 10 bytes in
// `first`, 5 in `second` and offset 100, the second write goes to 110 and a full success returns
// 15.
Result<std::size_t, std::error_code> FileOps::write_pair_at(int fd, std::span<const char> first,
                                                            std::span<const char> second,
                                                            std::uint64_t offset) {
    if (first.empty())
        return write_at(fd, second, offset);
    auto written = write_at(fd, first, offset);
    // After a short first write `second` must wait: written now, it would lie beyond a gap the
    // count cannot express.
    if (!written || *written < first.size() || second.empty())
        return written;
    auto more = write_at(fd, second, offset + first.size());
    if (!more)
        return first.size();  // a short write; the caller goes on from there
    return first.size() + *more;
}

// Reserves nothing by itself; an implementation that can reserve blocks overrides it.
Status<std::error_code> FileOps::preallocate(int fd, std::uint64_t length) {
    return set_length(fd, length);
}

Status<std::error_code> FileOps::rename_exclusive(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    // The kernel checks the target name and renames in one step, so a file that appears at `to`
    // meanwhile gives EEXIST and is not overwritten.
    return checked(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

Status<std::error_code> FileOps::hard_link(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    return checked(::link(from.c_str(), to.c_str()));
}

// Tries the exclusive rename, then a hard link plus removal of the old name, and reports
// not_supported when the file system offers neither. Each fallback is taken just for errors that
// mean "not offered here"; a taken name (EEXIST) goes back to the caller at once.
Status<std::error_code> FileOps::rename_noreplace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    auto lacks = [](const std::error_code& e, std::initializer_list<int> codes) {
        return e.category() == std::system_category() &&
               std::find(codes.begin(), codes.end(), e.value()) != codes.end();
    };
    auto moved = rename_exclusive(from, to);
    if (moved || !lacks(moved.error(), {EINVAL, ENOSYS, ENOTSUP}))
        return moved;
    // A file system without the flag: a hard link refuses a taken name
    // just the same, then the old name goes.
    if (auto linked = hard_link(from, to); linked) {
        // Between link and unlink the file has both names. If the old one cannot go, the new one
        // is taken back, so that a failed move leaves the file where it was.
        if (auto unlinked = remove(from); !unlinked) {
            (void)remove(to);
            return unlinked;
        }
        return {};
    } else if (!lacks(linked.error(), {EPERM, ENOSYS, ENOTSUP})) {
        return linked;
    }
    // Nor hard links: placing there takes a reservation of the name
    // (rename_by_reservation), which needs the work folder's note.
    return fail(std::make_error_code(std::errc::not_supported));
}

Status<std::error_code> FileOps::rename_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    // Unlike rename_noreplace, an existing file at `to` is replaced, in one step.
    return checked(::rename(from.c_str(), to.c_str()));
}

// Copies at most `max` bytes and returns how many, which may be fewer; 0 means nothing was left to
// read at `from`. The caller advances both offsets and calls again.
Result<std::size_t, std::error_code> FileOps::copy_at(int in, std::uint64_t from, int out,
                                                      std::uint64_t offset, std::size_t max) {
    for (;;) {
        // The kernel advances the offsets it is given, so it gets fresh copies in each round and
        // the descriptors' own positions stay put.
        auto at = static_cast<off_t>(from);
        auto to = static_cast<off_t>(offset);
        const ssize_t n = ::copy_file_range(in, &at, out, &to, max, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        // These codes say that the kernel will not copy between this pair of files, so the copy
        // goes through memory. A descriptor that is really unusable fails again there and is
        // reported then.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF) {
            return fail(last_error());
        }
        break;
    }
    // Not offered between these two files: through memory.
    std::vector<char> buffer(std::min<std::size_t>(max, 1 << 20));
    // The buffer caps one call at 1 MiB: a request for 5 MiB returns 1 MiB at most.
    Result<std::size_t, std::error_code> n = 0;
    do {
        n = read_at(in, buffer, from);
    } while (!n && n.error() == std::errc::interrupted);
    if (!n)
        return n;
    // Stores everything that was read before returning, so the count never includes bytes still
    // missing from `out`.
    if (auto written = write_all_at(*this, out, {buffer.data(), *n}, offset); !written)
        return fail(written.error());
    return *n;
}

Status<std::error_code> FileOps::sync(int fd) {
    // The platform error carries an errno number; it is put in the system category to compare like
    // the errors of the other calls.
    if (auto synced = platform::sync_data(fd); !synced)
        return fail(std::error_code(synced.error().code, std::system_category()));
    return {};
}

Status<std::error_code> FileOps::sync_folder(int fd) {
    if (auto synced = platform::sync_folder(fd); !synced)
        return fail(std::error_code(synced.error().code, std::system_category()));
    return {};
}

Result<std::size_t, std::error_code> FileOps::read_at(int fd, std::span<char> data,
                                                      std::uint64_t offset) {
    // Can return less than the span holds, and returns 0 at the end of the file; read_bytes_at
    // loops over it for that reason.
    const ssize_t n = ::pread(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0)
        return fail(last_error());
    return static_cast<std::size_t>(n);
}

// Starts writing the range's dirty pages without waiting for them. It promises nothing about
// durability, which is what sync is for, so its result is dropped. The kernel takes a length of 0
// as "to the end of the file".
void FileOps::start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<platform::UniqueFd, std::error_code> FileOps::open(const std::filesystem::path& path,
                                                          int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) != 0) {
        // Folders bypass open_own_file. O_NOFOLLOW refuses a symbolic link as the last component;
        // links earlier in the path are still followed.
        platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd)
            return fail(last_error());
        return fd;
    }
    // A run's files, wherever they lie (a tool's folder inside the work
    // folder, reached through its descriptor), are its own.
    auto file = platform::open_own_file(AT_FDCWD, path, flags, mode);
    if (!file)
        return fail(std::error_code(file.error().code, std::system_category()));
    return std::move(*file);
}

Status<std::error_code> FileOps::remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return fail(last_error());
    return {};
}

Result<std::uint64_t, std::error_code> FileOps::size_at(const std::filesystem::path& path) {
    struct stat st {};
    // Follows a symbolic link and gives the size of its target; size_of asks the open descriptor
    // and does not depend on the name.
    if (::stat(path.c_str(), &st) != 0)
        return fail(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t, std::error_code> FileOps::size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t, std::error_code> FileOps::free_space(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0)
        return fail(last_error());
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; f_bsize stands
    // in when that is 0.
    const auto room =
        stated_room(st.f_blocks, st.f_bavail, st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    if (!room)
        return fail(std::make_error_code(std::errc::not_supported));
    return *room;
}

// Tells "unknown" from "full": a file system that states no blocks at all gives nullopt, while 100
// blocks with 0 available give 0. Otherwise 3 available units of 4096 make 12288 bytes.
std::optional<std::uint64_t> stated_room(std::uint64_t blocks, std::uint64_t available,
                                         std::uint64_t unit) {
    if (blocks == 0)
        return std::nullopt;
    // Dividing first finds an overflow before it happens, and the answer then stops at the largest
    // value instead of wrapping to a small one.
    if (unit != 0 && available > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::numeric_limits<std::uint64_t>::max();
    return available * unit;
}

std::string room_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMib = 1ULL << 20;
    constexpr std::uint64_t kGib = 1ULL << 30;
    // Whole hundredths (or tenths), rounded half up in integers so that no
    // binary fraction moves a tie.
    const bool gib = bytes >= kGib;
    const std::uint64_t unit = gib ? kGib : kMib;
    const std::uint64_t scale = gib ? 100 : 10;
    // 128 bits are needed because bytes * 100 can exceed 64. For 1 GiB + 50 MiB this gives 105,
    // hence whole 1 and part 5.
    const unsigned __int128 scaled =
        (static_cast<unsigned __int128>(bytes) * scale + unit / 2) / unit;
    const auto whole = static_cast<std::uint64_t>(scaled / scale);
    const auto part = static_cast<std::uint64_t>(scaled % scale);
    std::string decimals = std::to_string(part);
    // Keeps the hundredths in place: part 5 has to read "1.05", not "1.5". Tenths have a single
    // digit and need no padding.
    if (gib && decimals.size() < 2)
        decimals.insert(0, 1, '0');
    return std::to_string(whole) + "." + decimals + (gib ? " ГБ" : " МБ");
}

// Fails just when the free space is known and smaller than `needed`; an exact fit passes, and so
// does a folder whose space cannot be told. Nothing is reserved, so later writes can still run out
// of room.
Status<DownloadError> ensure_room(FileOps& files, const std::filesystem::path& folder,
                                  std::uint64_t needed) {
    auto opened = files.open(folder, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return {};  // the first file made there reports what is wrong
    auto room = files.free_space(opened->get());
    if (!room || *room >= needed)
        return {};
    return fail(DownloadError::message("Недостаточно места на диске: для загрузки нужно " +
                                       room_size_text(needed) + ", а свободно " +
                                       room_size_text(*room)));
}

// Returns a write-only descriptor of an empty file at `path`. It first looks at what stands there
// and removes it if unsuitable, then opens or creates the file and checks that descriptor anew. A
// missing name, or one refused with ELOOP, is left to the second open.
Result<platform::UniqueFd, std::error_code> make_empty_file(FileOps& files,
                                                            const std::filesystem::path& path,
                                                            mode_t mode) {
    // Never waits: a pipe at the name opens at once (and is removed).
    if (auto earlier = files.open(path, O_RDONLY | O_NONBLOCK)) {
        // An own file with a held size of 0 stays and is used again.
        if (!platform::is_own_file(earlier->get()) || platform::held_size(earlier->get()) != 0) {
            earlier->reset();
            (void)files.remove(path);
        }
    } else if (earlier.error() != std::errc::no_such_file_or_directory &&
               earlier.error() != std::error_code(ELOOP, std::system_category())) {
        // Something the folder does not open as its own file.
        (void)files.remove(path);
    }
    // No O_TRUNC: what stands at the name is checked before anything is cut.
    auto made = files.open(path, O_WRONLY | O_CREAT | O_NONBLOCK, mode);
    if (!made)
        return made;
    // The name was opened a second time, so the earlier look says nothing certain about this
    // descriptor.
    if (auto own = platform::check_own_file(made->get()); !own)
        return fail(std::error_code(own.error().code, std::system_category()));
    if (platform::held_size(made->get()) != 0) {
        if (auto cut = files.set_length(made->get(), 0); !cut)
            return fail(cut.error());
    }
    return made;
}

// Answers yes without reading; an implementation that can compare the stored bytes has to supply
// its own answer for check_read_back.
Result<bool, std::error_code> FileOps::reads_back_as_written(const std::filesystem::path&) {
    return true;
}

Status<DownloadError> check_read_back(FileOps& files, const std::filesystem::path& path) {
    auto same = files.reads_back_as_written(path);
    if (!same)
        return fail(download_error_from_read(same.error()));
    if (!*same)
        return fail(stored_with_errors());
    return {};
}

// Makes changes of names in `folder` durable, as far as the file system allows it. An empty path,
// such as the parent of a bare file name, means the current folder.
Status<std::error_code> sync_folder(FileOps& files, const std::filesystem::path& folder) {
    auto opened =
        files.open(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return fail(opened.error());
    auto synced = files.sync_folder(opened->get());
    // These codes are taken to mean that folders cannot be synced here, which must not fail the
    // download; others are passed on.
    if (!synced && synced.error().category() == std::system_category() &&
        (synced.error().value() == EINVAL || synced.error().value() == ENOTSUP ||
         synced.error().value() == EBADF)) {
        return {};
    }
    return synced;
}

std::shared_ptr<FileOps> system_file_ops() {
    // Built on the first call, and C++ makes that safe when threads race; later calls share the
    // same object.
    static const std::shared_ptr<FileOps> ops = std::make_shared<SystemFileOps>();
    return ops;
}

Status<std::error_code> write_all_at(FileOps& files, int fd, std::span<const char> data,
                                     std::uint64_t offset) {
    return write_all_at(files, fd, data, {}, offset);
}

Status<std::error_code> write_all_at(FileOps& files, int fd, std::span<const char> first,
                                     std::span<const char> second, std::uint64_t offset) {
    // `first` and `second` are what is still to be written and `offset` is where its next byte
    // goes. Two empty spans succeed without a write.
    while (!first.empty() || !second.empty()) {
        auto written = first.empty() || second.empty()
                           ? files.write_at(fd, first.empty() ? second : first, offset)
                           : files.write_pair_at(fd, first, second, offset);
        if (!written) {
            // Nothing has moved yet, so the next round repeats the same write.
            if (written.error() == std::errc::interrupted)
                continue;
            return fail(written.error());
        }
        // Without progress the loop would never end, so a write of 0 bytes counts as a full disk.
        if (*written == 0)
            return fail(std::make_error_code(std::errc::no_space_on_device));
        offset += *written;
        // The count runs across both spans. With 4 and 6 bytes left and 7 written, `first` becomes
        // empty, `second` loses 3 and keeps 3.
        const std::size_t from_first = std::min(*written, first.size());
        first = first.subspan(from_first);
        second = second.subspan(std::min(*written - from_first, second.size()));
    }
    return {};
}

}  // namespace rurov::download
