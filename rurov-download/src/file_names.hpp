#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rurov::download {

// The longest file name the file systems we write to accept, in bytes
// (NAME_MAX on Linux).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Room kept free in a file name for what output placement may add to the stem
// when the planned name is taken: " (9999)" or " (" + Unix milliseconds + ")",
// the latter 16 bytes until the year 2286.
inline constexpr std::size_t kPlacementSuffixBytes = 16;

// The file name without extension for a task: the title (or "video") with
// characters that file systems or shells trip over replaced, white space
// collapsed, at most 140 characters, and short enough in UTF-8 bytes that
// stem + placement suffix + "." + `output_extension` fits in a file name.
// Never empty; device names such as CON get a leading "_". Invalid UTF-8 in
// the title is replaced by U+FFFD; bidirectional embedding, override and
// isolate controls are dropped, and a title that already ends with
// "." + `output_extension` (ASCII case ignored) loses that ending.
[[nodiscard]] std::string build_file_stem(std::optional<std::string_view> title,
                                          std::string_view output_extension);

// The planned path of a task's finished file: `download_dir` joined with
// stem + "." + extension. A "/" goes between them unless `download_dir` is
// empty or already ends with one.
[[nodiscard]] std::string join_output_path(std::string_view download_dir,
                                           std::string_view file_name);

// The task's work folder: the folder that holds `output_path` ("." when the
// path is empty or a bare root) joined with ".rurov-" and the task id. Pure
// path arithmetic.
[[nodiscard]] std::filesystem::path work_dir_path(const std::filesystem::path& output_path,
                                                  std::string_view task_id);

// Deletes the task's work folder with everything in it and waits for that:
// only a real folder of this user named ".rurov-" + `task_id` directly in
// the folder of `output_path`, looked at (lstat) before anything goes. A
// link in its place is unlinked and what it names stays; a file is left; an
// id that is empty or holds "/" or NUL, or an output path holding NUL,
// removes nothing. Every failure (a missing folder included) is ignored. The
// finished file lies outside the folder and is never touched.
void remove_work_dir(const std::filesystem::path& output_path, std::string_view task_id);

}  // namespace rurov::download
