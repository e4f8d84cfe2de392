#pragma once

#include <filesystem>
#include <string>

#include "rurov/base/result.hpp"

namespace rurov::db::detail {

// Creates `folder` and every missing folder above it, each readable only by
// the user (mode 0700). Folders that exist are left as they are. The error
// names the folder that could not be made and why, in Russian.
[[nodiscard]] Status<std::string> create_private_folders(const std::filesystem::path& folder);

// Makes sure the database file and its "-wal" and "-shm" companions are not
// readable by other users: creates the database file empty with mode 0600
// when it is missing (SQLite gives its companions the same mode) and removes
// group and other permissions from the files that exist. Failures are left
// for SQLite to report when it opens the file.
void prepare_private_file(const std::filesystem::path& path);

}  // namespace rurov::db::detail
