/*
 * Connects processes of one machine through Unix stream sockets: finds a private folder for the
 * socket file, listens, connects, accepts and tells who the peer is. runtime_folder picks one
 * folder and creates it if needed, while runtime_folder_candidates lists the usable ones that
 * already exist and changes nothing. Both let private_folder judge, and listen_local counts on
 * that privacy when it creates the socket file. accept_local waits for a client or for a stop
 * descriptor, and an EventFd is a descriptor that can be made readable on demand.
 */
#include "rurov/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rurov/platform/folders.hpp"

namespace rurov::platform {

namespace {

Result<sockaddr_un, OsError> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The path must leave room for a final zero byte: with the 108 bytes of Linux, 107 characters
    // fit. That zero comes from the cleared `addr`. An empty path is refused too, since it would
    // not name a file.
    if (s.empty() || s.size() >= sizeof addr.sun_path)
        return fail(OsError{ENAMETOOLONG});
    std::memcpy(addr.sun_path, s.data(), s.size());
    return addr;
}

Result<UniqueFd, OsError> new_socket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(last_os_error());
    return fd;
}

// Whether somebody accepts connections on the socket file at `addr`.
bool someone_listens(const sockaddr_un& addr) {
    auto probe = new_socket();
    if (!probe)
        return true;  // cannot tell: keep the file
    if (::connect(probe->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    // A refused connection means that a socket file was left behind with no listener, and ENOENT
    // that it is gone. Any other error proves neither, so the file counts as in use and is kept.
    return errno != ECONNREFUSED && errno != ENOENT;
}

// Checks that `folder` is a real folder of this user that nobody else may
// write to. With `ours` the folder is the program's own: it is made when
// missing and stripped of the read and search rights of others.
Status<OsError> private_folder(const std::filesystem::path& folder, bool ours) {
    // An existing folder is no error here, because the checks below decide whether it may be used.
    if (ours && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(last_os_error());
    // O_NOFOLLOW refuses a symbolic link in the last place. Owner, mode and fchmod all work on
    // this descriptor, so the folder that was checked is the one that is changed.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return fail(last_os_error());
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return fail(last_os_error());
    // Somebody else's folder (made before us in a shared folder), or one
    // where others could have put their own files, is never used.
    if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(OsError{EACCES});
    // An own folder with mode 0755 is tightened to 0700, whereas 0775 was already refused above.
    // Without `ours`, a readable folder such as 0755 is accepted as it is.
    if (ours && (st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return fail(last_os_error());
    return {};
}

}  // namespace

std::string RuntimeFolderError::message() const {
    std::string out = "no private runtime folder";
    for (std::size_t i = 0; i < tried.size(); ++i) {
        out += i == 0 ? ": " : "; ";
        out += tried[i].first.string() + ": " + tried[i].second.message();
    }
    return out;
}

// Tries XDG_RUNTIME_DIR, then a folder in `shared_tmp`, then one in the user's cache, and returns
// the first that passes. Each refusal is kept with its path, so that the error can tell why
// nothing was usable.
Result<std::filesystem::path, RuntimeFolderError> runtime_folder(
    const std::filesystem::path& shared_tmp) {
    RuntimeFolderError error;
    auto try_folder = [&](const std::filesystem::path& folder, bool ours) {
        auto ok = private_folder(folder, ours);
        if (!ok)
            error.tried.emplace_back(folder, ok.error());
        return ok.has_value();
    };
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        // This folder belongs to the session, so it is only checked, neither created nor given
        // another mode.
        if (try_folder(xdg, false))
            return std::filesystem::path(xdg);
    }
    // The user id keeps the users of a shared folder apart, as in "rurov-1000". Somebody else may
    // have taken the name before, which the owner check in private_folder catches.
    const auto tmp = shared_tmp / ("rurov-" + std::to_string(::getuid()));
    if (try_folder(tmp, true))
        return tmp;
    if (auto cache = cache_home()) {
        // The cache folder itself may be missing on a fresh account.
        if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST) {
            error.tried.emplace_back(*cache, last_os_error());
        } else if (try_folder(*cache / "rurov-run", true)) {
            return *cache / "rurov-run";
        }
    } else {
        // Without a cache folder there is no path to report, so the variable's name takes its
        // place in the list.
        error.tried.emplace_back("$XDG_CACHE_HOME", OsError{ENOENT});
    }
    return fail(std::move(error));
}

// Lists the places runtime_folder would choose from, in the same order, and adds the usual
// "/run/user/<uid>" because the variable may be unset in this process.
std::vector<std::filesystem::path> runtime_folder_candidates(
    const std::filesystem::path& shared_tmp) {
    std::vector<std::filesystem::path> all;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
        all.emplace_back(xdg);
    const std::string uid = std::to_string(::getuid());
    all.emplace_back("/run/user/" + uid);
    all.push_back(shared_tmp / ("rurov-" + uid));
    if (auto cache = cache_home())
        all.push_back(*cache / "rurov-run");
    std::vector<std::filesystem::path> usable;
    for (auto& folder : all) {
        folder = folder.lexically_normal();
        if (!folder.has_filename() && folder != folder.root_path())
            folder = folder.parent_path();  // "/run/user/1000/" is "/run/user/1000"
        // XDG_RUNTIME_DIR is often "/run/user/<uid>" itself, so the same folder can turn up twice;
        // the earlier place in the order is kept.
        if (std::find(usable.begin(), usable.end(), folder) != usable.end())
            continue;
        // Passing false means that a missing folder is left out and not created.
        if (private_folder(folder, false))
            usable.push_back(std::move(folder));
    }
    return usable;
}

Result<UniqueFd, OsError> listen_local(const std::filesystem::path& path) {
    auto addr = address_of(path);
    // An address error is carried in the same result type, so one check below covers both
    // failures.
    auto fd = addr ? new_socket() : Result<UniqueFd, OsError>(fail(addr.error()));
    if (!fd)
        return fd;
    // Binds at most twice: if the name is taken by a dead socket, that file is removed and the
    // second attempt decides. A name taken again in between is reported as EADDRINUSE.
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
            break;
        if (errno != EADDRINUSE || attempt > 0)
            return fail(last_os_error());
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;  // gone meanwhile: bind again
        // Only a socket may be cleared away; a file of another kind at this path is left alone.
        if (!S_ISSOCK(st.st_mode))
            return fail(OsError{EEXIST});
        if (someone_listens(*addr))
            return fail(OsError{EADDRINUSE});
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(last_os_error());
    }
    // The folder is private, so the short moment with the umask's mode is harmless.
    if (::chmod(path.c_str(), 0600) != 0) {
        // Saved before unlink, which may change errno.
        const OsError e = last_os_error();
        ::unlink(path.c_str());
        return fail(e);
    }
    // Comes after chmod on purpose: until listen is called connections are refused, so nobody gets
    // in before the mode is 0600.
    if (::listen(fd->get(), 64) != 0) {
        const OsError e = last_os_error();
        ::unlink(path.c_str());
        return fail(e);
    }
    return fd;
}

Result<UniqueFd, OsError> connect_local(const std::filesystem::path& path) {
    auto addr = address_of(path);
    auto fd = addr ? new_socket() : Result<UniqueFd, OsError>(fail(addr.error()));
    if (!fd)
        return fd;
    while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno != EINTR)
            return fail(last_os_error());
    }
    return fd;
}

