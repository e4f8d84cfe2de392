#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace rurov::testing {

// One call of a scripted write(2): take up to `value` bytes for real, fail
// with errno `value`, or take nothing.
struct WriteStep {
    enum class Kind { take, fail, nothing };
    Kind kind = Kind::take;
    int value = INT_MAX;
};

// A pipe whose writes go through `ScriptedPipe::write`, which follows the
// script given to the newest pipe; past its end every call writes what it is
// given. For testing the loops that must cope with partial, interrupted and
// failing writes. One pipe at a time.
class ScriptedPipe {
  public:
    explicit ScriptedPipe(std::vector<WriteStep> steps) {
        if (::pipe(fds_) != 0)
            std::abort();
        script() = std::move(steps);
        calls() = 0;
    }
    ~ScriptedPipe() {
        close_write_end();
        ::close(fds_[0]);
    }
    ScriptedPipe(const ScriptedPipe&) = delete;
    ScriptedPipe& operator=(const ScriptedPipe&) = delete;

    // The end to write to.
    int fd() const { return fds_[1]; }

    // The scripted write(2), to pass where a write call is taken.
    static ssize_t write(int fd, const void* data, std::size_t size) {
        const WriteStep step = calls() < script().size() ? script()[calls()] : WriteStep{};
        ++calls();
        switch (step.kind) {
            case WriteStep::Kind::take:
                return ::write(fd, data, std::min<std::size_t>(size, step.value));
            case WriteStep::Kind::fail:
                errno = step.value;
                return -1;
            case WriteStep::Kind::nothing:
                return 0;
        }
        return -1;
    }

    // How many times `write` was called.
    static std::size_t call_count() { return calls(); }

    // Closes the write end and returns everything that reached the pipe.
    std::string written() {
        close_write_end();
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    static std::vector<WriteStep>& script() {
        static std::vector<WriteStep> steps;
        return steps;
    }
    static std::size_t& calls() {
        static std::size_t count = 0;
        return count;
    }
    void close_write_end() {
        if (fds_[1] >= 0)
            ::close(std::exchange(fds_[1], -1));
    }

    int fds_[2] = {-1, -1};
};

}  // namespace rurov::testing
