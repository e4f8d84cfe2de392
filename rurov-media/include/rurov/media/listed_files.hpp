#pragma once

// The files a list of ours names. A list a tool reads (FFmpeg's concat
// list, input format "concat") names the files it reads by the descriptor
// paths the program holds them at (platform::descriptor_path), and the tool
// is handed those descriptors with the list. What a list names is recorded
// where the list is written, never read back out of it: a file system may
// give back nothing of a file a descriptor is still writing (FAT mounted
// through FUSE reads zeros there), while the tool, opening the list anew,
// reads it whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace rurov::media {

// The record that the list held at `list_fd` names the files `named`
// (descriptor paths), for as long as the object lives. The list is known
// by its file (device and inode), whichever descriptor the tool's files
// open it at. Recorded again while an older record lives, the list names
// what the newer one says. Where `list_fd` cannot be asked, nothing is
// recorded, and the list names nothing the tool is handed. Made, moved and
// ended on any thread.
class ListedFiles {
  public:
    ListedFiles() = default;
    ListedFiles(int list_fd, std::vector<std::filesystem::path> named);
    ~ListedFiles();
    ListedFiles(ListedFiles&& other) noexcept;
    ListedFiles& operator=(ListedFiles&& other) noexcept;
    ListedFiles(const ListedFiles&) = delete;
    ListedFiles& operator=(const ListedFiles&) = delete;

  private:
    std::uint64_t id_ = 0;  // 0: nothing recorded
};

// What the list whose file `fd` holds names, as the newest living record
// of it says; none where none does (or `fd` cannot be asked).
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> listed_in(int fd);

}  // namespace rurov::media
