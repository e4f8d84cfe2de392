#include "rurov/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

TEST(SingleInstance, SecondStartHandsOverItsFolderAndArguments) {
    testing::TempDir dir;
    std::mutex m;
    std::vector<InstanceMessage> received;
    auto first = acquire_instance(dir.path(), "app", {"/first", {}}, [&](InstanceMessage msg) {
        std::lock_guard lock(m);
        received.push_back(std::move(msg));
    });
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));

    const InstanceMessage second_msg{"/home/user/work", {"--x", "", "ünïcode"}};
    auto second = acquire_instance(dir.path(), "app", second_msg, {});
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_TRUE(testing::wait_for([&] {
        std::lock_guard lock(m);
        return received.size() == 1;
    }));
    EXPECT_EQ(received[0], second_msg);

    // The socket is for this user only.
    struct stat st {};
    ASSERT_EQ(::stat(std::get<InstanceGuard>(*first).socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SingleInstance, TheLockPassesOnWhenTheRunningInstanceEnds) {
    testing::TempDir dir;
    {
        auto first = acquire_instance(dir.path(), "app", {}, {});
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));
    }
    auto again = acquire_instance(dir.path(), "app", {}, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*again));
}

TEST(SingleInstance, AStaleSocketFileDoesNotStopANewInstance) {
    testing::TempDir dir;
    {
        std::FILE* f = std::fopen((dir.path() / "app.sock").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    auto first = acquire_instance(dir.path(), "app", {}, {});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*first));
}

TEST(SingleInstance, ManyHandOversInARowAreAllDelivered) {
    testing::TempDir dir;
    std::atomic<int> count{0};
    auto first = acquire_instance(dir.path(), "app", {}, [&](InstanceMessage) { ++count; });
    ASSERT_TRUE(first.has_value());
    for (int i = 0; i < 5; ++i) {
        auto next = acquire_instance(dir.path(), "app", {"/", {std::to_string(i)}}, {});
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*next));
    }
    EXPECT_TRUE(testing::wait_for([&] { return count.load() == 5; }));
}

}  // namespace
}  // namespace rurov::platform
