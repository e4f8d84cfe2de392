#include "http_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/base/http.hpp"
#include "rurov/base/text.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "syncer.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

// The length of the part file an earlier run left, when it is a plain file
// of the work folder's own: anything else at its name (a second name of a
// file elsewhere, a pipe) holds no ranges of ours and is made anew.
std::optional<std::uint64_t> own_part_size(const std::filesystem::path& part_file) {
    return platform::own_size_at(AT_FDCWD, part_file);
}

using platform::UniqueFd;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// What tells one version of the resource from another, as its server stated
// it. Kept next to the part file while its ranges are stored.
struct Validators {
    std::string etag;
    std::string last_modified;
    bool empty() const { return etag.empty() && last_modified.empty(); }

    static Validators of(const http::Response& head) {
        Validators v;
        if (auto etag = head.header("etag"))
            v.etag = std::string(*etag);
        if (auto modified = head.header("last-modified"))
            v.last_modified = std::string(*modified);
        return v;
    }

    // The If-Range value: a strong entity tag, else the date; "" for none.
    std::string if_range() const {
        if (!etag.empty() && !etag.starts_with("W/"))
            return etag;
        return last_modified;
    }

    // Whether `now` names another version: a different entity tag, or, when
    // neither has one, a different date.
    bool changed_to(const Validators& now) const {
        if (!etag.empty() && !now.etag.empty())
            return etag != now.etag;
        if (etag.empty() && now.etag.empty() && !last_modified.empty() &&
            !now.last_modified.empty()) {
            return last_modified != now.last_modified;
        }
        return false;
    }
};

std::filesystem::path validators_path(const std::filesystem::path& part_file) {
    std::filesystem::path path = part_file;
    path += ".validators";
    return path;
}

Validators load_validators(FileOps& files, const std::filesystem::path& part_file) {
    Validators v;
    auto file = files.open(validators_path(part_file), O_RDONLY);
    if (!file)
        return v;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(file->get(), buffer, sizeof buffer)) > 0 && text.size() < (1u << 16)) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream in(text);
    std::getline(in, v.etag);
    std::getline(in, v.last_modified);
    return v;
}

// Written to a temporary name and renamed, so that a crash leaves the old
// set or the new one. A failure only costs the check on the next resume.
void save_validators(FileOps& files, const std::filesystem::path& part_file, const Validators& v) {
    const auto path = validators_path(part_file);
    auto tmp = path;
    tmp += ".tmp";
    const std::string text = v.etag + "\n" + v.last_modified + "\n";
    auto file = make_empty_file(files, tmp);
    if (!file || !write_all_at(files, file->get(), text, 0))
        return;
    file->reset();
    (void)files.rename_replace(tmp, path);
}

// The total after "/" in a Content-Range value; nothing for "*" or none.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
    if (!value)
        return std::nullopt;
    const auto slash = value->rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = value->substr(slash + 1);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
        digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
        digits.remove_suffix(1);
    if (digits.size() > 19)
        return std::nullopt;
    return text::parse_decimal<std::uint64_t>(digits);
}

// One range of the segmented download and the state of its worker. Only the
// download's thread touches it.
struct Range {
    explicit Range(AlignedWriter w) : writer(std::move(w)) {}

    core::SegmentRecord record;  // the worker's own copy; the one it stores
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length = 0;
    std::uint64_t done_at_attempt_start = 0;

    // What of bytes_done a sync of the part file has made lasting: a stored
    // record never counts more.
    std::uint64_t durable = 0;
    bool due = false;  // the record waits for the next sync
    // What the stored record says.
    std::uint64_t stored_bytes = 0;
    bool stored_done = false;

    // The attempt in flight.
    UniqueFd file;
    std::uint64_t offset = 0;              // where the attempt's body goes
    std::uint64_t unsaved = 0;             // written since the record was last stored
    AlignedWriter writer;                  // writes at bytes_done; its pending bytes follow them
    std::optional<DownloadError> verdict;  // a failure found inside a callback
    bool filled = false;  // the range is complete and the rest of the body was refused
};

