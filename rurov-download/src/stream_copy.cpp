/*
 * Copies bytes between open descriptors in bounded steps and closes a descriptor with its result
 * checked, both reporting failures as DownloadError.
 */
#include "stream_copy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace rurov::download::detail {
namespace {

DownloadError io_error(const std::error_code& ec) {
    return download_error_from_io(ec);
}

}  // namespace

Status<DownloadError> copy_in(FileOps& files, int in, std::uint64_t from, int out,
                              std::uint64_t& offset, std::optional<std::uint64_t> length,
                              const std::stop_token& stop) {
    // Without a length the count is the 64-bit maximum, so in practice the input's end stops the
    // loop.
    std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
    while (left > 0) {
        if (stop.stop_requested())
            return fail(DownloadError::stopped());
        // With 10 MiB left, the steps ask for 4, 4 and 2 MiB; a shorter copy just adds steps.
        auto n = files.copy_at(in, from, out, offset,
                               static_cast<std::size_t>(std::min(left, std::uint64_t{4} << 20)));
        if (!n)
            return fail(io_error(n.error()));
        if (*n == 0) {
            if (length)
                return fail(io_error(std::make_error_code(std::errc::io_error)));
            return {};
        }
        // A later stop or error leaves `offset` past what was already copied.
        from += *n;
        offset += *n;
        left -= *n;
    }
    return {};
}

Status<DownloadError> close_checked(platform::UniqueFd& fd) {
    // Released first, so `fd` cannot close the same number again; EINTR counts as closed.
    if (fd && ::close(fd.release()) != 0 && errno != EINTR)
        return fail(io_error({errno, std::system_category()}));
    return {};
}

}  // namespace rurov::download::detail
