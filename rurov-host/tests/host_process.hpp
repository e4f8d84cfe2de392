/*
 * Spawns the host as a child process and plays the browser's side of the conversation: bytes and
 * frames go into its standard input, and frames come back from its standard output against a
 * deadline. Both frame directions use a four-byte length, low byte first, then the body. The exit
 * code is stored once the child has been reaped, and wait() and kill() both consult it, so the
 * child is reaped only once. Destroying the object kills a child that is still running.
 */
#pragma once

// Runs the real rurov-host program with pipes on its standard streams and an
// environment of the test's choosing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rurov/platform/unique_fd.hpp"

namespace rurov::host::testing {

class HostProcess {
  public:
    explicit HostProcess(const std::map<std::string, std::string>& env) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the test's own ends out of the child; the copies that dup2 makes on
        // 0 and 1 stay open across the exec. If the child held in[1], close_stdin() could not give
        // it an end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env)
            env_text.push_back(k + "=" + v);
        // Pointers are taken only after env_text is complete, since growing that vector could move
        // the strings. The child gets just these variables and inherits none from the test.
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = RUROV_HOST_PROGRAM;
        char* argv[] = {program.data(), const_cast<char*>("chrome-extension://x/"), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        // The child has its own copies by now. While the parent kept out[1] open, stdout_ would
        // never report its end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
    }
    ~HostProcess() { kill(); }

    // Ends the program at once (if it still runs) and reaps it.
    void kill() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_code_ = 128 + SIGKILL;
        }
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] bool write(std::string_view bytes) {
        return ::write(stdin_.get(), bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    }
    [[nodiscard]] bool write_frame(std::string_view body) {
        std::string f(4, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int k = 0; k < 4; ++k)
            f[k] = static_cast<char>((n >> (8 * k)) & 0xFF);
        return write(f + std::string(body));
    }
    void close_stdin() { stdin_.reset(); }

    // The next frame on its standard output; none at its end or after `timeout`.
    std::optional<std::string> read_frame(
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string header;
        if (!read_exact(header, 4, timeout))
            return std::nullopt;
        std::uint32_t n = 0;
        // A header of 05 01 00 00 gives 5 + (1 << 8) = 261. Going through unsigned char keeps a
        // byte of 0x80 or more from being sign-extended over the higher bits.
        for (int k = 0; k < 4; ++k)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[k])) << (8 * k);
        std::string body;
        if (!read_exact(body, n, timeout))
            return std::nullopt;
        return body;
    }
    // Whether standard output ends (no further byte) within `timeout`.
    bool output_ends(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::string rest;
        // A timeout also makes read_exact fail, so eof_ tells a real end from mere silence.
        return !read_exact(rest, 1, timeout) && eof_;
    }
    // The exit code, waiting at most `timeout`; none when still running.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Death by a signal is reported the shell's way: SIGKILL (9) gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            ::usleep(5000);
        }
        return exit_code_;
    }

  private:
    bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{stdout_.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check above.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[65536];
            // Never asks for more than is missing, so the start of a following frame stays in the
            // pipe for the next call.
            const ssize_t got = ::read(stdout_.get(), buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                eof_ = true;
                return false;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    pid_t pid_ = -1;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
    std::optional<int> exit_code_;
    bool eof_ = false;
};

}  // namespace rurov::host::testing
