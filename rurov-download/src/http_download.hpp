#pragma once

// Plain HTTP downloads into a task's part file: the segmented download of a
// resource of known size over several byte ranges at once, resumable from
// the range records stored with the task, and the single request for
// servers that do not take ranges.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aligned_writer.hpp"
#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "transfer_loop.hpp"

namespace rurov::download {

// What a plain HTTP download fetches: the plan's checked URL and headers.
struct HttpSource {
    url::Url url;
    core::Headers headers;
    std::optional<std::uint64_t> size_bytes;  // the plan's size, when it has one
};

// A range's record is due after this many bytes written; it is stored at
// the next sync of the part file.
inline constexpr std::uint64_t kCheckpointBytes = 524'288;
// A sync of the part file starts at most once per this long (of the job's
// clock) while the download runs, and only when a record is due: the stored
// records then lag the written bytes by about this long (or the sync's own
// time, when that is longer).
inline constexpr std::chrono::seconds kSyncBeat{1};
// A new plan gives every range at least this many bytes (but one range to a
// smaller resource).
inline constexpr std::uint64_t kMinRangeBytes = 1'048'576;
// The ranges of a new plan for a resource of `total` bytes (not 0): at most
// `connections` (at least 1), each at least kMinRangeBytes but the only one,
// the last taking the remainder. Records in idx order, none done.
[[nodiscard]] std::vector<core::SegmentRecord> plan_ranges(std::uint64_t total,
                                                           std::size_t connections,
                                                           const std::string& url);

// Whether stored records can be continued: not empty, every record with both
// ends, the first starting at 0, the last ending at `total` - 1, and the part
// file (`part_size`, absent when unreadable) exactly `total` bytes.
[[nodiscard]] bool can_reuse_ranges(std::span<const core::SegmentRecord> records,
                                    std::uint64_t total, std::optional<std::uint64_t> part_size);

// Whether a Content-Range value ("bytes 100-199/1000") starts at `offset`:
// visible ASCII or tabs, at least 6 bytes, "bytes " first, then the decimal
// first byte (an optional "+", blanks trimmed, 64 bits at most) up to "-".
[[nodiscard]] bool content_range_starts_at(std::optional<std::string_view> value,
                                           std::uint64_t offset);

// Waits backoff_delay(context.retry_base, attempt) on the job's clock;
// Stopped when the job's token fires first.
[[nodiscard]] Status<DownloadError> backoff_sleep(const JobContext& context, std::uint32_t attempt);

// Fetches a resource of `total` bytes (not 0) into `part_file` over up to
// `context.connections` byte ranges at once, all driven by one TransferLoop
// on the calling thread. Continues the task's stored ranges when they
// fit the part file, else checks the room (unless `room_checked`, the bytes
// the caller found room for just before, covers `total`), plans, stores and
// sizes the part file anew: where the file system refuses the length
// (EPERM, EOPNOTSUPP, EINVAL) the file grows as it is written, the ranges
// then running one after another in order. Each range writes at its own offset in writes of up to
// kReceiveBufferBytes; its record waits, after every kCheckpointBytes
// written and at the end of every attempt, for the next sync of the part
// file (one per kSyncBeat for all ranges, run beside the transfers, which go
// on meanwhile) and is stored when that sync returned, counting only the
// bytes written before it started; at the end of the run every record that
// is behind is stored after a last sync. So a stored count never exceeds the
// bytes on the disk. Retries network failures and 429/5xx with back-off,
// and pays the speed limit for every received piece by pausing its own
// connection.
//
// Ends at the first range that fails for good, with its error (NoRangeSupport
// for a server that ignores ranges: the caller falls back to a single
// request), or with Stopped; success means the part file has `total` bytes
// and every range is complete. The part file and the records stay on
// failure. Sets context.progress bytes_total and advances bytes_done.
[[nodiscard]] Status<DownloadError> download_http(const std::filesystem::path& part_file,
                                                  std::uint64_t total, const JobContext& context,
                                                  const HttpSource& source, FileOps& files,
                                                  std::uint64_t room_checked = 0);

// Fetches the whole resource with one GET into `part_file`, from byte 0 on
// every attempt, retrying network failures and 429/5xx up to kMaxTries
// attempts with back-off. Replaces the task's stored records with one record
// before the first attempt and marks it done after success, once the file
// is synced. A stated or planned size is checked against the room before
// the part file is made, unless `room_checked` covers it. The size is
// checked against the plan's size, else the stated length, else not at all;
// a body that runs past that size is cut off at once (Incomplete). Counts
// the bytes as they arrive and writes them as a range does: in blocks that
// end on kWriteAlignBytes boundaries, the rest at the end.
// Runs on the calling thread; every wait ends with Stopped when the job's
// token fires.
[[nodiscard]] Status<DownloadError> download_single(const std::filesystem::path& part_file,
                                                    const JobContext& context,
                                                    const HttpSource& source, FileOps& files,
                                                    std::uint64_t room_checked = 0);

}  // namespace rurov::download
