#pragma once
// A real FAT file system for a test, mounted through FUSE (fusefat) the way
// a desktop mounts a memory stick.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "rurov/testing/temp_dir.hpp"
#include "stream_fixture.hpp"

namespace rurov::download::testing {

// A FAT image of its own (FAT16 with 2 KiB clusters, or FAT32 with 4 KiB
// ones), mounted read-write through fusefat in a temporary folder for the
// object's life and unmounted after. `why_not` says why it could not be
// mounted (then nothing is mounted).
class FatMount {
  public:
    explicit FatMount(int bits = 16) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not_ = "/dev/fuse is not available here";
            return;
        }
        // A sparse image: FAT32 wants room for enough clusters.
        std::filesystem::resize_file(make_empty(image_), (bits == 32 ? 300ULL : 64ULL) << 20);
        std::filesystem::create_directories(mount_);
        using stream_testing::quote;
        using stream_testing::run_shell;
        int status = 0;
        const std::string made = run_shell("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.fat -F " +
                                               std::to_string(bits) + " " + quote(image_) + " 2>&1",
                                           &status);
        if (status != 0) {
            why_not_ = "mkfs.fat could not make the image: " + made;
            return;
        }
        // umask=022 as a desktop's automounter leaves the modes: folders
        // read 0755, and the file system refuses every change of them.
        const std::string mounted = run_shell(
            "fusefat -o rw+,umask=022 " + quote(image_) + " " + quote(mount_) + " 2>&1", &status);
        if (status != 0 || !mounted_here()) {
            why_not_ = "fusefat could not mount the image: " + mounted;
            return;
        }
        mounted_ = true;
    }
    ~FatMount() { (void)unmount(); }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    // Unmounts the image, so that what fusefat wrote is all in it. A file
    // a failed test left open keeps the mount busy: then it is detached
    // lazily, so that no mount outlives the test. Whether it was unmounted
    // at once.
    bool unmount() {
        if (!mounted_)
            return false;
        mounted_ = false;
        const std::string where = stream_testing::quote(mount_);
        int status = 0;
        (void)stream_testing::run_shell("fusermount -u " + where + " 2>/dev/null", &status);
        if (status == 0)
            return true;
        (void)stream_testing::run_shell("fusermount -u -z " + where);
        return false;
    }

    // The file `placed` (a path under the mount) as the unmounted image
    // holds it, read by mtools rather than through fusefat; "<unreadable>"
    // when mtools cannot.
    std::string read_back(const std::filesystem::path& placed) const {
        using stream_testing::quote;
        const auto inside = "::/" + placed.lexically_relative(mount_).generic_string();
        const auto out = dir_ / "read-back";
        std::filesystem::remove(out);
        int status = 0;
        (void)stream_testing::run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + quote(image_) + " " +
                                            quote(inside) + " " + quote(out) + " 2>&1",
                                        &status);
        if (status != 0 || !std::filesystem::exists(out))
            return "<unreadable>";
        return stream_testing::read_file(out);
    }

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return mount_; }

    // The names in the mounted root.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(mount_))
            out.insert(entry.path().filename().string());
        return out;
    }

  private:
    static const std::filesystem::path& make_empty(const std::filesystem::path& path) {
        std::ofstream(path, std::ios::binary).flush();
        return path;
    }

    bool mounted_here() const {
        const std::string table = stream_testing::read_file("/proc/self/mounts");
        return table.find(" " + mount_.string() + " fuse") != std::string::npos;
    }

    rurov::testing::TempDir dir_;
    std::filesystem::path image_ = dir_ / "fat.img";
    std::filesystem::path mount_ = dir_ / "mnt";
    bool mounted_ = false;
    std::string why_not_;
};

#define SKIP_WITHOUT_FAT(fat)                                                            \
    do {                                                                                 \
        if (!(fat).mounted())                                                            \
            GTEST_SKIP() << "no FAT file system through FUSE here: " << (fat).why_not(); \
    } while (false)

}  // namespace rurov::download::testing
