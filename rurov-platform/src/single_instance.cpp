#include "rurov/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "rurov/platform/file_lock.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/platform/socket_io.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
// How long one hand-over may take from accept to its last byte.
constexpr auto kHandOverDeadline = std::chrono::seconds(1);
// Hand-overs received at once; a further client replaces the oldest.
constexpr std::size_t kMaxPending = 16;
// Connections that may wait for the listener's thread to take them.
constexpr int kBacklog = 64;
// How long a start looks for a running instance that answers.
constexpr auto kStartWait = std::chrono::seconds(5);
// How long one hand-over waits for its answer: a running instance answers
// within its own deadline; one that is frozen gets no more than this.
constexpr auto kAnswerWait = std::chrono::seconds(2);
// How long a start waits for the lock of an instance that is ending (it
// stops its downloads, for at most ten seconds, before it exits).
constexpr auto kEndingWait = std::chrono::seconds(15);
// The record of a holder that is ending and takes no more hand-overs; a
// socket's record is an absolute path.
constexpr std::string_view kEndingRecord = "ending";

Result<sockaddr_un, OsError> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof(addr.sun_path))
        return fail(OsError{ENAMETOOLONG});
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// A write to the hand-over socket; a peer that went away is an error, not SIGPIPE.
ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

using Clock = std::chrono::steady_clock;

// Reads the non-blocking socket `fd` until end of stream, at most `limit`
// bytes, before `deadline`.
bool read_all(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                wait_socket(fd, POLLIN, -1, deadline) == SocketWait::ready)
                continue;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit)
            return false;
    }
}

std::string encode(const InstanceMessage& m) {
    std::string s = m.working_dir;
    s.push_back('\0');
    for (const auto& a : m.args) {
        s += a;
        s.push_back('\0');
    }
    return s;
}

InstanceMessage decode(std::string_view s) {
    InstanceMessage m;
    bool first = true;
    while (!s.empty()) {
        const auto nul = s.find('\0');
        const std::string_view part = s.substr(0, nul);
        if (first)
            m.working_dir = std::string(part);
        else
            m.args.emplace_back(part);
        first = false;
        if (nul == std::string_view::npos)
            break;
        s.remove_prefix(nul + 1);
    }
    return m;
}

// The holder's record in the lock file: the path of its hand-over socket
// followed by a line feed (only the line feed when it takes none). Written
// whole in one call after the file was emptied, so a record without its line
// feed is one still being written, or none yet.
void write_record(int fd, std::string_view socket) {
    std::string line(socket);
    line.push_back('\n');
    if (::ftruncate(fd, 0) == 0)
        (void)::pwrite(fd, line.data(), line.size(), 0);
}

// The record, or nullopt while there is no complete one.
std::optional<std::string> read_record(int fd) {
    char buf[4096];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(0, end));
}

}  // namespace

struct InstanceGuard::Impl {
    UniqueFd data_lock;  // the data folder's; released last, after the socket is gone
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::filesystem::path socket_path;
    InstanceCallback on_message;
    std::jthread thread;

    ~Impl() { stop_listening(); }

    // Ends the listener's thread (a hand-over it is receiving goes
    // unanswered) and removes the socket.
    void stop_listening() {
        if (thread.joinable()) {
            thread.request_stop();
            const char c = 0;
            [[maybe_unused]] auto n = ::write(wake_write.get(), &c, 1);
            thread.join();
        }
        std::error_code ec;
        if (listener)
            std::filesystem::remove(socket_path, ec);
        listener.reset();
    }

    // A hand-over being received. Each has a deadline of its own, and all
    // are served side by side, so a client that sends slowly (or not at all)
    // never holds up the next start.
    struct Pending {
        UniqueFd conn;
        std::string data;
        std::chrono::steady_clock::time_point deadline;
    };

