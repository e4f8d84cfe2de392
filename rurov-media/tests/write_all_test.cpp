#include "write_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace rurov::media {
namespace {

// One call of the scripted write: take up to `value` bytes for real, fail
// with errno `value`, or take nothing.
struct Step {
    enum class Kind { take, fail, nothing };
    Kind kind = Kind::take;
    int value = INT_MAX;
};

std::vector<Step> script;
std::size_t calls = 0;

// Follows `script`; past its end every call writes what it is given.
ssize_t scripted_write(int fd, const void* data, std::size_t size) {
    const Step step = calls < script.size() ? script[calls] : Step{};
    ++calls;
    switch (step.kind) {
        case Step::Kind::take:
            return ::write(fd, data, std::min<std::size_t>(size, step.value));
        case Step::Kind::fail:
            errno = step.value;
            return -1;
        case Step::Kind::nothing:
            return 0;
    }
    return -1;
}

TEST(InstallerWrite, EndsWithAnErrorInsteadOfRepeatingAWriteThatTakesNothing) {
    using K = Step::Kind;
    const std::string data = "0123456789";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> error;  // the io error's text; none for success
        std::size_t calls;                 // how many writes were made
        std::string written;
    };
    const Case cases[] = {
        {"nothing at once", {{K::nothing}}, "Input/output error (os error 5)", 1, ""},
        {"nothing after a part",
         {{K::take, 3}, {K::nothing}},
         "Input/output error (os error 5)",
         2,
         "012"},
        {"no space",
         {{K::take, 4}, {K::fail, ENOSPC}},
         "No space left on device (os error 28)",
         2,
         "0123"},
        {"interrupted and partial",
         {{K::fail, EINTR}, {K::take, 1}, {K::fail, EINTR}, {K::take, 2}},
         std::nullopt,
         5,
         data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        script = c.steps;
        calls = 0;
        const auto result = detail::write_all(fds[1], data, scripted_write);
        ::close(fds[1]);
        std::string written(64, '\0');
        const ssize_t n = ::read(fds[0], written.data(), written.size());
        ::close(fds[0]);
        written.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));

        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), InstallError::io(*c.error));
        } else {
            EXPECT_TRUE(result);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(written, c.written);
    }
}

}  // namespace
}  // namespace rurov::media
