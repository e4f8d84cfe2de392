#include "rurov/platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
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

// A local client of the instance socket that never finishes its hand-over:
// it sends one byte every `interval` (none at all when `interval` is zero)
// until the listener closes the connection or the test ends.
class SlowClient {
  public:
    SlowClient(const std::filesystem::path& socket, std::chrono::milliseconds interval) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        thread_ = std::jthread([this, interval](std::stop_token stop) { drip(stop, interval); });
    }
    ~SlowClient() {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] bool connected() const { return connected_; }
    // The listener closed the connection.
    [[nodiscard]] bool dropped() const { return dropped_.load(); }

  private:
    void drip(std::stop_token stop, std::chrono::milliseconds interval) {
        while (!stop.stop_requested()) {
            if (interval.count() > 0 && ::send(fd_, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char c;
                if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0)
                    break;
            }
            std::unique_lock lock(m_);
            wake_.wait_for(lock, stop,
                           interval.count() > 0 ? interval : std::chrono::milliseconds(20),
                           [] { return false; });
        }
        dropped_ = !stop.stop_requested();
    }

    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> dropped_{false};
    std::mutex m_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

TEST(SingleInstance, SlowClientsNeitherHoldUpALaterStartNorStayConnected) {
    testing::TempDir dir;
    std::atomic<int> count{0};
    auto first = acquire_instance(dir.path(), "app", {}, [&](InstanceMessage) { ++count; });
    ASSERT_TRUE(first.has_value());
    const auto socket = std::get<InstanceGuard>(*first).socket_path();

    SlowClient dripping(socket, std::chrono::milliseconds(200));
    SlowClient silent(socket, std::chrono::milliseconds(0));
    ASSERT_TRUE(dripping.connected());
    ASSERT_TRUE(silent.connected());

    auto next = acquire_instance(dir.path(), "app", {"/", {"next"}}, {});
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*next));
    EXPECT_TRUE(testing::wait_for([&] { return count.load() == 1; }));
    // Each hand-over has a deadline of its own: the slow ones are let go.
    EXPECT_TRUE(testing::wait_for([&] { return dripping.dropped() && silent.dropped(); }));
    EXPECT_EQ(count.load(), 1);
}

// Two starts on one data folder whose environments chose different runtime
// folders: the second hands over to the first through the socket that the
// data folder's lock file names, and never becomes an instance of its own.
TEST(SingleInstance, AStartWithAnotherRuntimeFolderHandsOverToTheDataFoldersHolder) {
    testing::TempDir dir;
    const auto data = dir.path() / "data" / "app.rurov.desktop";  // not there yet
    std::filesystem::create_directory(dir.path() / "run-a");
    std::filesystem::create_directory(dir.path() / "run-b");
    std::mutex m;
    std::vector<InstanceMessage> received;
    auto first = acquire_instance(InstancePlaces{data, dir.path() / "run-a", {}}, "app",
                                  {"/first", {}}, [&](InstanceMessage msg) {
                                      std::lock_guard lock(m);
                                      received.push_back(std::move(msg));
                                  });
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const InstanceMessage second_msg{"/elsewhere", {"x"}};
    auto second =
        acquire_instance(InstancePlaces{data, dir.path() / "run-b", {}}, "app", second_msg, {});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_TRUE(testing::wait_for([&] {
        std::lock_guard lock(m);
        return received.size() == 1;
    }));
    EXPECT_EQ(received[0], second_msg);
    // The second start left nothing of its own in its runtime folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run-b" / "app.sock"));

    // Once the first ends, the folder passes to the next start, wherever it listens.
    first = InstanceOutcome{HandedOver{}};
    auto third = acquire_instance(InstancePlaces{data, dir.path() / "run-b", {}}, "app", {}, {});
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*third));
}

TEST(SingleInstance, AHolderThatTakesNoHandOversStopsALaterStart) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directory(dir.path() / "run");
    {
        auto tool = lock_data_folder(data);
        ASSERT_TRUE(tool) << tool.error().message();
        ASSERT_TRUE(tool->has_value());
        auto again = lock_data_folder(data);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());

        auto start = acquire_instance(InstancePlaces{data, dir.path() / "run", {}}, "app", {}, {});
        ASSERT_TRUE(start) << start.error().message();
        EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(*start));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "app.sock"));
    }
    // The running program keeps the tool out in turn.
    auto start = acquire_instance(InstancePlaces{data, dir.path() / "run", {}}, "app", {}, {});
    ASSERT_TRUE(start) << start.error().message();
    ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*start));
    auto tool = lock_data_folder(data);
    ASSERT_TRUE(tool);
    EXPECT_FALSE(tool->has_value());
}

// A data folder that cannot be made still lets the program come up (to
// report its store as broken); the runtime folder keeps it single.
TEST(SingleInstance, AnUnusableDataFolderLeavesTheRuntimeFoldersLock) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    std::filesystem::create_directory(dir.path() / "run");
    const InstancePlaces places{dir.path() / "file" / "data", dir.path() / "run", {}};
    auto first = acquire_instance(places, "app", {}, {});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*first));
    auto second = acquire_instance(places, "app", {}, {});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
}

// A holder whose lock file names no socket (still starting, or written before
// it said where it listens) is looked for in the other runtime folders.
TEST(SingleInstance, AHolderWithoutARecordIsFoundInTheOtherRuntimeFolders) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directory(dir.path() / "run-a");
    std::filesystem::create_directory(dir.path() / "run-b");
    UniqueFd held(::open((data / std::string(kDataLockFile)).c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::atomic<int> count{0};
    auto running =
        acquire_instance(dir.path() / "run-a", "app", {}, [&](InstanceMessage) { ++count; });
    ASSERT_TRUE(running && std::holds_alternative<InstanceGuard>(*running));

    auto start = acquire_instance(
        InstancePlaces{data, dir.path() / "run-b", {dir.path() / "run-b", dir.path() / "run-a"}},
        "app", {"/", {}}, {});
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*start));
    EXPECT_TRUE(testing::wait_for([&] { return count.load() == 1; }));
}

}  // namespace
}  // namespace rurov::platform