    // Reads what `p` has sent so far without waiting. True when the hand-over
    // is complete (the client shut its side down), false while more may come;
    // an error or an oversized message clears `p.conn`.
    static bool receive(Pending& p) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(p.conn.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return true;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    p.conn.reset();
                return false;
            }
            p.data.append(buf, static_cast<std::size_t>(n));
            if (p.data.size() > kMaxMessage) {
                p.conn.reset();
                return false;
            }
        }
    }

    void accept_one(std::vector<Pending>& pending) {
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn)
            return;
        if (auto uid = peer_uid(conn.get()); !uid || *uid != ::getuid())
            return;  // another user's process: dropped unanswered
        if (pending.size() >= kMaxPending)
            pending.erase(pending.begin());  // the oldest is the nearest to its deadline anyway
        pending.push_back(
            Pending{std::move(conn), {}, std::chrono::steady_clock::now() + kHandOverDeadline});
    }

    void serve(std::stop_token stop) {
        std::vector<Pending> pending;
        std::vector<pollfd> fds;
        while (!stop.stop_requested()) {
            fds.assign({{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}});
            for (const auto& p : pending)
                fds.push_back({p.conn.get(), POLLIN, 0});
            int timeout_ms = -1;
            if (!pending.empty()) {
                auto first = pending.front().deadline;
                for (const auto& p : pending)
                    first = std::min(first, p.deadline);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    first - std::chrono::steady_clock::now());
                timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            const int r = ::poll(fds.data(), fds.size(), timeout_ms);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < pending.size(); ++i) {
                Pending& p = pending[i];
                if (fds[i + 2].revents != 0 && receive(p)) {
                    (void)write_all(p.conn.get(), "ok\n", send_no_signal);
                    p.conn.reset();
                    if (on_message)
                        on_message(decode(p.data));
                } else if (now >= p.deadline) {
                    p.conn.reset();
                }
            }
            std::erase_if(pending, [](const Pending& p) { return !p.conn; });
            if ((fds[0].revents & POLLIN) != 0)
                accept_one(pending);
        }
    }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

const std::filesystem::path& InstanceGuard::socket_path() const {
    return impl_->socket_path;
}

void InstanceGuard::stop_answering() {
    // Said first, so that a start that finds the socket gone meanwhile
    // learns why from the record at its next look.
    if (impl_->data_lock)
        write_record(impl_->data_lock.get(), kEndingRecord);
    impl_->stop_listening();
}

Result<std::filesystem::path, RuntimeFolderError> runtime_dir() {
    return runtime_folder();
}

namespace {

// Connects and hands the message over, the whole exchange before
// `deadline`; true once the running instance acknowledged it. False when
// nobody listens, when the listener's queue is full, or when the exchange
// did not end in time: the caller looks again while its own time lasts.
Result<bool, OsError> hand_over(const sockaddr_un& addr, const InstanceMessage& message,
                                Clock::time_point deadline) {
    // Non-blocking: the connect of a local socket whose queue is full would
    // otherwise wait until the listener takes it, for ever when it is frozen.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fail(last_os_error());
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN)
            return false;
        return fail(last_os_error());
    }
    // The working folder and arguments go to a program of this user only.
    if (auto uid = peer_uid(fd.get()); !uid || *uid != ::getuid())
        return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!send_all(fd.get(), encode(message), -1, left))
        return false;
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    if (!read_all(fd.get(), answer, 64, deadline))
        return false;
    return answer == "ok\n";
}

// The end of one hand-over's exchange, for a start that looks until `deadline`.
Clock::time_point answer_deadline(Clock::time_point deadline) {
    return std::min(Clock::now() + kAnswerWait, deadline + std::chrono::seconds(1));
}

// Every missing folder of `folder` is made with mode 0700, as the database
// makes them.
Status<OsError> make_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty())
            continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(last_os_error());
    }
    return {};
}

// Why the data folder's lock file could not be opened.
struct DataLockFault {
    // The folder itself cannot be made or written to; otherwise something
    // that is no regular file stands at the lock file's name and could not
    // be replaced.
    bool folder = false;
    OsError os;
};

