/*
 * Turns received pieces of any size into writes that end on kWriteAlignBytes boundaries, holding
 * the tail back until more data, a last piece or a flush sends it out. start has to come first, as
 * it sets the descriptor and the offset. Each successful write then moves the offset on and
 * reports its size to the pacer, which starts the writeback.
 */
#include "aligned_writer.hpp"

namespace rurov::download {

void WritebackPacer::wrote(int fd, std::uint64_t n) {
    unkicked_ += n;
    if (unkicked_ < kWritebackBytes)
        return;
    // The whole file: what its other writers wrote is as dirty as this.
    kick_(fd);
    unkicked_ = 0;
}

void AlignedWriter::start(int fd, std::uint64_t at) {
    fd_ = fd;
    at_ = at;
    pending_.clear();
    pending_.reserve(kWriteAlignBytes);
}

Result<std::size_t, std::error_code> AlignedWriter::take(std::span<const char> data, bool last) {
    const std::uint64_t reach = at_ + pending_.size() + data.size();
    // With at_ 0, 60 KiB pending and 10 KiB of data, reach is 70 KiB and cut 64 KiB: 4 KiB of data
    // joins the pending bytes, 64 KiB is returned and 6 KiB stays pending.
    const std::uint64_t cut = last ? reach : reach - reach % kWriteAlignBytes;
    if (cut <= at_ + pending_.size()) {
        pending_.insert(pending_.end(), data.begin(), data.end());
        return std::size_t{0};
    }
    const auto head = static_cast<std::size_t>(cut - at_ - pending_.size());
    const std::size_t count = pending_.size() + head;
    if (auto written = write(pending_, data.first(head)); !written)
        return fail(written.error());
    pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(head), data.end());
    return count;
}

Result<std::size_t, std::error_code> AlignedWriter::flush() {
    const std::size_t count = pending_.size();
    if (count == 0)
        return std::size_t{0};
    if (auto written = write(pending_, {}); !written)
        return fail(written.error());
    pending_.clear();
    return count;
}

std::size_t AlignedWriter::drop() {
    const std::size_t count = pending_.size();
    pending_.clear();
    return count;
}

Status<std::error_code> AlignedWriter::write(std::span<const char> first,
                                             std::span<const char> second) {
    if (auto written = write_all_at(*files_, fd_, first, second, at_); !written)
        return written;
    const std::uint64_t n = first.size() + second.size();
    // Moves only after the whole write succeeded, so that a failed one can be repeated at the same
    // offset.
    at_ += n;
    pacer_->wrote(fd_, n);
    return {};
}

}  // namespace rurov::download
