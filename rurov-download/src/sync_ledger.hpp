#pragma once

// What the records of a stream run wait for before they may be stored: the
// syncs that make their bytes lasting. As the pieces are written, the ledger
// notes what a sync must cover (a file written through a handle of its own,
// a track's joining file, the folder that a file was moved into) beside the
// records that the sync lets count, and the files that may go once it
// returned (their bytes are lasting elsewhere by then). A round takes
// everything noted so far: its syncs run all at once (beside the transfers,
// on whichever thread), and once they returned its records are stored and
// its files removed; what is noted after it was taken waits for the next.
//
// Called from the job's thread, but for Round::sync.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/fan_out.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download::detail {

class SyncLedger {
  public:
    // A record of piece `index` that waits for the next round: done with
    // `size` bytes, or its first `size` bytes kept. `generation`: the
    // piece's when the record was noted, so that one given up since is not
    // stored.
    struct Record {
        std::size_t index = 0;
        std::uint64_t size = 0;
        bool done = false;
        std::uint64_t generation = 0;
    };

    // One round of syncs and what they cover.
    struct Round {
        std::vector<Record> records;
        std::vector<platform::UniqueFd> files;    // the round's own handles
        std::filesystem::path folder;             // synced too, when not empty
        std::vector<std::filesystem::path> gone;  // removed once the syncs returned

        // Syncs the files and the folder, all at once on `fan_out`; the
        // first failure.
        [[nodiscard]] Status<std::error_code> sync(FileOps& files, platform::FanOut& fan_out) const;
        // As above, on workers made for this round alone: for a round taken
        // once, not every beat.
        [[nodiscard]] Status<std::error_code> sync(FileOps& files) const;
    };

    // `folder`: the folder that the run's files are made in and moved into
    // (none: no folder is synced).
    explicit SyncLedger(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Notes a record that the next round covers.
    void record(const Record& record) { records_.push_back(record); }
    // Forgets the kept-beginning records of piece `index` not taken yet.
    void forget_kept(std::size_t index);
    // A file was written through `handle` (the ledger's to hold until its
    // round is synced).
    void written(platform::UniqueFd handle) { files_.push_back(std::move(handle)); }
    // Track `t`'s joining file was written.
    void joining_written(std::size_t t);
    // A file was made or moved into the folder.
    void moved() { folder_moved_ = true; }
    // `path` goes once the next round's syncs returned.
    void remove_after(std::filesystem::path path) { gone_.push_back(std::move(path)); }

    // Nothing waits: no record and no file to remove.
    [[nodiscard]] bool idle() const { return records_.empty() && gone_.empty(); }

    // Takes everything noted so far into one round. `joining(t)` gives the
    // open joining file of track t (-1 when it is not open): the round holds
    // a second handle of each one written since the last round.
    [[nodiscard]] Result<std::shared_ptr<Round>, std::error_code> take(
        const std::function<int(std::size_t)>& joining);

    // After the round's syncs returned: stores each of its records through
    // `store`, then removes its files (one already gone is no failure).
    [[nodiscard]] static Status<std::error_code> commit(
        FileOps& files, const Round& round, const std::function<void(const Record&)>& store);

  private:
    std::filesystem::path folder_;
    std::vector<Record> records_;
    std::vector<platform::UniqueFd> files_;
    std::vector<bool> joining_;  // per track: written since the last round
    bool folder_moved_ = false;
    std::vector<std::filesystem::path> gone_;
};

}  // namespace rurov::download::detail
