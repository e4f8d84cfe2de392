#include "rurov/host/host.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/files.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/message.hpp"
#include "rurov/protocol/socket_name.hpp"
#include "rurov/protocol/socket_record.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::host {

namespace {

constexpr std::string_view kTextNoToken =
    "RUROV ещё не настроил связь с браузером: запустите приложение";
constexpr std::string_view kTextNotRunning = "RUROV не запущен";
constexpr std::string_view kTextNotFound = "RUROV не найден: запустите приложение хотя бы один раз";
constexpr std::string_view kTextNoAnswer =
    "RUROV не ответил - откройте приложение и попробуйте снова";
constexpr std::string_view kTextBusy = "RUROV занят - попробуйте снова через несколько секунд";

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    return std::string_view(v);
}

// A source that reads at most once per turn: the first read_some after
// arm() goes to the descriptor (which poll found readable, so it does not
// block), later ones report WouldBlock. A frame read thus never waits.
class TurnSource final : public protocol::ByteSource {
  public:
    // `reset_is_end`: a reset by the peer reads as the end of the stream.
    TurnSource(int fd, bool reset_is_end) : stream_(fd) { stream_.set_reset_is_end(reset_is_end); }
    void arm() { armed_ = true; }
    Result<std::size_t, protocol::IoError> read_some(std::span<std::byte> into) override {
        if (!armed_)
            return fail(protocol::IoError{protocol::IoError::Kind::would_block, "again"});
        armed_ = false;
        return stream_.read_some(into);
    }

  private:
    protocol::FdStream stream_;
    bool armed_ = false;
};

std::optional<std::string> read_app_path(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return content;
}

}  // namespace

bool may_launch(std::string_view first_body) {
    auto parsed = json::parse(first_body);
    if (!parsed)
        return false;
    const std::string* type = nullptr;
    if (const auto* members = parsed->as_object()) {
        for (const auto& m : *members) {
            if (m.key != "type")
                continue;
            if (type != nullptr)
                return false;  // a second `type`
            type = m.value.as_string();
            if (type == nullptr)
                return false;
        }
    } else if (const auto* items = parsed->as_array()) {
        if (items->size() != 1)
            return false;
        type = items->front().as_string();
    }
    return type != nullptr && (*type == "open_in_app" || *type == "focus");
}

std::chrono::milliseconds wait_budget_from(std::optional<std::string_view> value) {
    if (!value)
        return kDefaultWaitBudget;
    std::string_view v = *value;
    if (v.starts_with('+'))
        v.remove_prefix(1);
    const auto parsed = text::parse_decimal<std::uint64_t>(v);
    if (!parsed)
        return kDefaultWaitBudget;
    const std::uint64_t n = *parsed;
    // Durations beyond what the clock holds mean "no limit" in practice.
    constexpr auto kMaxMs =
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(n, kMaxMs)));
}

