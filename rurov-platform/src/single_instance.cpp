#include "rurov/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

namespace {

constexpr std::size_t max_message = 64 * 1024;

Result<sockaddr_un, OsError> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof(addr.sun_path))
        return fail(OsError{ENAMETOOLONG});
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of stream or `limit` bytes, waiting at most `timeout` for each piece.
bool read_all(int fd, std::string& out, std::size_t limit, int timeout_ms) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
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

}  // namespace

struct InstanceGuard::Impl {
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::filesystem::path socket_path;
    InstanceCallback on_message;
    std::jthread thread;

    ~Impl() {
        if (thread.joinable()) {
            thread.request_stop();
            const char c = 0;
            [[maybe_unused]] auto n = ::write(wake_write.get(), &c, 1);
            thread.join();
        }
        std::error_code ec;
        if (listener)
            std::filesystem::remove(socket_path, ec);
    }

    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                cred.uid != ::getuid())
                continue;  // another user's process: dropped unanswered
            std::string data;
            if (!read_all(conn.get(), data, max_message, 2000))
                continue;
            (void)write_all(conn.get(), "ok\n");
            if (on_message)
                on_message(decode(data));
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

Result<std::filesystem::path, OsError> runtime_dir() {
    if (const char* env = std::getenv("XDG_RUNTIME_DIR"); env != nullptr && env[0] == '/')
        return std::filesystem::path(env);
    std::filesystem::path dir = "/tmp/rurov-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(last_os_error());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(last_os_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(OsError{EACCES});
    return dir;
}

namespace {

// Connects and hands the message over; true once the running instance acknowledged it.
Result<bool, OsError> hand_over(const sockaddr_un& addr, const InstanceMessage& message) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(last_os_error());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED)
            return false;
        return fail(last_os_error());
    }
    if (!write_all(fd.get(), encode(message)))
        return fail(last_os_error());
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    if (!read_all(fd.get(), answer, 64, 5000))
        return fail(OsError{ETIMEDOUT});
    return answer == "ok\n";
}

}  // namespace

Result<InstanceOutcome, OsError> acquire_instance(const std::filesystem::path& dir,
                                                  const std::string& name,
                                                  const InstanceMessage& message,
                                                  InstanceCallback on_message) {
    const auto lock_path = dir / (name + ".lock");
    const auto sock_path = dir / (name + ".sock");
    auto addr = socket_address(sock_path);
    if (!addr)
        return fail(addr.error());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock)
            return fail(last_os_error());
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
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
            if (b != 0 || ::listen(impl->listener.get(), 8) != 0)
                return fail(last_os_error());
            int pipefd[2];
            if (::pipe2(pipefd, O_CLOEXEC) != 0)
                return fail(last_os_error());
            impl->wake_read.reset(pipefd[0]);
            impl->wake_write.reset(pipefd[1]);
            auto* raw = impl.get();
            impl->thread = std::jthread([raw](std::stop_token st) { raw->serve(st); });
            return InstanceOutcome{InstanceGuard(std::move(impl))};
        }
        if (errno != EWOULDBLOCK)
            return fail(last_os_error());
        auto handed = hand_over(*addr, message);
        if (!handed)
            return fail(handed.error());
        if (*handed)
            return InstanceOutcome{HandedOver{}};
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(OsError{ETIMEDOUT});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace rurov::platform
