#include "sync_ledger.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "syncer.hpp"

namespace rurov::download::detail {

Status<std::error_code> SyncLedger::Round::sync(FileOps& ops) const {
    platform::FanOut fan_out(kSyncWorkers);
    return sync(ops, fan_out);
}

Status<std::error_code> SyncLedger::Round::sync(FileOps& ops, platform::FanOut& fan_out) const {
    std::vector<Syncer::Work> syncs;
    syncs.reserve(files.size() + 1);
    for (const platform::UniqueFd& fd : files)
        syncs.emplace_back([&ops, fd = fd.get()] { return ops.sync(fd); });
    if (!folder.empty())
        syncs.emplace_back([&ops, this] { return sync_folder(ops, folder); });
    return sync_together(fan_out, syncs);
}

void SyncLedger::joining_written(std::size_t t) {
    if (t >= joining_.size())
        joining_.resize(t + 1, false);
    joining_[t] = true;
}

void SyncLedger::forget_kept(std::size_t index) {
    std::erase_if(records_, [&](const Record& r) { return r.index == index && !r.done; });
}

Result<std::shared_ptr<SyncLedger::Round>, std::error_code> SyncLedger::take(
    const std::function<int(std::size_t)>& joining) {
    // A failure leaves everything noted for the next try.
    auto round = std::make_shared<Round>();
    for (std::size_t t = 0; t < joining_.size(); ++t) {
        if (!joining_[t])
            continue;
        if (const int fd = joining(t); fd >= 0) {
            platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!copy)
                return fail(std::error_code(errno, std::system_category()));
            round->files.push_back(std::move(copy));
        }
    }
    joining_.assign(joining_.size(), false);
    std::ranges::move(files_, std::back_inserter(round->files));
    files_.clear();
    if (std::exchange(folder_moved_, false))
        round->folder = folder_;  // empty when the run has none
    round->records = std::exchange(records_, {});
    round->gone = std::exchange(gone_, {});
    return round;
}

Status<std::error_code> SyncLedger::commit(FileOps& files, const Round& round,
                                           const std::function<void(const Record&)>& store) {
    for (const Record& r : round.records)
        store(r);
    for (const auto& path : round.gone) {
        if (auto removed = files.remove(path);
            !removed && removed.error() != std::errc::no_such_file_or_directory) {
            return removed;
        }
    }
    return {};
}

}  // namespace rurov::download::detail
