#pragma once

// Copying bytes between the files of a stream run (a piece into its
// track's joining file, a kept beginning out of it) and closing a file whose
// last writes must not be lost silently.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download::detail {

// Copies `in` from `from` on to `out` at `offset` on, in steps of 4 MiB,
// moving `offset` past the bytes copied: `length` bytes (fewer fail), or all
// to its end without one. `stop` is looked at before each step.
[[nodiscard]] Status<DownloadError> copy_in(FileOps& files, int in, std::uint64_t from, int out,
                                            std::uint64_t& offset,
                                            std::optional<std::uint64_t> length = std::nullopt,
                                            const std::stop_token& stop = {});

// Closes `fd` (when open) and reports a failed close: the last error of a
// write the kernel had taken.
[[nodiscard]] Status<DownloadError> close_checked(platform::UniqueFd& fd);

}  // namespace rurov::download::detail
