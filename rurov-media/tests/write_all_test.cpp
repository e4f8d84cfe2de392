/*
 * Runs detail::write_all against a scripted write call and checks, for each case, the result, the
 * number of calls and the bytes that reached the pipe.
 */
#include "write_all.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rurov/testing/scripted_write.hpp"

namespace rurov::media {
namespace {

TEST(InstallerWrite, EndsWithAnErrorInsteadOfRepeatingAWriteThatTakesNothing) {
    using K = testing::WriteStep::Kind;
    const std::string data = "0123456789";
    struct Case {
        const char* name;
        std::vector<testing::WriteStep> steps;
        std::optional<std::string> error;  // the io error's text; none for success
        std::size_t calls;                 // how many writes were made
        std::string written;
    };
    // The last case scripts four steps but expects five calls: two are interrupted, two take 1 and
    // 2 bytes, and the fifth, past the script's end, must take the other 7 of 10.
    const Case cases[] = {
        {"nothing at once",
         {{K::nothing}},
         "ошибка ввода-вывода: диск не смог прочитать или записать данные",
         1,
         ""},
        {"nothing after a part",
         {{K::take, 3}, {K::nothing}},
         "ошибка ввода-вывода: диск не смог прочитать или записать данные",
         2,
         "012"},
        {"no space", {{K::take, 4}, {K::fail, ENOSPC}}, "на диске не осталось места", 2, "0123"},
        {"interrupted and partial",
         {{K::fail, EINTR}, {K::take, 1}, {K::fail, EINTR}, {K::take, 2}},
         std::nullopt,
         5,
         data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScriptedPipe pipe(c.steps);
        const auto result = detail::write_all(pipe.fd(), data, testing::ScriptedPipe::write);

        if (c.error) {
            // A write that wrongly succeeds ends the whole test here, before error() is read from
            // a result without one.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), InstallError::io(*c.error));
        } else {
            EXPECT_TRUE(result);
        }
        // The exact count exposes a repeated empty write, which leaves no trace in the bytes.
        EXPECT_EQ(testing::ScriptedPipe::call_count(), c.calls);
        EXPECT_EQ(pipe.written(), c.written);
    }
}

}  // namespace
}  // namespace rurov::media
