/*
 * Covers Unix sockets found by path, the event descriptor that stops a waiting accept, and the
 * choice of the private folder such sockets live in. The socket tests listen, connect and accept
 * within one process. The folder tests set the XDG variables, in part pass their own temporary
 * folder, and check which place is chosen, what mode it ends with and that a refused place is left
 * untouched. Environment variables and descriptor limits belong to the whole process, so tests
 * that change them put them back.
 */
#include "rurov/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "rurov/platform/single_instance.hpp"
#include "rurov/testing/scoped_env.hpp"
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
    // Connecting to a Unix socket on Linux needs write permission on its file, so this mode keeps
    // other ordinary users out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The connection waits in the listener's queue until it is accepted, so one thread can play
    // both ends.
    auto client = connect_local(path);
    ASSERT_TRUE(client) << client.error().message();
    auto server_end = accept_local(listener->get(), -1);
    // The outer result tells of a failed call, the inner one of an accept that ended without a
    // client.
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
    // The file exists but nobody answers on it, which is what marks it as stale; binding over an
    // existing file would otherwise fail with EADDRINUSE.
    auto second = listen_local(path);
    ASSERT_TRUE(second) << second.error().message();

    auto third = listen_local(path);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code, EADDRINUSE);
    EXPECT_TRUE(connect_local(path));  // the live one still works

    const auto file = dir / "plain";
    std::ofstream(file) << "x";
    // A plain file is no stale socket and must not be removed to make room.
    auto over_file = listen_local(file);
    ASSERT_FALSE(over_file);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(LocalSocket, NobodyListening) {
    TempDir dir;
    auto c = connect_local(dir / "none");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, ENOENT);
    // A socket address on Linux holds a path of about 108 bytes, so this name cannot fit.
    EXPECT_FALSE(listen_local(dir / std::string(200, 'x')));
}

TEST(LocalSocket, AcceptEndsWhenStopped) {
    TempDir dir;
    auto listener = listen_local(dir / "s");
    ASSERT_TRUE(listener);
    EventFd stop;
    // The signal may come before the accept starts waiting or during the wait. It stays pending
    // until cleared, so neither order can miss it.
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
        // Fills the descriptor table up to the lowered limit, so that the next descriptor has to
        // fail with EMFILE.
        for (;;) {
            UniqueFd fd(::dup(0));
            if (!fd)
                break;
            filler.push_back(std::move(fd));
        }
        // The limit goes back before anything is asserted, because a failed ASSERT leaves the test
        // at once.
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
    // Copied before unsetenv, which may invalidate the pointer from getenv.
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

namespace fs = std::filesystem;

// Looks at the name itself without following a link. The zero for a missing path matches no file
// type.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Something put where the program's own folder in the shared temporary
// folder belongs, by another user or by mistake.
struct Plant {
    const char* what;
    // Puts the obstacle at the first path; the second is a free path for anything the obstacle
    // points to.
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    bool needs_root = false;
};

// The other user's folder and the link's target both have mode 0700, so the owner and the link
// alone are the reason to refuse them. The modes are set with chmod because the umask may strip
// bits at creation.
const Plant kPlants[] = {
    {"a folder of another user",
     [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
     },
     true},
    {"a symbolic link to a private folder",
     [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
     }},
    {"a plain file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
    {"a folder others may write to",
     [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
     }},
};

TEST(RuntimeFolder, APlantedFolderLeadsToAPrivateOneInTheCache) {
    for (const auto& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        if (plant.needs_root && ::geteuid() != 0)
            continue;  // only root can give a folder away
        TempDir dir;
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        // This folder does not exist yet, so the fallback has to make it and the one inside.
        testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
        fs::create_directory(dir / "tmp");
        const fs::path planted = dir / "tmp" / ("rurov-" + std::to_string(::getuid()));
        plant.make(planted, dir / "elsewhere");
        const mode_t planted_mode = mode_of(planted);
        const uid_t planted_owner = owner_of(planted);

        auto folder = runtime_folder(dir / "tmp");
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_EQ(*folder, dir / "cache" / "rurov-run");
        EXPECT_TRUE(S_ISDIR(mode_of(*folder)));
        EXPECT_EQ(mode_of(*folder) & 0777, 0700u);
        EXPECT_EQ(owner_of(*folder), ::getuid());
        // What was planted is left as it was.
        EXPECT_EQ(mode_of(planted), planted_mode);
        EXPECT_EQ(owner_of(planted), planted_owner);

        // The program starts there.
        auto instance = acquire_instance(*folder, "app", {}, {});
        ASSERT_TRUE(instance) << instance.error().message();
        EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*instance));
        EXPECT_TRUE(listen_local(*folder / "bridge").has_value());
    }
}

