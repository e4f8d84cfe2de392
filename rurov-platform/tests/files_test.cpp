/*
 * Runs the file helpers against real temporary folders and checks both their answers and what is
 * left on disk. Writing is tested from the bottom up: first the loop that pushes bytes through a
 * scripted write call, then the atomic replacement of a whole file, then the flushing of data and
 * folder entries. The later tests cover temporary files, bounded reads and questions about paths,
 * the last two through tables whose rows run under their own trace names.
 */
#include "rurov/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rurov/testing/scripted_write.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, so a
// leftover hidden temporary file would show.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(WriteAll, RepeatsPartialAndInterruptedWritesAndEndsOnFailure) {
    using K = testing::WriteStep::Kind;
    const std::string data = "0123456789";
    struct Case {
        const char* name;
        std::vector<testing::WriteStep> steps;
        std::optional<int> error;  // errno of the failure; none for success
        std::size_t calls;
        std::string written;
    };
    // Once its steps run out, the scripted write takes all that is left. In the interrupted row
    // the calls go: EINTR, 1 byte, EINTR, 2 bytes, then the remaining 7, which makes five. A write
    // that takes nothing must end as EIO, since repeating it could loop forever.
    const Case cases[] = {
        {"whole at once", {}, std::nullopt, 1, data},
        {"one byte at a time",
         {{K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1},
          {K::take, 1}},
         std::nullopt,
         10,
         data},
        {"interrupted and partial",
         {{K::fail, EINTR}, {K::take, 1}, {K::fail, EINTR}, {K::take, 2}},
         std::nullopt,
         5,
         data},
        {"nothing taken", {{K::take, 3}, {K::nothing}}, EIO, 2, "012"},
        {"no space", {{K::take, 4}, {K::fail, ENOSPC}}, ENOSPC, 2, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The write function and its counter are static, so the expected counts hold only if each
        // new pipe starts the count again.
        testing::ScriptedPipe pipe(c.steps);
        const auto result = write_all(pipe.fd(), data, testing::ScriptedPipe::write);

        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), OsError{*c.error});
        } else {
            EXPECT_TRUE(result);
        }
        EXPECT_EQ(testing::ScriptedPipe::call_count(), c.calls);
        // On failure the bytes taken before it stay written: 3 of 10 where nothing more was taken,
        // 4 where space ran out.
        EXPECT_EQ(pipe.written(), c.written);
    }
}

TEST(WriteFileAtomically, ReplacesTheFileWithExactlyTheModeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const fs::path target = dir / "bridge.token";
    // This mask would turn a requested 0644 into 0600 and 0755 into 0700 at creation, so the modes
    // below come out right only if they do not rest on the creation mode.
    const mode_t old_umask = ::umask(077);
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        // The mode prints in decimal, giving "text 384", "text 420" and "text 493", so each round
        // must replace the text of the round before.
        const std::string text = "text " + std::to_string(mode);
        ASSERT_TRUE(write_file_atomically(target, text, mode));
        EXPECT_EQ(slurp(target), text);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << "the umask does not apply";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bridge.token"});
    }
    ::umask(old_umask);
}

TEST(WriteFileAtomically, AFailureLeavesTheOldFileAndNoTemporaryFile) {
    testing::TempDir dir;
    // A folder in the target's place refuses the rename, after the
    // temporary file was written and flushed.
    fs::create_directory(dir / "taken");
    fs::create_directory(dir / "taken" / "inside");
    const auto result = write_file_atomically(dir / "taken", "new", 0644);
    ASSERT_FALSE(result);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // A missing folder refuses the temporary file itself.
    const auto nowhere = write_file_atomically(dir / "missing" / "file", "new", 0644);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), OsError{ENOENT});
}

TEST(Syncs, SyncAFilesDataAndAFoldersEntries) {
    rurov::testing::TempDir dir;
    const UniqueFd file(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file.get(), "bytes"));
    EXPECT_TRUE(sync_data(file.get()));
    EXPECT_EQ(sync_data(-1).error(), OsError{EBADF});

    EXPECT_TRUE(sync_folder(dir.path()));
    EXPECT_EQ(sync_folder(dir / "missing").error(), OsError{ENOENT});
    EXPECT_EQ(sync_folder(dir / "f").error(), OsError{ENOTDIR});
    // What cannot be synced as a folder (a pipe here) counts as done.
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const UniqueFd reader(pipe_ends[0]);
    const UniqueFd writer(pipe_ends[1]);
    EXPECT_TRUE(sync_folder(reader.get()));
}