// The workers of one download_http call, as items of one transfer loop: at
// most `connections` ranges have an attempt or a back-off going.
class RangeRun final : public TransferLoop::Client {
  public:
    // `only_handle`: the part file's one handle for the whole run, where
    // every write goes through it (-1: each attempt opens the file anew).
    RangeRun(const JobContext& context, const HttpSource& source,
             const std::filesystem::path& part_file, FileOps& files, std::uint64_t total,
             Validators validators, std::vector<core::SegmentRecord> records, std::size_t at_once,
             int only_handle)
        : context_(context),
          source_(source),
          part_file_(part_file),
          files_(files),
          total_(total),
          at_once_(at_once),
          only_handle_(only_handle),
          validators_(std::move(validators)),
          last_sync_(context.clock->now()),
          loop_(context, *this) {
        ranges_.reserve(records.size());
        for (auto& record : records) {
            Range r(AlignedWriter(files_, pacer_));
            r.start = record.range_start.value_or(0);
            r.end = record.range_end.value_or(0);
            r.length = r.end >= r.start ? r.end - r.start + 1 : 0;
            // What was stored is on the disk: it was synced before.
            r.durable = record.bytes_done;
            r.stored_bytes = record.bytes_done;
            r.stored_done = record.done;
            r.record = std::move(record);
            ranges_.push_back(std::move(r));
        }
    }

    // The resource is another version than the ranges' bytes (its total
    // when the server stated a different one).
    bool changed() const { return changed_; }
    std::optional<std::uint64_t> changed_total() const { return changed_total_; }

    // Runs the ranges in order until all are complete or one fails for good,
    // then stores every record that is behind, after a last sync.
    Status<DownloadError> run() {
        std::vector<std::size_t> queue(ranges_.size());
        for (std::size_t i = 0; i < queue.size(); ++i)
            queue[i] = i;
        // The syncs and the writeback go through this descriptor.
        if (auto opened = sync_file(); !opened)
            return opened;
        auto ran = loop_.run(queue, at_once_);
        if (auto synced = settle_records(); !synced && (ran || is_piece_retryable(ran.error())))
            return synced;
        return ran;
    }

    // The top of a worker's loop.
    void begin_attempt(std::size_t item) override {
        Range& r = ranges_[item];
        if (context_.token.stop_requested())
            return loop_.end_attempt(item, {DownloadError::stopped()});
        if (r.record.bytes_done >= r.length) {
            r.record.done = true;
            make_due(r);
            return loop_.end_attempt(item, {});
        }
        r.done_at_attempt_start = r.record.bytes_done;
        r.offset = r.start + r.record.bytes_done;
        r.unsaved = 0;
        r.verdict.reset();
        r.filled = false;

        http::Request request = build_plan_request(context_, source_.url, source_.headers);
        add_range_header(request, r.offset, r.end);
        // Only the stored version may be continued: a server that has
        // another answers with the whole new resource instead of a range.
        if (const std::string condition = validators_.if_range(); !condition.empty()) {
            request.headers.emplace_back("If-Range", condition);
        }
        request.on_head = [this, item](const http::Response& head) {
            return on_head(ranges_[item], head);
        };
        request.on_body = [this, item](std::string_view piece) { return on_body(item, piece); };
        if (auto sent = loop_.send(item, std::move(request)); !sent) {
            loop_.end_attempt(item, end_attempt(r, std::move(sent.error())));
        }
    }

    std::optional<AttemptEnd> transfer_ended(std::size_t item,
                                             Result<http::Response, http::Error> result) override {
        Range& r = ranges_[item];
        std::optional<DownloadError> error;
        // Whatever ended the attempt, what it received goes to the file
        // before the record can be stored; a failing write is the verdict.
        if (auto written = write_pending(r); !written && !r.verdict)
            r.verdict = std::move(written.error());
        if (r.verdict) {
            error = std::move(r.verdict);
        } else if (!result) {
            if (!r.filled) {
                error = result.error().kind == http::ErrorKind::cancelled
                            ? DownloadError::stopped()
                            : download_error_from_transport(result.error());
            }
        } else if (r.record.bytes_done < r.length) {
            error = DownloadError::network("соединение оборвалось");
        }
        return end_attempt(r, std::move(error));
    }

