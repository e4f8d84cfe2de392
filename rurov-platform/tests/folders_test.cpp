/*
 * Checks how the data and download folders are derived from environment variables and the
 * user-dirs file, and how a file operation is retried. The folder functions read the process
 * environment, so the tests set what they need through a guard that restores the old values at
 * scope end. The retry tests pass in an operation that counts its calls, except the last, which
 * uses the default one on real files.
 */
#include "rurov/platform/folders.hpp"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "rurov/testing/temp_dir.hpp"

namespace rurov::platform {
namespace {

// Sets an environment variable for the length of a test.
class ScopedEnv {
  public:
    // The name is kept as a pointer and must outlive the guard. A null value unsets the variable,
    // which is not the same as an empty one.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Guards on one variable may nest: they are destroyed in reverse order, so the outer one has
    // the last word.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    // A copy, since a later setenv may invalidate what getenv returned; none means the variable
    // was unset.
    std::optional<std::string> old_;
};

TEST(Folders, DataFolderFollowsXdgDataHomeAndTreatsEmptyAsUnset) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(app_data_dir(), std::filesystem::path("/data/app.rurov.desktop"));
    }
    // A relative value counts as unset just like an empty one.
    for (const char* unset : {"", "relative/dir"}) {
        ScopedEnv data("XDG_DATA_HOME", unset);
        EXPECT_EQ(app_data_dir(), std::filesystem::path("/home/u/.local/share/app.rurov.desktop"))
            << unset;
    }
}

TEST(Folders, DownloadFolderFromUserDirsWithFallbacks) {
    rurov::testing::TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv env("XDG_DOWNLOAD_DIR", nullptr);
    EXPECT_EQ(default_download_folder("/data"), dir.path() / "Downloads" / "RUROV");

    std::filesystem::create_directories(dir / ".config");
    std::ofstream(dir / ".config" / "user-dirs.dirs")
        << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
    EXPECT_EQ(default_download_folder("/data"), dir.path() / "Загрузки" / "RUROV");

    // The environment variable wins over the file, which is still in place.
    ScopedEnv set("XDG_DOWNLOAD_DIR", "/dl");
    EXPECT_EQ(default_download_folder("/data"), std::filesystem::path("/dl/RUROV"));

    // With no home and no download variable only the given data folder is left, and no RUROV
    // folder is added below it.
    ScopedEnv no_home("HOME", "");
    ScopedEnv no_dl("XDG_DOWNLOAD_DIR", "");
    EXPECT_EQ(default_download_folder("/data"), std::filesystem::path("/data/downloads"));
}

TEST(Folders, UserDirsLinesAreReadLikeTheShellWould) {
    const std::filesystem::path home = "/h";
    EXPECT_EQ(parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"/abs/dl\"\n", home),
              std::filesystem::path("/abs/dl"));
    // The trailing slash matters: std::filesystem compares "/h/" and "/h" as different paths.
    EXPECT_EQ(parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home),
              std::filesystem::path("/h/"));
    EXPECT_EQ(parse_user_dirs_download("XDG_DOCUMENTS_DIR=\"$HOME/d\"\n", home), std::nullopt);
    EXPECT_EQ(parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"rel\"\n", home), std::nullopt);
}

TEST(Folders, JoinOsStrAppendsToTheLastComponent) {
    // Joining with the slash operator would give "/d/rurov.db/-wal" instead.
    EXPECT_EQ(join_os_str("/d/rurov.db", "-wal"), std::filesystem::path("/d/rurov.db-wal"));
    EXPECT_EQ(join_os_str("/d/rurov.db", "-wal").parent_path(), std::filesystem::path("/d"));
}

TEST(RetryFsOp, RetriesTransientFailuresOnly) {
    for (int code : {EACCES, EPERM, EBUSY}) {
        int calls = 0;
        auto flaky = [&](const std::filesystem::path&,
                         const std::filesystem::path&) -> Status<OsError> {
            // Fails on calls 1 and 2 and succeeds on call 3.
            if (++calls <= 2)
                return fail(OsError{code});
            return {};
        };
        EXPECT_TRUE(retry_fs_op("a", "b", flaky));
        EXPECT_EQ(calls, 3) << code;
    }
    int calls = 0;
    auto missing = [&](const std::filesystem::path&,
                       const std::filesystem::path&) -> Status<OsError> {
        ++calls;
        return fail(OsError{ENOENT});
    };
    EXPECT_EQ(retry_fs_op("a", "b", missing), fail(OsError{ENOENT}));
    EXPECT_EQ(calls, 1);
}

TEST(RetryFsOp, GivesUpAfterFiftyAttempts) {
    int calls = 0;
    auto denied = [&](const std::filesystem::path&,
                      const std::filesystem::path&) -> Status<OsError> {
        ++calls;
        return fail(OsError{EACCES});
    };
    EXPECT_EQ(retry_fs_op("a", "b", denied), fail(OsError{EACCES}));
    EXPECT_EQ(calls, 50);
}

TEST(RetryFsOp, RenamesAndReplaces) {
    rurov::testing::TempDir dir;
    std::ofstream(dir / "a") << "new";
    std::ofstream(dir / "b") << "old";
    ASSERT_TRUE(retry_fs_op(dir / "a", dir / "b"));
    std::ifstream in(dir / "b");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    // The rename moved "a" away, so there is nothing left to rename.
    EXPECT_EQ(retry_fs_op(dir / "a", dir / "c").error(), OsError{ENOENT});
}

}  // namespace
}  // namespace rurov::platform
