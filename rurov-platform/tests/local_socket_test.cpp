#include "rurov/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "rurov/testing/temp_dir.hpp"

namespace rurov::platform {
namespace {

using rurov::testing::TempDir;

TEST(LocalSocket, ListensPrivatelyAndKnowsThePeer) {
    TempDir dir;
    const auto path = dir / "s";
    auto listener = listen_local(path);
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = connect_local(path);
    ASSERT_TRUE(client) << client.error().message();
    auto server_end = accept_local(listener->get(), -1);
    ASSERT_TRUE(server_end && *server_end);
    auto uid = peer_uid((*server_end)->get());
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::getuid());
}

TEST(LocalSocket, StaleSocketIsReplacedLiveOneIsNot) {
    TempDir dir;
    const auto path = dir / "s";
    {
        auto first = listen_local(path);
        ASSERT_TRUE(first);
    }  // closed without removing the file, as after a crash
    ASSERT_TRUE(std::filesystem::exists(path));
    auto second = listen_local(path);
    ASSERT_TRUE(second) << second.error().message();

    auto third = listen_local(path);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code, EADDRINUSE);
    EXPECT_TRUE(connect_local(path));  // the live one still works

    const auto file = dir / "plain";
    std::ofstream(file) << "x";
    auto over_file = listen_local(file);
    ASSERT_FALSE(over_file);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(LocalSocket, NobodyListening) {
    TempDir dir;
    auto c = connect_local(dir / "none");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, ENOENT);
    EXPECT_FALSE(listen_local(dir / std::string(200, 'x')));
}

TEST(LocalSocket, AcceptEndsWhenStopped) {
    TempDir dir;
    auto listener = listen_local(dir / "s");
    ASSERT_TRUE(listener);
    EventFd stop;
    std::thread t([&] { stop.signal(); });
    auto r = accept_local(listener->get(), stop.fd());
    t.join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(stop.signalled());
    stop.clear();
    EXPECT_FALSE(stop.signalled());
}

TEST(LocalSocket, EventFdOutOfDescriptorsIsAnError) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> filler;
    {
        rlimit low = saved;
        low.rlim_cur = 128;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            UniqueFd fd(::dup(0));
            if (!fd)
                break;
            filler.push_back(std::move(fd));
        }
        auto e = EventFd::create();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, EMFILE);
    }
    filler.clear();
    auto e = EventFd::create();
    ASSERT_TRUE(e) << e.error().message();
    e->signal();
    EXPECT_TRUE(e->signalled());
}

TEST(LocalSocket, RuntimeFolderWithoutXdg) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    auto folder = runtime_folder();
    if (saved != nullptr)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    ASSERT_TRUE(folder) << folder.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace rurov::platform