// An empty optional means that a stop was asked for; the listener stays open and remains the
// caller's.
Result<std::optional<UniqueFd>, OsError> accept_local(int listener, int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // With a negative `stop_fd` only the first entry is watched. There is no time limit, so
        // then only a client or an error ends the wait.
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        // Checked before the listener, so a stop wins even when a client is waiting. The
        // descriptor is not read here and stays readable for other waiters.
        if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0)
            return std::optional<UniqueFd>{};
        // Accepted sockets do not inherit close-on-exec from the listener, so it is set again
        // here.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return std::optional<UniqueFd>(UniqueFd(fd));
        // A client that gave up before being accepted is no failure of the listener.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
            continue;
        return fail(last_os_error());
    }
}

namespace {

// The kernel recorded these values when the connection was set up; they are not something the peer
// sent.
Result<ucred, OsError> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(last_os_error());
    return cred;
}

}  // namespace

Result<uid_t, OsError> peer_uid(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred)
        return fail(cred.error());
    return cred->uid;
}

// The process may have ended since it connected, and its number may by then belong to another one.
Result<pid_t, OsError> peer_pid(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred)
        return fail(cred.error());
    return cred->pid;
}

// This constructor cannot report an error and ends the program instead; create() is the way for
// callers that can handle a failure.
EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_)
        std::abort();  // out of descriptors at set-up: nothing sensible to do
}

Result<EventFd, OsError> EventFd::create() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return fail(last_os_error());
    return EventFd(std::move(fd));
}

// Adds one to the counter. The non-blocking write can fail for a full counter, but then the
// descriptor is readable already, so the result does not matter.
void EventFd::signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

// One read takes the whole counter, so three signals are cleared together. With nothing signalled
// the non-blocking read fails at once and changes nothing.
void EventFd::clear() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd_.get(), &value, sizeof value);
}

// Polls with a zero timeout, which neither waits nor uses up the signal.
bool EventFd::signalled() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace rurov::platform