// Replaces what stands at `path` and is no regular file (a link, an empty
// folder, a socket or pipe) with an empty regular file. Starts that do this
// at once take turns on the folder's own lock and look again once they have
// it, so none ever replaces a lock file that another start has just made.
Status<OsError> replace_with_file(const std::filesystem::path& folder,
                                  const std::filesystem::path& path) {
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        auto turn = FileLock::take_folder(folder, LockWait::no);
        if (!turn)
            return fail(turn.error());
        if (turn->has_value())
            break;
        if (Clock::now() >= give_up)
            return fail(OsError{EWOULDBLOCK});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(last_os_error());
    }
    if (S_ISREG(st.st_mode))
        return {};  // replaced by another start meanwhile
    if (::remove(path.c_str()) != 0)
        return fail(last_os_error());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST)
        return fail(last_os_error());
    return {};
}

// The data folder's lock file, open for reading and writing. It must be a
// regular file: a lock that cannot be taken there would let a second
// program onto the folder's database, so whatever else stands at its name
// is replaced.
Result<UniqueFd, DataLockFault> open_data_lock(const std::filesystem::path& data_dir) {
    if (auto made = make_folders(data_dir); !made)
        return fail(DataLockFault{true, made.error()});
    const auto path = data_dir / kDataLockFile;
    for (int round = 0;; ++round) {
        // Never through a link, and a pipe's open does not wait for a peer.
        UniqueFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        const OsError opened = fd ? OsError{} : last_os_error();
        struct stat st {};
        const bool stated = fd ? ::fstat(fd.get(), &st) == 0 : ::lstat(path.c_str(), &st) == 0;
        if (fd && stated && S_ISREG(st.st_mode))
            return fd;
        if (!stated || (!fd && S_ISREG(st.st_mode)))
            return fail(DataLockFault{true, fd ? last_os_error() : opened});
        // Something else stands there: replaced at most twice, in case
        // another start or program put something back at once.
        if (round == 2)
            return fail(DataLockFault{false, OsError{EEXIST}});
        if (auto replaced = replace_with_file(data_dir, path); !replaced)
            return fail(DataLockFault{false, replaced.error()});
    }
}

Result<InstanceOutcome, OsError> become_instance(const std::filesystem::path& dir,
                                                 const std::string& name,
                                                 const InstanceMessage& message,
                                                 InstanceCallback on_message, UniqueFd data_lock);

}  // namespace

Result<std::optional<DataFolderLock>, OsError> lock_data_folder(
    const std::filesystem::path& data_dir) {
    auto lock = open_data_lock(data_dir);
    if (!lock)
        return fail(lock.error().os);
    auto taken = lock_exclusive(lock->get(), LockWait::no);
    if (!taken)
        return fail(taken.error());
    if (!*taken)
        return std::optional<DataFolderLock>{};
    write_record(lock->get(), {});
    return std::optional<DataFolderLock>(DataFolderLock(std::move(*lock)));
}