  private:
    // The resource changed under the stored ranges: they are worth nothing.
    bool version_changed(Range& r, std::optional<std::uint64_t> total) {
        changed_ = true;
        changed_total_ = total;
        r.verdict = DownloadError::incomplete("файл на сервере изменился");
        return false;
    }

    bool on_head(Range& r, const http::Response& head) {
        const std::uint16_t status = head.status;
        const bool conditional = !validators_.if_range().empty();
        if (status == 206) {
            const auto content_range = head.header("content-range");
            if (!content_range_starts_at(content_range, r.offset)) {
                r.verdict = DownloadError::no_range_support();
                return false;
            }
            const auto stated_total = content_range_total(content_range);
            if (stated_total && *stated_total != total_)
                return version_changed(r, stated_total);
            const Validators now = Validators::of(head);
            if (validators_.changed_to(now))
                return version_changed(r, std::nullopt);
            if (validators_.empty() && !now.empty()) {
                validators_ = now;
                save_validators(files_, part_file_, validators_);
            }
        } else if (status == 200) {
            // The whole resource: usable only as the one range that covers
            // it, from its first byte. Asked for a range under If-Range, it
            // means that the stored version is gone.
            if (r.offset != 0 || source_.size_bytes != r.end + 1) {
                if (conditional)
                    return version_changed(r, head.content_length());
                r.verdict = DownloadError::no_range_support();
                return false;
            }
        } else if (status >= 200 && status < 300) {
            // Any other success carries no range either; its body starts at
            // byte 0, so it fits only where nothing precedes it.
            if (r.offset != 0) {
                r.verdict = DownloadError::no_range_support();
                return false;
            }
        } else {
            r.verdict = DownloadError::from_status(status);
            return false;
        }
        auto opened = open_part_file();
        if (!opened) {
            r.verdict = std::move(opened.error());
            return false;
        }
        r.file = std::move(*opened);
        r.writer.start(r.file.get(), r.offset);
        return true;
    }

    // A handle of the part file for writing: a copy of the one handle where
    // there is one (the same open file), else the file opened anew.
    Result<UniqueFd, DownloadError> open_part_file() {
        if (only_handle_ >= 0) {
            UniqueFd copy(::fcntl(only_handle_, F_DUPFD_CLOEXEC, 0));
            if (!copy)
                return fail(download_error_from_io(last_error()));
            return copy;
        }
        auto opened = files_.open(part_file_, O_WRONLY);
        if (!opened)
            return fail(download_error_from_io(opened.error()));
        return std::move(*opened);
    }

    bool on_body(std::size_t item, std::string_view piece) {
        Range& r = ranges_[item];
        const std::uint64_t received = r.record.bytes_done + r.writer.pending();
        const std::uint64_t room = r.length - std::min(r.length, received);
        const std::uint64_t take = std::min<std::uint64_t>(room, piece.size());
        if (take > 0) {
            loop_.pay(item, take);
            context_.progress->bytes_done.fetch_add(take);
            if (auto written = take_in(r, piece.substr(0, take), take == room); !written) {
                r.verdict = std::move(written.error());
                return false;
            }
            if (auto synced = on_beat(); !synced) {
                r.verdict = std::move(synced.error());
                return false;
            }
        }
        if (take < piece.size()) {
            // Bytes past the range's end are not ours.
            r.filled = true;
            return false;
        }
        return true;
    }

    // Gathers `data` into the range's writes that start and end on
    // kWriteAlignBytes boundaries (up to its own end when `last`).
    Status<DownloadError> take_in(Range& r, std::string_view data, bool last) {
        auto written = r.writer.take(data, last);
        if (!written) {
            // Nothing of this attempt's unwritten bytes is counted any more.
            take_back(*context_.progress, data.size());
            return fail(download_error_from_io(written.error()));
        }
        count_written(r, *written);
        return {};
    }