TEST(RuntimeFolder, OurOwnFolderIsNarrowedAndAnUnsafeRuntimeDirIsPassedOver) {
    TempDir dir;
    // $XDG_RUNTIME_DIR that others may write to is not used, nor changed.
    fs::create_directory(dir / "run");
    ::chmod((dir / "run").c_str(), 0777);
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", (dir / "run").c_str());
    testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    fs::create_directory(dir / "tmp");
    const fs::path own = dir / "tmp" / ("rurov-" + std::to_string(::getuid()));
    // Mode 0755 lets others read but not write. Such a folder is narrowed to 0700 and used,
    // whereas the 0777 of the runtime folder rules that one out.
    fs::create_directory(own);
    ::chmod(own.c_str(), 0755);

    auto folder = runtime_folder(dir / "tmp");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, own);
    EXPECT_EQ(mode_of(own) & 0777, 0700u);
    EXPECT_EQ(mode_of(dir / "run") & 0777, 0777u);
}

// Where a start looks for a program that chose its folder in another
// environment: every usable folder, none made or changed.
TEST(RuntimeFolder, TheCandidatesAreEveryUsableFolderInOrder) {
    TempDir dir;
    const std::string uid = std::to_string(::getuid());
    fs::create_directory(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directory(dir / "tmp");
    fs::create_directory(dir / "tmp" / ("rurov-" + uid));
    ::chmod((dir / "tmp" / ("rurov-" + uid)).c_str(), 0700);
    fs::create_directory(dir / "cache");  // no "rurov-run" in it
    // The machine running the test may have this folder or not, so it is taken out of the list
    // before comparing.
    const auto without_system_folder = [&](std::vector<fs::path> v) {
        std::erase(v, fs::path("/run/user/" + uid));
        return v;
    };
    {
        // The trailing slash must be dropped, as the expected path has none and the two would
        // compare unequal.
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", (dir / "run/").c_str());
        testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
        EXPECT_EQ(without_system_folder(runtime_folder_candidates(dir / "tmp")),
                  (std::vector<fs::path>{dir / "run", dir / "tmp" / ("rurov-" + uid)}));
        // Listing the candidates must not make the folder that choosing one would.
        EXPECT_FALSE(fs::exists(dir / "cache" / "rurov-run"));
    }
    {
        // Unset, and the folder in /tmp planted by somebody else since: the
        // cache's folder is the one left.
        testing::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
        fs::create_directory(dir / "cache" / "rurov-run");
        ::chmod((dir / "cache" / "rurov-run").c_str(), 0700);
        ::chmod((dir / "tmp" / ("rurov-" + uid)).c_str(), 0777);
        EXPECT_EQ(without_system_folder(runtime_folder_candidates(dir / "tmp")),
                  (std::vector<fs::path>{dir / "cache" / "rurov-run"}));
        EXPECT_EQ(mode_of(dir / "tmp" / ("rurov-" + uid)) & 0777, 0777u);
    }
}

TEST(RuntimeFolder, WhenNothingServesTheErrorNamesEveryFolderTried) {
    TempDir dir;
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    // A plain file here makes it impossible to create a folder below it, so the last fallback
    // fails too.
    std::ofstream(dir / "cache") << "not a folder";
    testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    fs::create_directory(dir / "tmp");
    const fs::path planted = dir / "tmp" / ("rurov-" + std::to_string(::getuid()));
    std::ofstream(planted) << "x";

    auto folder = runtime_folder(dir / "tmp");
    ASSERT_FALSE(folder);
    const std::string text = folder.error().message();
    EXPECT_NE(text.find(planted.string() + ": Not a directory"), std::string::npos) << text;
    EXPECT_NE(text.find((dir / "cache").string()), std::string::npos) << text;
}

}  // namespace
}  // namespace rurov::platform