Result<InstanceOutcome, OsError> acquire_instance(const InstancePlaces& places,
                                                  const std::string& name,
                                                  const InstanceMessage& message,
                                                  InstanceCallback on_message) {
    auto lock = open_data_lock(places.data_dir);
    if (!lock && !lock.error().folder)
        return InstanceOutcome{DataLockUnusable{places.data_dir / kDataLockFile, lock.error().os}};
    if (!lock) {
        // A data folder that cannot hold a file cannot hold a database that
        // two programs could write either: the runtime folder's lock alone
        // decides, and the program comes up to report its broken store.
        return become_instance(places.runtime_dir, name, message, std::move(on_message),
                               UniqueFd());
    }
    auto deadline = Clock::now() + kStartWait;
    std::optional<Clock::time_point> ending_until;
    for (;;) {
        auto taken = lock_exclusive(lock->get(), LockWait::no);
        if (!taken)
            return fail(taken.error());
        if (*taken) {
            // What an earlier holder wrote names nothing that runs now.
            (void)::ftruncate(lock->get(), 0);
            return become_instance(places.runtime_dir, name, message, std::move(on_message),
                                   std::move(*lock));
        }
        const auto record = read_record(lock->get());
        if (record && record->empty())
            return InstanceOutcome{AlreadyRunning{}};
        std::vector<std::filesystem::path> targets;
        if (record && *record == kEndingRecord) {
            // The holder is ending: this start waits for its lock and then
            // runs, rather than being lost on a program that will not act.
            if (!ending_until) {
                ending_until = Clock::now() + kEndingWait;
                deadline = std::max(deadline, *ending_until);
            }
        } else if (record) {
            targets.emplace_back(*record);
        } else {
            for (const auto& folder : places.other_runtime_dirs)
                targets.push_back(folder / (name + ".sock"));
        }
        for (const auto& target : targets) {
            auto addr = socket_address(target);
            if (!addr)
                continue;
            // A socket that does not answer may belong to a holder that is
            // ending; the next round looks again.
            if (auto handed = hand_over(*addr, message, answer_deadline(deadline));
                handed && *handed)
                return InstanceOutcome{HandedOver{}};
        }
        if (Clock::now() >= deadline)
            return InstanceOutcome{AlreadyRunning{}};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<InstanceOutcome, OsError> acquire_instance(const std::filesystem::path& dir,
                                                  const std::string& name,
                                                  const InstanceMessage& message,
                                                  InstanceCallback on_message) {
    return become_instance(dir, name, message, std::move(on_message), UniqueFd());
}

namespace {

Result<InstanceOutcome, OsError> become_instance(const std::filesystem::path& dir,
                                                 const std::string& name,
                                                 const InstanceMessage& message,
                                                 InstanceCallback on_message, UniqueFd data_lock) {
    const auto lock_path = dir / (name + ".lock");
    const auto sock_path = dir / (name + ".sock");
    auto addr = socket_address(sock_path);
    if (!addr)
        return fail(addr.error());

    const auto deadline = Clock::now() + kStartWait;
    for (;;) {
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock)
            return fail(last_os_error());
        auto taken = lock_exclusive(lock.get(), LockWait::no);
        if (!taken)
            return fail(taken.error());
        if (*taken) {
            auto impl = std::make_unique<InstanceGuard::Impl>();
            impl->lock = std::move(lock);
            impl->socket_path = sock_path;
            impl->on_message = std::move(on_message);
            ::unlink(sock_path.c_str());  // left behind by an instance that died
            impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!impl->listener)
                return fail(last_os_error());
            const mode_t old = ::umask(077);
            const int b = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr),
                                 sizeof *addr);
            ::umask(old);
            if (b != 0 || ::listen(impl->listener.get(), kBacklog) != 0)
                return fail(last_os_error());
            int pipefd[2];
            if (::pipe2(pipefd, O_CLOEXEC) != 0)
                return fail(last_os_error());
            impl->wake_read.reset(pipefd[0]);
            impl->wake_write.reset(pipefd[1]);
            if (data_lock) {
                // Listening: later starts on the same data folder find us here.
                write_record(data_lock.get(), sock_path.native());
                impl->data_lock = std::move(data_lock);
            }
            auto* raw = impl.get();
            impl->thread = std::jthread([raw](std::stop_token st) { raw->serve(st); });
            return InstanceOutcome{InstanceGuard(std::move(impl))};
        }
        auto handed = hand_over(*addr, message, answer_deadline(deadline));
        if (!handed)
            return fail(handed.error());
        if (*handed)
            return InstanceOutcome{HandedOver{}};
        if (Clock::now() >= deadline)
            return fail(OsError{ETIMEDOUT});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

}  // namespace rurov::platform
