#include "rurov/platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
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

// Starts made side by side, each on a thread of its own, all on one data
// folder and each with a runtime folder of its own.
class SideBySideStarts {
  public:
    SideBySideStarts(const testing::TempDir& dir, const std::filesystem::path& data, int count)
        : outcomes_(static_cast<std::size_t>(count)) {
        for (int i = 0; i < count; ++i) {
            const auto run = dir.path() / ("start-" + std::to_string(i));
            std::filesystem::create_directory(run);
            threads_.emplace_back([this, data, run, i] {
                auto start = acquire_instance(InstancePlaces{data, run, {}}, "app",
                                              {"/", {std::to_string(i)}}, {});
                std::lock_guard lock(m_);
                if (start)
                    outcomes_[static_cast<std::size_t>(i)] = std::move(*start);
                ++ended_;
            });
        }
    }
    ~SideBySideStarts() { join(); }

    // Waits up to `budget` for every start to end, then calls `let_go`
    // (which frees a start that hangs) and joins them all. Whether every
    // start had ended in time.
    bool end_within(std::chrono::seconds budget, const std::function<void()>& let_go) {
        const bool ended = testing::wait_for(
            [&] {
                std::lock_guard lock(m_);
                return ended_ == outcomes_.size();
            },
            budget);
        let_go();
        join();
        return ended;
    }
    void join() {
        for (auto& t : threads_) {
            if (t.joinable())
                t.join();
        }
    }
    // How many starts ended with AlreadyRunning; call after join().
    [[nodiscard]] std::size_t already_running() const {
        std::size_t n = 0;
        for (const auto& o : outcomes_)
            n += o && std::holds_alternative<AlreadyRunning>(*o) ? 1 : 0;
        return n;
    }

  private:
    std::mutex m_;
    std::vector<std::optional<InstanceOutcome>> outcomes_;
    std::size_t ended_ = 0;
    std::vector<std::thread> threads_;
};

sockaddr_un address_of(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// The data folder's holder listens but accepts nobody, and its queue is
// full: a start neither hangs in its connect nor waits for an answer past
// its time, and says the program already runs.
TEST(SingleInstance, AHolderThatAcceptsNobodyStopsAStartInTime) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    const auto socket = dir.path() / "holder.sock";
    UniqueFd held(::open((data / std::string(kDataLockFile)).c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const std::string record = socket.native() + "\n";
    ASSERT_EQ(::write(held.get(), record.data(), record.size()),
              static_cast<ssize_t>(record.size()));

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(socket);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Earlier starts fill its queue.
    std::vector<UniqueFd> queued;
    for (;;) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            break;
        queued.push_back(std::move(c));
    }
    ASSERT_FALSE(queued.empty());

    SideBySideStarts starts(dir, data, 3);
    // Closing the listener lets a start that hangs in its connect go.
    ASSERT_TRUE(starts.end_within(std::chrono::seconds(60), [&] { listener.reset(); }))
        << "a start hung on a holder that accepts nobody";
    EXPECT_EQ(starts.already_running(), 3u);
}

// The running program is frozen (stopped, or its main loop hung): twelve
// starts at once each end in time with AlreadyRunning; none hangs.
TEST(SingleInstance, AFrozenHolderStopsEveryStartInTime) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directory(dir.path() / "run");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto guard = acquire_instance(InstancePlaces{data, dir.path() / "run", {}}, "app", {}, {});
        const char c = guard && std::holds_alternative<InstanceGuard>(*guard) ? 'y' : 'n';
        (void)::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);

    SideBySideStarts starts(dir, data, 12);
    ASSERT_TRUE(starts.end_within(std::chrono::seconds(60), [&] {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, &status, 0);
    })) << "a start hung on a frozen holder";
    EXPECT_EQ(starts.already_running(), 12u);
}