    // Writes what the range has gathered and counts it as done.
    Status<DownloadError> write_pending(Range& r) {
        if (!r.file)
            return {};
        auto written = r.writer.flush();
        if (!written)
            return fail(download_error_from_io(written.error()));
        count_written(r, *written);
        return {};
    }

    // Counts `n` bytes written as done and, once a checkpoint's worth has
    // been written since the record was last stored, has the record wait
    // for the next sync.
    void count_written(Range& r, std::uint64_t n) {
        r.record.bytes_done += n;
        r.unsaved += n;
        if (r.unsaved >= kCheckpointBytes)
            make_due(r);
    }

    void make_due(Range& r) {
        if (!r.due) {
            r.due = true;
            ++waiting_;
        }
    }

    // pwrite hands the bytes to the kernel, not to the disk: after a power
    // cut the pre-sized part file may hold zeros where they were. So a record
    // is stored only for bytes that a sync has made lasting, and the records
    // that wait are stored together after one sync per beat. The sync runs
    // beside the transfers, which go on meanwhile; what they write after it
    // started waits for the next one.
    Status<DownloadError> on_beat() {
        (void)syncer_.collect();
        if (sync_failure_) {
            auto failure = std::move(*sync_failure_);
            sync_failure_.reset();
            return fail(std::move(failure));
        }
        if (waiting_ == 0 || context_.clock->now() - last_sync_ < kSyncBeat)
            return {};
        return start_sync();
    }

    // Starts a sync of the part file beside the transfers, unless one is in
    // flight; it covers what the ranges have written so far.
    Status<DownloadError> start_sync() {
        if (syncer_.busy())
            return {};
        if (auto opened = sync_file(); !opened)
            return opened;
        last_sync_ = context_.clock->now();
        syncer_.start_data_sync(files_, sync_file_.get(),
                                [this, covered = written()](Status<std::error_code> synced) {
                                    if (!synced)
                                        sync_failure_ = download_error_from_io(synced.error());
                                    else
                                        made_lasting(covered);
                                });
        return {};
    }

    // The descriptor the syncs go through (the data of every handle of the
    // part file), open for the whole run.
    Status<DownloadError> sync_file() {
        if (sync_file_)
            return {};
        auto opened = open_part_file();
        if (!opened)
            return fail(std::move(opened.error()));
        sync_file_ = std::move(*opened);
        return {};
    }

    // Each range's bytes written so far: what a sync started now covers.
    std::vector<std::uint64_t> written() const {
        std::vector<std::uint64_t> counts;
        counts.reserve(ranges_.size());
        for (const Range& r : ranges_)
            counts.push_back(r.record.bytes_done);
        return counts;
    }

    // A sync that covers `covered` returned: the records that wait are
    // stored as far as that.
    void made_lasting(const std::vector<std::uint64_t>& covered) {
        for (std::size_t i = 0; i < ranges_.size(); ++i)
            ranges_[i].durable = std::max(ranges_[i].durable, covered[i]);
        for (Range& each : ranges_) {
            if (each.due)
                store(each);
        }
    }

    // At the end of the run: the sync in flight is waited for, all that was
    // written is synced, and every record that is behind is stored, so that
    // a stop keeps the exact progress.
    Status<DownloadError> settle_records() {
        syncer_.finish();
        std::optional<DownloadError> failure = std::move(sync_failure_);
        sync_failure_.reset();
        const bool unsynced = std::any_of(ranges_.begin(), ranges_.end(), [](const Range& r) {
            return r.record.bytes_done > r.durable;
        });
        if (unsynced && !failure) {
            if (auto opened = sync_file(); !opened) {
                failure = std::move(opened.error());
            } else {
                // On the syncer's thread as every other, and waited for.
                syncer_.start_data_sync(
                    files_, sync_file_.get(),
                    [this, &failure, covered = written()](Status<std::error_code> synced) {
                        if (!synced)
                            failure = download_error_from_io(synced.error());
                        else
                            made_lasting(covered);
                    });
                syncer_.finish();
            }
        }
        for (Range& each : ranges_) {
            const std::uint64_t lasting = std::min(each.record.bytes_done, each.durable);
            if (each.due || lasting != each.stored_bytes || each.record.done != each.stored_done)
                store(each);
        }
        if (failure)
            return fail(std::move(*failure));
        return {};
    }

