#pragma once

// rurov-host: the native-messaging host the browser starts for the program's
// extension. It reads the extension's first frame from standard input,
// reaches the desktop program's bridge socket (starting the program when the
// first message asks to open a link or to focus it), proves itself with the
// bridge token and relays frames both ways until one side ends. Its only own
// output is one error message when it cannot do that.
//
// Files it reads, in the program's data folder (platform::app_data_dir):
// "bridge.token" (the handshake key) and "rurov-desktop.path" (the desktop
// program to start). Environment: RUROV_HOST_NO_LAUNCH ("1": never start the
// program), RUROV_HOST_WAIT_MS (how long to wait for it; 20 s by default).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/protocol/frame.hpp"

namespace rurov::host {

inline constexpr std::chrono::milliseconds kDefaultWaitBudget{20'000};
inline constexpr std::chrono::milliseconds kAttemptPause{200};

// Exit codes: the conversation ended (or no usable first frame came); the
// one error message was written (or its writing failed); an internal fault.
inline constexpr int kExitOk = 0;
inline constexpr int kExitErrorSent = 1;
inline constexpr int kExitFault = 101;

// The whole life of the host on the given descriptors; returns the exit code.
[[nodiscard]] int host_main(int in_fd, int out_fd);

// Reaches the desktop program, delivers `first_body` and relays until one
// side ends. The error is the text for the extension.
[[nodiscard]] Result<void, std::string> run_host(protocol::Frame first_body, int in_fd, int out_fd);

// Whether the first message may start the desktop program: one JSON object
// whose single `type` member is the string "open_in_app" or "focus" (or an
// array of exactly that one string), with nothing but white space around.
[[nodiscard]] bool may_launch(std::string_view first_body);

// RUROV_HOST_WAIT_MS: an optional "+" and decimal digits up to 2^64-1
// milliseconds; anything else (none included) gives the default.
[[nodiscard]] std::chrono::milliseconds wait_budget_from(std::optional<std::string_view> value);

// Starts `path` (no arguments, no shell) detached from the host: a session
// of its own, standard streams on /dev/null, never waited for. The error is
// the OS error's text.
[[nodiscard]] Result<void, std::string> launch_app(const std::string& path);

// How long a connection may wait for the desktop side's challenge (its
// handshake limit) before the attempt counts as refused for now.
inline constexpr std::chrono::milliseconds kChallengeWait{5'000};

struct ConnectOptions {
    bool no_launch = false;  // RUROV_HOST_NO_LAUNCH is "1"
    std::chrono::milliseconds wait_budget = kDefaultWaitBudget;
    // Where the bridge may listen, asked again at every attempt (a program
    // that was just started makes its folder): every runtime folder the
    // desktop program may have chosen (protocol::bridge_socket_candidates).
    std::function<std::vector<std::filesystem::path>()> sockets;
    // The program's record of its socket (protocol::kSocketRecordFileName),
    // read at every attempt. While there is one, only the recorded socket
    // is tried, and the host goes on (and proves itself) only when the socket
    // file is still the recorded one and the process listening on it runs
    // the program that `path_file` names; `sockets` serves only while there
    // is no record.
    std::optional<std::filesystem::path> record_file;
    std::optional<std::filesystem::path> path_file;  // names the program to start
    // The pause between attempts; a test counts them.
    std::function<void(std::chrono::milliseconds)> pause;
};

// Connects to the bridge socket, starting the program at most once when the
// gate is open and waiting for it within the budget. A recorded socket that
// is not the program's own counts as nobody listening. A connection counts only
// once the desktop side's challenge has begun to arrive: one closed before it
// was refused because the program is busy (its places for connections in the
// handshake are taken), and is tried again like a full queue, whatever the
// gate says. A wait that runs out while the program is busy says so.
[[nodiscard]] Result<platform::UniqueFd, std::string> connect_app(bool gate_open,
                                                                  const ConnectOptions& options);

// Frames both ways between (in_fd -> socket) and (socket -> out_fd), each
// direction given turns at random; ends when either ends. Success when one
// side ended between frames, and when the desktop side reset or closed the
// socket (it has gone; nothing of the host's is owed to it). Each direction
// holds at most one frame; a side that is slow to take its frames holds up
// only the reading of its own direction, never the other one.
[[nodiscard]] Result<void, protocol::ProtocolError> relay_frames(int socket, int in_fd, int out_fd);

}  // namespace rurov::host
