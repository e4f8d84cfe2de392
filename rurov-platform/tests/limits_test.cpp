/*
 * Lowers the soft limit on open files, raises it again through the platform call and checks that
 * both the returned value and the kernel's answer equal the unchanged hard limit.
 */
#include "rurov/platform/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace rurov::platform {
namespace {

// Puts the descriptor limits back as they were when the test ends.
class SavedLimit {
  public:
    SavedLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    [[nodiscard]] const rlimit& saved() const { return saved_; }

  private:
    rlimit saved_{};
};

rlimit current_limit() {
    rlimit now{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    return now;
}

TEST(Limits, OpenFileSoftLimitRisesToTheHardLimit) {
    SavedLimit guard;
    const rlim_t hard = guard.saved().rlim_max;
    // The middle value is capped because setrlimit refuses a soft limit above the hard one; the
    // last covers a limit that is already at its top.
    for (const rlim_t soft : {rlim_t{64}, std::min<rlim_t>(1024, hard), hard}) {
        // The hard limit is passed unchanged, since an unprivileged process could not raise it
        // back.
        rlimit lowered{soft, hard};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << soft;
        const auto raised = raise_open_file_limit();
        ASSERT_TRUE(raised) << raised.error().message();
        EXPECT_EQ(*raised, static_cast<std::uint64_t>(hard)) << "from a soft limit of " << soft;
        const rlimit now = current_limit();
        EXPECT_EQ(now.rlim_cur, hard);
        EXPECT_EQ(now.rlim_max, hard) << "the hard limit stays as it was";
    }
}

}  // namespace
}  // namespace rurov::platform
