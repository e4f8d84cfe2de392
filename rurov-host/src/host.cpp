#include "rurov/host/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/message.hpp"
#include "rurov/protocol/socket_name.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::host {

namespace {

constexpr std::string_view text_no_token =
    "RUROV ещё не настроил связь с браузером: запустите приложение";
constexpr std::string_view text_not_running = "RUROV не запущен";
constexpr std::string_view text_not_found =
    "RUROV не найден: запустите приложение хотя бы один раз";
constexpr std::string_view text_no_answer =
    "RUROV не ответил - откройте приложение и попробуйте снова";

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
    explicit TurnSource(int fd) : stream_(fd) {}
    void arm() { armed_ = true; }
    Result<std::size_t, protocol::IoError> read_some(std::span<std::byte> into) override {
        if (!armed_)
            return fail(protocol::IoError{protocol::IoError::Kind::WouldBlock, "again"});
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
        return default_wait_budget;
    std::string_view v = *value;
    if (v.starts_with('+'))
        v.remove_prefix(1);
    const auto parsed = text::parse_decimal<std::uint64_t>(v);
    if (!parsed)
        return default_wait_budget;
    const std::uint64_t n = *parsed;
    // Durations beyond what the clock holds mean "no limit" in practice.
    constexpr auto max_ms =
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(n, max_ms)));
}

Result<void, std::string> launch_app(const std::string& path) {
    // The exec error comes back through a pipe that closes on a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(platform::last_os_error().message());
    platform::UniqueFd read_end(report[0]);
    platform::UniqueFd write_end(report[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return fail(platform::last_os_error().message());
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
        return fail(platform::OsError{err}.message());
    return {};
}

Result<platform::UniqueFd, std::string> connect_app(bool gate_open, const ConnectOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    bool launch_barred = options.no_launch || !gate_open;
    for (;;) {
        auto connected = platform::connect_local(options.socket);
        if (connected)
            return std::move(*connected);
        // A full queue of waiting clients is the program being busy: wait.
        const bool busy = connected.error().code == EAGAIN;
        if (!busy) {
            if (!gate_open)
                return fail(std::string(text_not_running));
            if (!launch_barred) {
                launch_barred = true;
                auto path = options.path_file ? read_app_path(*options.path_file) : std::nullopt;
                if (!path)
                    return fail(std::string(text_not_found));
                if (auto started = launch_app(*path); !started) {
                    return fail("Не удалось запустить RUROV (" + *path + "): " + started.error());
                }
            }
        }
        if (std::chrono::steady_clock::now() - start > options.wait_budget) {
            return fail(std::string(text_no_answer));
        }
        std::this_thread::sleep_for(attempt_pause);
    }
}

Result<void, protocol::ProtocolError> relay_frames(int socket, int in_fd, int out_fd) {
    TurnSource from_browser(in_fd);
    TurnSource from_desktop(socket);
    protocol::FdStream to_desktop(socket);
    protocol::FdStream to_browser(out_fd);
    protocol::FrameReader browser_reader;
    protocol::FrameReader desktop_reader;
    std::minstd_rand coin(std::random_device{}());

    // One turn of a direction: read on, and pass a finished frame along.
    // nullopt: the direction goes on; otherwise the relay ends with it.
    auto turn =
        [](TurnSource& source, protocol::FrameReader& reader,
           protocol::ByteSink& sink) -> std::optional<Result<void, protocol::ProtocolError>> {
        source.arm();
        auto got = reader.read(source);
        if (!got)
            return std::nullopt;
        if (!*got)
            return Result<void, protocol::ProtocolError>(fail(std::move(got->error())));
        const protocol::FrameOutcome& outcome = **got;
        const protocol::Frame* frame = outcome ? &*outcome : nullptr;
        if (frame == nullptr)
            return Result<void, protocol::ProtocolError>();  // ended between frames
        if (auto w = protocol::write_frame(sink, *frame); !w)
            return w;
        return std::nullopt;
    };

    for (;;) {
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {socket, POLLIN, 0}};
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
                if (auto end = turn(from_desktop, desktop_reader, to_browser))
                    return *end;
            } else if (!desktop_turn && browser_ready) {
                if (auto end = turn(from_browser, browser_reader, to_desktop))
                    return *end;
            }
        }
    }
}

Result<void, std::string> run_host(protocol::Frame first_body, int in_fd, int out_fd) {
    const auto data_dir = platform::app_data_dir();
    std::optional<std::string> token;
    if (data_dir)
        token = protocol::read_token(*data_dir / token_file_name);
    if (!token)
        return fail(std::string(text_no_token));
    const bool gate = may_launch(protocol::as_text(first_body));

    ConnectOptions options;
    options.no_launch = env("RUROV_HOST_NO_LAUNCH") == std::optional<std::string_view>("1");
    options.wait_budget = wait_budget_from(env("RUROV_HOST_WAIT_MS"));
    auto socket = protocol::bridge_socket_path();
    if (!socket)
        return fail(std::string(text_not_running));
    options.socket = *socket;
    options.path_file = *data_dir / desktop_path_file_name;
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
        return exit_ok;
    protocol::Frame* body = *first ? &**first : nullptr;
    if (body == nullptr)
        return exit_ok;
    const std::uint64_t id = protocol::peek_message_id(*body);
    auto outcome = run_host(std::move(*body), in_fd, out_fd);
    if (outcome)
        return exit_ok;
    const std::string message = protocol::encode_message(
        {protocol::PROTOCOL_VERSION, id,
         protocol::msg::Error{protocol::ErrorCode::unavailable, outcome.error()}});
    protocol::FdStream out(out_fd);
    (void)protocol::write_frame(out, message);
    return exit_error_sent;
}

}  // namespace rurov::host