// A program that is ending takes no more hand-overs: a start meanwhile is
// not lost on it, but waits for its lock and becomes the running instance.
TEST(SingleInstance, AStartDuringTheQuitWaitsAndRuns) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directory(dir.path() / "run-a");
    std::filesystem::create_directory(dir.path() / "run-b");
    std::atomic<int> count{0};
    auto first = std::make_optional(acquire_instance(InstancePlaces{data, dir.path() / "run-a", {}},
                                                     "app", {}, [&](InstanceMessage) { ++count; }));
    ASSERT_TRUE(*first && std::holds_alternative<InstanceGuard>(**first));
    std::get<InstanceGuard>(**first).stop_answering();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run-a" / "app.sock"));

    std::optional<Result<InstanceOutcome, OsError>> second;
    std::atomic<bool> ended{false};
    std::jthread start([&] {
        second = acquire_instance(InstancePlaces{data, dir.path() / "run-b", {}}, "app", {}, {});
        ended = true;
    });
    // Nothing answers it while the first holds the folder.
    EXPECT_FALSE(testing::wait_for([&] { return ended.load(); }, std::chrono::milliseconds(300)));
    first.reset();
    start.join();
    ASSERT_TRUE(second && *second) << (second ? second->error().message() : "");
    EXPECT_TRUE(std::holds_alternative<InstanceGuard>(**second));
    EXPECT_EQ(count.load(), 0);
}

// What stands at the lock file's name and is no regular file is replaced by
// one, so the lock holds: a second start with another runtime folder hands
// over instead of running on the same database. A link's target is left alone.
TEST(SingleInstance, ALockFileThatIsNoRegularFileIsReplaced) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& dir)>
            make;
        const char* kept;  // what the link named, still there afterwards
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [](const auto& lock, const auto& dir) {
             std::ofstream(dir / "target") << "keep";
             std::filesystem::create_symlink(dir / "target", lock);
         },
         "target"},
        {"a link to nothing",
         [](const auto& lock, const auto& dir) {
             std::filesystem::create_symlink(dir / "none", lock);
         },
         nullptr},
        {"a link to a folder",
         [](const auto& lock, const auto& dir) {
             std::filesystem::create_directory(dir / "target-folder");
             std::filesystem::create_directory_symlink(dir / "target-folder", lock);
         },
         "target-folder"},
        {"an empty folder",
         [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }, nullptr},
        {"a pipe",
         [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const auto data = dir.path() / "data";
        std::filesystem::create_directories(data);
        std::filesystem::create_directory(dir.path() / "run-a");
        std::filesystem::create_directory(dir.path() / "run-b");
        const auto lock = data / std::string(kDataLockFile);
        c.make(lock, dir.path());

        auto first =
            acquire_instance(InstancePlaces{data, dir.path() / "run-a", {}}, "app", {}, {});
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(std::holds_alternative<InstanceGuard>(*first));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        auto second =
            acquire_instance(InstancePlaces{data, dir.path() / "run-b", {}}, "app", {}, {});
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
        auto tool = lock_data_folder(data);
        ASSERT_TRUE(tool) << tool.error().message();
        EXPECT_FALSE(tool->has_value());
        if (c.kept != nullptr) {
            EXPECT_TRUE(std::filesystem::exists(dir.path() / c.kept));
        }
        if (c.kept != nullptr && std::filesystem::is_regular_file(dir.path() / c.kept)) {
            std::string text;
            std::ifstream(dir.path() / c.kept) >> text;
            EXPECT_EQ(text, "keep");
        }
    }
}

// A lock file that cannot be replaced (a folder with something in it) stops
// the start, and the developer tool, before either opens the database; what
// is in the folder stays.
TEST(SingleInstance, ALockFileThatCannotBeReplacedStopsTheStart) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto lock = data / std::string(kDataLockFile);
    std::filesystem::create_directories(lock);
    std::ofstream(lock / "inside") << "x";
    std::filesystem::create_directory(dir.path() / "run");

    auto start = acquire_instance(InstancePlaces{data, dir.path() / "run", {}}, "app", {}, {});
    ASSERT_TRUE(start) << start.error().message();
    ASSERT_TRUE(std::holds_alternative<DataLockUnusable>(*start));
    EXPECT_EQ(std::get<DataLockUnusable>(*start).path, lock);
    EXPECT_EQ(std::get<DataLockUnusable>(*start).error.code, ENOTEMPTY);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "app.sock"));
    auto tool = lock_data_folder(data);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error().code, ENOTEMPTY);
    EXPECT_TRUE(std::filesystem::exists(lock / "inside"));
}

}  // namespace
}  // namespace rurov::platform