Result<void, std::string> launch_app(const std::string& path) {
    // The exec error comes back through a pipe that closes on a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(core::start_error_text(errno));
    platform::UniqueFd read_end(report[0]);
    platform::UniqueFd write_end(report[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return fail(core::start_error_text(errno));
    if (child == 0) {
        // Only async-signal-safe calls from here on. The grandchild runs the
        // program in a session of its own; the child ends at once, so the
        // program is nobody's to wait for.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        const int err = errno;
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    write_end.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got = 0;
    while ((got = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err))
        return fail(core::start_error_text(err));
    return {};
}

namespace {

enum class Arrival { challenge, closed, silent };

// Waits for the first byte of the desktop side's challenge without taking it.
Arrival await_challenge(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kChallengeWait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return Arrival::silent;
        if (n < 0)
            return Arrival::closed;
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return Arrival::challenge;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return Arrival::closed;  // the end of the stream, or a reset
    }
}

struct Attempt {
    std::optional<platform::UniqueFd> connected;
    bool busy = false;  // some socket answered that the program is busy
};

// Whether the process at the other end of `fd` runs the program that
// `path_file` names. A program whose file an update has since replaced runs
// the same program.
bool peer_runs_program(int fd, const std::optional<std::filesystem::path>& path_file) {
    const auto program = path_file ? read_app_path(*path_file) : std::nullopt;
    const auto pid = platform::peer_pid(fd);
    if (!program || program->empty() || !pid || *pid <= 0)
        return false;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    return !ec && (exe.native() == *program || exe.native() == *program + " (deleted)");
}

// Connects to `socket`; a socket that `record` names must be the recorded
// one, with the recorded program listening, before and after the connection.
// nullopt when it is not (somebody else's socket counts as nobody's).
std::optional<Result<platform::UniqueFd, platform::OsError>> connect_checked(
    const std::filesystem::path& socket, const protocol::SocketRecord* record,
    const ConnectOptions& options) {
    if (record != nullptr && !protocol::is_recorded_socket(*record))
        return std::nullopt;
    auto connected = platform::connect_local(socket);
    if (connected && record != nullptr &&
        (!protocol::is_recorded_socket(*record) ||
         !peer_runs_program(connected->get(), options.path_file)))
        return std::nullopt;
    return connected;
}

// One connection attempt on every socket where the program may listen: the
// recorded one, or while there is no record, each candidate.
Attempt try_sockets(const ConnectOptions& options) {
    Attempt out;
    const auto record =
        options.record_file ? protocol::read_socket_record(*options.record_file) : std::nullopt;
    std::vector<std::filesystem::path> sockets;
    if (record)
        sockets.push_back(record->path);
    else if (options.sockets)
        sockets = options.sockets();
    for (const auto& socket : sockets) {
        auto checked = connect_checked(socket, record ? &*record : nullptr, options);
        if (!checked)
            continue;
        auto& connected = *checked;
        if (!connected) {
            // A full queue of waiting clients is the program being busy.
            out.busy = out.busy || connected.error().code == EAGAIN;
            continue;
        }
        switch (await_challenge(connected->get())) {
            case Arrival::challenge:
                out.connected = std::move(*connected);
                return out;
            case Arrival::closed:
            case Arrival::silent:
                out.busy = true;
                break;
        }
    }
    return out;
}

}  // namespace

Result<platform::UniqueFd, std::string> connect_app(bool gate_open, const ConnectOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    bool launch_barred = options.no_launch || !gate_open;
    for (;;) {
        Attempt attempt = try_sockets(options);
        if (attempt.connected)
            return std::move(*attempt.connected);
        const bool busy = attempt.busy;
        if (!busy) {
            if (!gate_open)
                return fail(std::string(kTextNotRunning));
            if (!launch_barred) {
                launch_barred = true;
                auto path = options.path_file ? read_app_path(*options.path_file) : std::nullopt;
                if (!path)
                    return fail(std::string(kTextNotFound));
                if (auto started = launch_app(*path); !started) {
                    return fail("Не удалось запустить RUROV (" + *path + "): " + started.error());
                }
            }
        }
        // Compared in whole milliseconds, rounded up: a budget near the
        // largest value would overflow in the clock's nanoseconds, and
        // rounding down would let a budget of 0 wait once more.
        const auto waited =
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited > options.wait_budget)
            return fail(std::string(busy ? kTextBusy : kTextNoAnswer));
        if (options.pause)
            options.pause(kAttemptPause);
        else
            std::this_thread::sleep_for(kAttemptPause);
    }
}

namespace {

using RelayEnd = std::optional<Result<void, protocol::ProtocolError>>;

// One direction of the relay. A frame is read whole, then written out whole
// before the next is read (store and forward); the writing never waits: it
// goes on whenever the receiving side has room, so a direction that cannot
// write holds back only its own reading, never the other direction.
class Direction {
  public:
    // `to_desktop`: the receiving side is the bridge socket, whose going away
    // ends the conversation; otherwise it is the browser's standard output.
    Direction(int from, int to, bool from_desktop, bool to_desktop)
        : source_(from, from_desktop), from_(from), to_(to), to_desktop_(to_desktop) {}

    // What this direction waits for now: its input, or room on its output.
    [[nodiscard]] pollfd wanted() const {
        if (pending_.empty())
            return {from_, POLLIN, 0};
        return {to_, POLLOUT, 0};
    }

    // One turn after poll found `wanted()` ready. nullopt: the relay goes on.
    RelayEnd turn() { return pending_.empty() ? read_turn() : write_turn(); }

  private:
    RelayEnd read_turn() {
        source_.arm();
        auto got = reader_.read(source_);
        if (!got)
            return std::nullopt;
        if (!*got)
            return Result<void, protocol::ProtocolError>(fail(std::move(got->error())));
        protocol::FrameOutcome& outcome = **got;
        if (!outcome)
            return Result<void, protocol::ProtocolError>();  // ended between frames
        const auto n = static_cast<std::uint32_t>(outcome->size());
        pending_.reserve(outcome->size() + 4);
        for (int k = 0; k < 4; ++k)
            pending_.push_back(static_cast<std::byte>((n >> (8 * k)) & 0xFF));
        pending_.insert(pending_.end(), outcome->begin(), outcome->end());
        written_ = 0;
        return std::nullopt;
    }

    RelayEnd write_turn() {
        const std::span<const std::byte> left =
            std::span<const std::byte>(pending_).subspan(written_);
        ssize_t n = 0;
        if (to_desktop_) {
            n = ::send(to_, left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            // Room was reported, so at least PIPE_BUF bytes go without waiting.
            n = ::write(to_, left.data(), std::min<std::size_t>(left.size(), PIPE_BUF));
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return std::nullopt;
            // The desktop program closed its end: the conversation is over.
            if (to_desktop_ && (errno == EPIPE || errno == ECONNRESET))
                return Result<void, protocol::ProtocolError>();
            return Result<void, protocol::ProtocolError>(
                fail(protocol::ProtocolError::channel(platform::last_os_error().message())));
        }
        if (n == 0) {
            return Result<void, protocol::ProtocolError>(
                fail(protocol::ProtocolError::channel("the stream accepted no bytes")));
        }
        written_ += static_cast<std::size_t>(n);
        if (written_ == pending_.size()) {
            pending_ = {};
            written_ = 0;
        }
        return std::nullopt;
    }

    TurnSource source_;
    protocol::FrameReader reader_;
    int from_;
    int to_;
    bool to_desktop_;
    std::vector<std::byte> pending_;  // the frame being written, header first
    std::size_t written_ = 0;
};

}  // namespace

Result<void, protocol::ProtocolError> relay_frames(int socket, int in_fd, int out_fd) {
    Direction from_browser(in_fd, socket, false, true);
    Direction from_desktop(socket, out_fd, true, false);
    std::minstd_rand coin(std::random_device{}());

    for (;;) {
        pollfd fds[2] = {from_browser.wanted(), from_desktop.wanted()};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail(protocol::ProtocolError::channel(platform::last_os_error().message()));
        }
        const bool browser_ready = fds[0].revents != 0;
        const bool desktop_ready = fds[1].revents != 0;
        // Both get a turn; which goes first is chosen at random.
        const bool desktop_first = desktop_ready && (!browser_ready || (coin() & 1) == 0);
        for (int k = 0; k < 2; ++k) {
            const bool desktop_turn = (k == 0) == desktop_first;
            if (desktop_turn && desktop_ready) {
                if (auto end = from_desktop.turn())
                    return *end;
            } else if (!desktop_turn && browser_ready) {
                if (auto end = from_browser.turn())
                    return *end;
            }
        }
    }
}

Result<void, std::string> run_host(protocol::Frame first_body, int in_fd, int out_fd) {
    const auto data_dir = platform::app_data_dir();
    std::optional<std::string> token;
    if (data_dir)
        token = protocol::read_token(*data_dir / protocol::kTokenFileName);
    if (!token)
        return fail(std::string(kTextNoToken));
    const bool gate = may_launch(protocol::as_text(first_body));

    ConnectOptions options;
    options.no_launch = env("RUROV_HOST_NO_LAUNCH") == std::optional<std::string_view>("1");
    options.wait_budget = wait_budget_from(env("RUROV_HOST_WAIT_MS"));
    options.sockets = [] { return protocol::bridge_socket_candidates(); };
    options.record_file = *data_dir / protocol::kSocketRecordFileName;
    options.path_file = *data_dir / protocol::kDesktopPathFileName;
    auto pipe = connect_app(gate, options);
    if (!pipe)
        return fail(std::move(pipe.error()));

    protocol::FdStream stream(pipe->get());
    if (auto shook = protocol::client_handshake(stream, *token); !shook)
        return fail(shook.error().text());
    if (auto w = protocol::write_frame(stream, first_body); !w)
        return fail(w.error().text());
    auto relayed = relay_frames(pipe->get(), in_fd, out_fd);
    if (!relayed)
        return fail(relayed.error().text());
    return {};
}

int host_main(int in_fd, int out_fd) {
    protocol::FdStream in(in_fd);
    auto first = protocol::read_frame(in);
    if (!first)
        return kExitOk;
    protocol::Frame* body = *first ? &**first : nullptr;
    if (body == nullptr)
        return kExitOk;
    const std::uint64_t id = protocol::peek_message_id(*body);
    auto outcome = run_host(std::move(*body), in_fd, out_fd);
    if (outcome)
        return kExitOk;
    const std::string message = protocol::encode_message(
        {protocol::kProtocolVersion, id,
         protocol::msg::Error{protocol::ErrorCode::unavailable, outcome.error()}});
    protocol::FdStream out(out_fd);
    (void)protocol::write_frame(out, message);
    return kExitErrorSent;
}

}  // namespace rurov::host