TEST(CreateTempFile, GivesANewFileWithTheModeEachTime) {
    testing::TempDir dir;
    // Both files exist together under the same prefix, so the second call has to find another
    // name.
    auto first = create_temp_file(dir.path(), "options-", 0600);
    auto second = create_temp_file(dir.path(), "options-", 0600);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(first->path.parent_path(), dir.path());
    EXPECT_TRUE(first->path.filename().string().starts_with("options-"));
    struct stat st {};
    ASSERT_EQ(::fstat(first->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(::fcntl(first->fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ReadFileBounded, ReadsRegularFilesUpToTheBoundOnly) {
    testing::TempDir dir;
    std::ofstream(dir / "ten") << "0123456789";
    std::ofstream(dir / "empty");
    // Nobody opens the writing end, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    using K = ReadFileError::Kind;
    struct Case {
        const char* name;
        fs::path path;
        std::size_t bound;
        std::optional<std::string> text;  // none: the error below
        ReadFileError error;
    };
    // The bound is inclusive: ten bytes fit a bound of 10 and fail with 9, and an empty file fits
    // a bound of 0. The device never ends, so it has to be refused by its kind rather than by
    // reading.
    const Case cases[] = {
        {"within the bound", dir / "ten", 100, "0123456789", {}},
        {"exactly the bound", dir / "ten", 10, "0123456789", {}},
        {"empty", dir / "empty", 0, "", {}},
        {"one past the bound", dir / "ten", 9, std::nullopt, {K::too_large, {}}},
        {"a pipe", dir / "pipe", 100, std::nullopt, {K::not_regular, {}}},
        {"a device", "/dev/zero", 100, std::nullopt, {K::not_regular, {}}},
        {"a folder", dir / "folder", 100, std::nullopt, {K::not_regular, {}}},
        {"missing", dir / "missing", 100, std::nullopt, {K::os, OsError{ENOENT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_file_bounded(c.path, c.bound);
        if (c.text) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(PathQuestions, AnswerForEachKindOfName) {
    testing::TempDir dir;
    std::ofstream(dir / "file") << "abc";
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "gone", dir / "dangling");
    struct Case {
        const char* name;
        fs::path path;
        PathKind kind;
        std::optional<std::uint64_t> size;
        // Whether a directory entry exists, even a link that leads nowhere.
        bool taken;
    };
    // Kind and size follow links, while the taken flag looks at the name itself. The dangling link
    // is therefore missing and taken at once.
    const Case cases[] = {
        {"file", dir / "file", PathKind::regular, 3, true},
        {"folder", dir / "folder", PathKind::folder, std::nullopt, true},
        {"link to a file", dir / "link-to-file", PathKind::regular, 3, true},
        {"link to a folder", dir / "link-to-folder", PathKind::folder, std::nullopt, true},
        {"dangling link", dir / "dangling", PathKind::missing, std::nullopt, true},
        {"missing", dir / "missing", PathKind::missing, std::nullopt, false},
        {"device", "/dev/null", PathKind::other, 0, true},
        {"empty path", "", PathKind::missing, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Qualified: std::filesystem has functions of the same names.
        EXPECT_EQ(platform::path_kind(c.path), c.kind);
        EXPECT_EQ(platform::exists(c.path), c.kind != PathKind::missing);
        EXPECT_EQ(platform::is_folder(c.path), c.kind == PathKind::folder);
        EXPECT_EQ(platform::is_regular_file(c.path), c.kind == PathKind::regular);
        EXPECT_EQ(platform::is_non_folder(c.path),
                  c.kind == PathKind::regular || c.kind == PathKind::other);
        // The size reported for a folder depends on the file system, so no value is expected.
        if (c.kind != PathKind::folder) {
            EXPECT_EQ(platform::file_size(c.path), c.size);
        }
        EXPECT_EQ(platform::name_taken(c.path), c.taken);
    }
}

}  // namespace
}  // namespace rurov::platform