    // Stores the range's record as far as its bytes are lasting. A finished
    // range whose last bytes are not lasting yet stays due.
    void store(Range& r) {
        core::SegmentRecord lasting = r.record;
        lasting.bytes_done = std::min(r.record.bytes_done, r.durable);
        lasting.done = r.record.done && lasting.bytes_done >= r.length;
        with_store_retry(context_, lasting);
        r.stored_bytes = lasting.bytes_done;
        r.stored_done = lasting.done;
        r.unsaved = r.record.bytes_done - lasting.bytes_done;
        if (r.due && lasting.done == r.record.done) {
            r.due = false;
            --waiting_;
        }
    }

    // Closes an attempt: unwritten bytes (left only after a failed write)
    // are taken back and fetched again, and a complete range is marked done.
    // Its record waits for a sync that covers its bytes, started now.
    AttemptEnd end_attempt(Range& r, std::optional<DownloadError> error) {
        take_back(*context_.progress, r.writer.drop());
        r.file.reset();
        AttemptEnd end{std::move(error), r.record.bytes_done > r.done_at_attempt_start};
        if (!end.error)
            r.record.done = true;
        make_due(r);
        if (auto started = start_sync(); !started && !end.error)
            end.error = std::move(started.error());
        return end;
    }

    const JobContext& context_;
    const HttpSource& source_;
    const std::filesystem::path& part_file_;
    FileOps& files_;
    std::uint64_t total_;
    std::size_t at_once_;    // ranges in flight at most
    int only_handle_;        // -1: none
    Validators validators_;  // of the stored ranges' version; empty: not known
    bool changed_ = false;
    std::optional<std::uint64_t> changed_total_;
    Clock::Instant last_sync_;                   // when the last sync started
    std::size_t waiting_ = 0;                    // ranges whose record is due
    std::optional<DownloadError> sync_failure_;  // of a sync beside the transfers
    // Of the part file, for all ranges; the writeback starts on the syncer's
    // thread, never holding the transfers.
    WritebackPacer pacer_{[this](int) { syncer_.start_writeback(files_, sync_file_.get()); }};
    std::vector<Range> ranges_;
    TransferLoop loop_;
    UniqueFd sync_file_;
    Syncer syncer_;  // last: a sync in flight ends before what it uses goes
};

}  // namespace

std::vector<core::SegmentRecord> plan_ranges(std::uint64_t total, std::size_t connections,
                                             const std::string& url) {
    const std::uint64_t limit = std::max<std::size_t>(1, connections);
    std::uint64_t count = total >> 20;
    if (count == 0)
        count = 1;
    count = std::min(count, limit);
    const std::uint64_t chunk = total / count + (total % count != 0 ? 1 : 0);

    std::vector<core::SegmentRecord> records;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t first = k * chunk;
        const std::uint64_t stop = std::min(total, (k + 1) * chunk);
        if (first >= stop)
            continue;
        core::SegmentRecord r;
        r.idx = static_cast<std::uint32_t>(records.size());
        r.url = url;
        r.range_start = first;
        r.range_end = stop - 1;
        records.push_back(std::move(r));
    }
    return records;
}

bool can_reuse_ranges(std::span<const core::SegmentRecord> records, std::uint64_t total,
                      std::optional<std::uint64_t> part_size) {
    if (records.empty() || part_size != total)
        return false;
    for (const auto& r : records) {
        if (!r.range_start || !r.range_end)
            return false;
    }
    return *records.front().range_start == 0 && *records.back().range_end == total - 1;
}

