/*
 * Checks what counts as the program's own file: a plain file with a single name. The first test
 * asks this of open descriptors, the second asks whether a name still leads to the file held open,
 * and the third opens names directly for reading, cutting or creating. Files of different shapes
 * are planted and the answers compared with a table. The last test turns /dev/fd paths back into
 * readable names.
 */
#include "rurov/platform/own_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "rurov/platform/process.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::platform {
namespace {

namespace fs = std::filesystem;

// An existing file is cut and rewritten in place, so other hard links to it see the new text.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Without O_NONBLOCK, opening the FIFO would wait for a writer that never comes. Links are
// followed.
UniqueFd open_held(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

TEST(OwnFiles, EachShapeAtANameStandsAsTheRuleSays) {
    const testing::TempDir dir;
    const fs::path own = dir.path() / "own";
    write_text(own, "12345");
    struct Case {
        const char* name;
        std::function<fs::path()> plant;  // what is opened
        FileStanding standing;
    };
    const Case cases[] = {
        {"plain file", [&] { return own; }, FileStanding::own},
        {"link to a plain file (followed by the open)",
         [&] {
             fs::create_symlink(own, dir.path() / "link");
             return dir.path() / "link";
         },
         FileStanding::own},
        {"second name",
         [&] {
             // The link raises the file's count of names to 2, so even its first name no longer
             // passes.
             write_text(dir.path() / "twice", "x");
             fs::create_hard_link(dir.path() / "twice", dir.path() / "twice-too");
             return dir.path() / "twice";
         },
         FileStanding::more_names},
        {"FIFO",
         [&] {
             ::mkfifo((dir.path() / "fifo").c_str(), 0600);
             return dir.path() / "fifo";
         },
         FileStanding::not_plain},
        {"folder",
         [&] {
             fs::create_directory(dir.path() / "folder");
             return dir.path() / "folder";
         },
         FileStanding::not_plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd = open_held(c.plant());
        ASSERT_TRUE(fd);
        const auto standing = standing_of(fd.get());
        ASSERT_TRUE(standing);
        EXPECT_EQ(*standing, c.standing);
        EXPECT_EQ(is_own_file(fd.get()), c.standing == FileStanding::own);
        // A file with a second name still has a size; a FIFO and a folder have none.
        EXPECT_EQ(held_size(fd.get()).has_value(), c.standing != FileStanding::not_plain);
    }
    EXPECT_FALSE(standing_of(-1));
    EXPECT_FALSE(is_own_file(-1));
}

TEST(OwnFiles, ANameHoldsItsFileUntilSomethingElseStandsThere) {
    const testing::TempDir dir;
    const fs::path name = dir.path() / "track0.ts";
    write_text(name, "ours");
    // The open descriptor keeps the file alive after its name is replaced or removed.
    const UniqueFd held = open_held(name);
    ASSERT_TRUE(held);
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(still_names(folder.get(), "track0.ts", held.get()));
    EXPECT_TRUE(still_names(AT_FDCWD, name, held.get()));
    EXPECT_EQ(held_size(held.get()), 4U);

    // Renamed over by another file: the name no longer holds ours, and the
    // size asked of the descriptor is still ours.
    write_text(dir.path() / "other", "another video");
    fs::rename(dir.path() / "other", name);
    EXPECT_FALSE(still_names(folder.get(), "track0.ts", held.get()));
    EXPECT_EQ(held_size(held.get()), 4U);

    // A link to our own file is not our name.
    const UniqueFd second = open_held(name);
    fs::remove(name);
    fs::create_symlink(dir.path() / "elsewhere", name);
    EXPECT_FALSE(still_names(folder.get(), "track0.ts", second.get()));
    fs::remove(name);
    EXPECT_FALSE(still_names(folder.get(), "track0.ts", second.get()));
}

// What stands at a name, opened as the program's own file to read, to
// write and cut, or to make: only a plain file with one name opens, and
// only it is cut; each shape is refused by its own code and keeps its
// bytes. A listing sizes only what would open.
TEST(OwnFiles, OnlyAPlainFileWithOneNameOpensAsTheProgramsOwn) {
    const testing::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    struct Case {
        const char* name;
        std::function<void(const fs::path& at)> plant;
        int refused;         // the open's error to read; 0 where it opens
        int refused_to_cut;  // and to write
    };
    // The shapes are told apart by errno: ELOOP for a link, EMLINK for a second name and ENXIO for
    // a FIFO, or for a folder opened to read.
    const Case cases[] = {
        {"plain file", [](const fs::path& at) { write_text(at, "12345"); }, 0, 0},
        {"nothing", [](const fs::path&) {}, ENOENT, ENOENT},
        {"link to a plain file", [&](const fs::path& at) { fs::create_symlink(outside, at); },
         ELOOP, ELOOP},
        {"second name of a file outside",
         [&](const fs::path& at) { fs::create_hard_link(outside, at); }, EMLINK, EMLINK},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ENXIO,
         ENXIO},
        // A folder refuses a writer before its shape is asked.
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, ENXIO, EISDIR},
    };
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    int n = 0;
    for (const Case& c : cases) {
        for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC}) {
            SCOPED_TRACE(std::string(c.name) + (flags == O_RDONLY ? ", to read" : ", to cut"));
            // Restored each round, so damage done in one round cannot show up in another.
            write_text(outside, "outside");
            // A fresh name each round, own1, own2 and so on, so nothing planted earlier stands in
            // the way.
            const std::string name = "own" + std::to_string(++n);
            c.plant(dir.path() / name);
            const auto opened = open_own_file(folder.get(), name, flags);
            // For a second name, the seven bytes of "outside" survive a request with O_TRUNC only
            // if the shape is checked before the file is cut.
            EXPECT_EQ(fs::file_size(outside), 7U);
            // The size is asked without writing, so it follows the reading column even in the
            // cutting round.
            EXPECT_EQ(own_size_at(folder.get(), name).has_value(), c.refused == 0);
            const int refused = flags == O_RDONLY ? c.refused : c.refused_to_cut;
            if (refused != 0) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().code, refused) << opened.error().message();
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().message();
            // Reading leaves the five bytes of "12345"; the cut leaves none.
            EXPECT_EQ(held_size(opened->get()), flags == O_RDONLY ? 5U : 0U);
            EXPECT_EQ(own_size_at(AT_FDCWD, dir.path() / name), flags == O_RDONLY ? 5U : 0U);
        }
    }

    // Made where nothing stands, as its own.
    const auto made = open_own_file(folder.get(), "made", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(is_own_file(made->get()));
}

TEST(OwnFiles, DescriptorPathsAreShownByTheirNames) {
    EXPECT_EQ(descriptor_of("/dev/fd/7"), 7);
    // Only a bare non-negative decimal number passes; the last one is refused because it is too
    // large for a descriptor.
    for (const char* text : {"/dev/fd/", "/dev/fd/7/x", "/dev/fd/-1", "/dev/fd/7a", "/tmp/7",
                             "/dev/fd/99999999999999999999"})
        EXPECT_FALSE(descriptor_of(text)) << text;

    const testing::TempDir dir;
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string held = descriptor_path(folder.get());
    // Canonical, because the temporary folder may itself be reached through a link while the
    // descriptor leads to the real place.
    EXPECT_EQ(shown_name(held), fs::canonical(dir.path()).string());
    EXPECT_EQ(shown_name(held + "/sound.pcm"), (fs::canonical(dir.path()) / "sound.pcm").string());
    EXPECT_EQ(shown_name("/var/tmp/x"), "/var/tmp/x");
    // A descriptor that is not open cannot be resolved, so the path is shown as given.
    EXPECT_EQ(shown_name("/dev/fd/999999/x"), "/dev/fd/999999/x");
}

}  // namespace
}  // namespace rurov::platform