bool content_range_starts_at(std::optional<std::string_view> value, std::uint64_t offset) {
    if (!value)
        return false;
    const std::string_view v = *value;
    if (!text::is_printable_ascii_or_tab(v))
        return false;
    if (v.size() < 6 || !v.starts_with("bytes "))
        return false;
    std::string_view first = v.substr(6);
    first = first.substr(0, first.find('-'));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t'))
        first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t'))
        first.remove_suffix(1);
    if (first.starts_with('+'))
        first.remove_prefix(1);
    return text::parse_decimal<std::uint64_t>(first) == offset;
}

Status<DownloadError> backoff_sleep(const JobContext& context, std::uint32_t attempt) {
    return wait_or_stop(context, backoff_delay(context.retry_base, attempt));
}

Status<DownloadError> download_http(const std::filesystem::path& part_file, std::uint64_t total,
                                    const JobContext& context, const HttpSource& source,
                                    FileOps& files, std::uint64_t room_checked) {
    auto saved = context.repository->segments(context.task_id);
    if (!saved)
        return fail(DownloadError::database(std::move(saved.error())));
    const std::filesystem::path folder = part_file.parent_path();

    // Twice at most: the stored ranges, then afresh when the resource
    // turned out to have changed under them.
    bool afresh = false;
    for (;;) {
        std::vector<core::SegmentRecord> records;
        Validators validators;
        // Where files grow only at their end, the ranges run one after
        // another, in order, through one handle of a part file made by this
        // run (fusefat refuses writes far past the end, and misplaces
        // writes at the end of a file opened anew).
        bool in_order = false;
        UniqueFd only_handle;
        if (!afresh && can_reuse_ranges(*saved, total, own_part_size(part_file)) &&
            !files.grows_only_at_end(folder)) {
            records = std::move(*saved);
            validators = load_validators(files, part_file);
        } else {
            // A disk without room for the file refuses it before anything
            // is made or stored for it (unless the runner just asked).
            if (room_checked < total) {
                if (auto room = ensure_room(files, folder, total); !room)
                    return fail(std::move(room.error()));
            }
            records = plan_ranges(total, context.connections, source.url.href());
            if (auto stored = context.repository->replace_segments(context.task_id, records);
                !stored) {
                return fail(DownloadError::database(std::move(stored.error())));
            }
            (void)files.remove(validators_path(part_file));
            auto file = make_empty_file(files, part_file);
            if (!file)
                return fail(download_error_from_io(file.error()));
            // A length refused is only a length not known ahead: the file
            // grows as it is written.
            if (auto sized = files.preallocate(file->get(), total);
                !sized && !length_refused(sized.error())) {
                return fail(download_error_from_io(sized.error()));
            }
            in_order = files.grows_only_at_end(folder);
            if (in_order)
                only_handle = std::move(*file);
        }
        std::uint64_t done = 0;
        for (const auto& r : records)
            done += r.bytes_done;
        context.progress->bytes_total.store(total);
        context.progress->bytes_done.store(done);

        std::erase_if(records, [](const core::SegmentRecord& r) { return r.done; });
        RangeRun run(context, source, part_file, files, total, std::move(validators),
                     std::move(records), in_order ? 1 : context.connections,
                     only_handle ? only_handle.get() : -1);
        auto ran = run.run();
        if (ran)
            break;
        if (!run.changed())
            return ran;
        if (run.changed_total() && *run.changed_total() != total) {
            // Another size than the plan's: the plan itself is out of date.
            // The stored ranges go, and the link is analysed again.
            (void)context.repository->replace_segments(context.task_id, {});
            return fail(DownloadError::link_expired(412));
        }
        if (afresh)
            return ran;
        afresh = true;
    }

    const auto size = files.size_at(part_file);
    if (!size)
        return fail(download_error_from_io(size.error()));
    if (*size != total) {
        return fail(DownloadError::incomplete("размер " + std::to_string(*size) + " вместо " +
                                              std::to_string(total) + " байт"));
    }
    if (auto proved = check_read_back(files, part_file); !proved) {
        // Its ranges say done of bytes the disk does not hold: the next run
        // starts afresh.
        (void)context.repository->replace_segments(context.task_id, {});
        return proved;
    }
    return {};
}

}  // namespace rurov::download
