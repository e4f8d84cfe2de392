#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "http_download.hpp"
#include "runner_paths.hpp"
#include "rurov/base/http.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// The one GET of the whole resource, from byte 0 into a truncated part file
// on every attempt, as the single item of a transfer loop.
class SingleRun final : public TransferLoop::Client {
  public:
    SingleRun(const std::filesystem::path& part_file, const JobContext& context,
              const HttpSource& source, FileOps& files, std::uint64_t room_checked)
        : part_file_(part_file),
          context_(context),
          source_(source),
          files_(files),
          room_checked_(room_checked),
          loop_(context, *this) {}

    // The count written, once the run succeeded.
    Result<std::uint64_t, DownloadError> run() {
        const std::size_t queue[] = {0};
        if (auto ran = loop_.run(queue, 1); !ran)
            return fail(std::move(ran.error()));
        return written_;
    }

    void begin_attempt(std::size_t item) override {
        if (context_.token.stop_requested())
            return loop_.end_attempt(item, {DownloadError::stopped()});
        context_.progress->bytes_done.store(0);
        file_.reset();
        written_ = 0;
        (void)writer_.drop();
        stated_.reset();
        verdict_.reset();
        http::Request request = build_plan_request(context_, source_.url, source_.headers);
        request.on_head = [this](const http::Response& head) { return on_head(head); };
        request.on_body = [this](std::string_view piece) { return on_body(piece); };
        if (auto sent = loop_.send(item, std::move(request)); !sent)
            loop_.end_attempt(item, {std::move(sent.error())});
    }

    std::optional<AttemptEnd> transfer_ended(std::size_t,
                                             Result<http::Response, http::Error> result) override {
        if (verdict_)
            return AttemptEnd{std::move(verdict_)};
        if (!result) {
            if (result.error().kind == http::ErrorKind::cancelled)
                return AttemptEnd{DownloadError::stopped()};
            return AttemptEnd{download_error_from_transport(result.error())};
        }
        if (!file_) {
            // A final answer without a body: an empty file then.
            if (!on_head(*result))
                return AttemptEnd{std::move(verdict_)};
        }
        auto flushed = writer_.flush();
        if (!flushed)
            return AttemptEnd{download_error_from_io(flushed.error())};
        written_ += *flushed;
        const std::optional<std::uint64_t> expected = expected_size();
        if (expected && written_ != *expected) {
            return AttemptEnd{DownloadError::incomplete("получено " + std::to_string(written_) +
                                                        " из " + std::to_string(*expected) +
                                                        " байт")};
        }
        // On the disk before the record says the file is whole.
        if (auto synced = files_.sync(file_.get()); !synced)
            return AttemptEnd{download_error_from_io(synced.error())};
        return AttemptEnd{};
    }

  private:
    // The size the body must have: the plan's, else the stated one. A
    // planned size of 0 is a size nobody knew (the ranged download is not
    // tried for it either); taken at its word it would fail every download.
    std::optional<std::uint64_t> expected_size() const {
        if (source_.size_bytes && *source_.size_bytes != 0)
            return source_.size_bytes;
        return stated_;
    }

    bool on_head(const http::Response& head) {
        if (head.status < 200 || head.status > 299) {
            verdict_ = DownloadError::from_status(head.status);
            return false;
        }
        stated_ = head.content_length();
        context_.progress->bytes_total.store(stated_ ? *stated_
                                                     : expected_size().value_or(~std::uint64_t{0}));
        if (const auto size = stated_ ? stated_ : expected_size(); size && *size > room_checked_) {
            if (auto room = ensure_room(files_, part_file_.parent_path(), *size); !room) {
                verdict_ = std::move(room.error());
                return false;
            }
        }
        auto opened = make_empty_file(files_, part_file_);
        if (!opened) {
            verdict_ = download_error_from_io(opened.error());
            return false;
        }
        file_ = std::move(*opened);
        writer_.start(file_.get(), 0);
        return true;
    }

    bool on_body(std::string_view piece) {
        // A body longer than the planned or the stated size is cut off at
        // once, so a server that never ends it cannot fill the disk.
        std::optional<std::uint64_t> bound = expected_size();
        if (stated_)
            bound = std::min(bound.value_or(*stated_), *stated_);
        const std::uint64_t received = written_ + writer_.pending();
        if (bound && piece.size() > *bound - std::min(*bound, received)) {
            verdict_ = DownloadError::incomplete("сервер прислал больше " + std::to_string(*bound) +
                                                 " байт");
            return false;
        }
        loop_.pay(0, piece.size());
        context_.progress->bytes_done.fetch_add(piece.size());
        // As a range does: written up to the last kWriteAlignBytes boundary
        // the bytes reach, the rest kept for the next piece (or the end).
        auto w = writer_.take(piece);
        if (!w) {
            verdict_ = download_error_from_io(w.error());
            return false;
        }
        written_ += *w;
        return true;
    }

    const std::filesystem::path& part_file_;
    const JobContext& context_;
    const HttpSource& source_;
    FileOps& files_;
    std::uint64_t room_checked_;  // bytes the runner found room for
    UniqueFd file_;
    std::uint64_t written_ = 0;  // in the part file
    WritebackPacer pacer_{files_};
    AlignedWriter writer_{files_, pacer_};
    std::optional<std::uint64_t> stated_;
    std::optional<DownloadError> verdict_;
    TransferLoop loop_;
};

}  // namespace

Status<DownloadError> download_single(const std::filesystem::path& part_file,
                                      const JobContext& context, const HttpSource& source,
                                      FileOps& files, std::uint64_t room_checked) {
    core::SegmentRecord record;
    record.idx = 0;
    record.url = source.url.href();
    if (auto stored = context.repository->replace_segments(context.task_id, {record}); !stored) {
        return fail(DownloadError::database(std::move(stored.error())));
    }
    Result<std::uint64_t, DownloadError> fetched = 0;
    {
        SingleRun run(part_file, context, source, files, room_checked);
        fetched = run.run();
    }
    if (!fetched)
        return fail(std::move(fetched.error()));
    // Read back once its one handle is closed.
    if (auto proved = check_read_back(files, part_file); !proved)
        return proved;
    record.bytes_done = *fetched;
    record.done = true;
    with_store_retry(context, record);
    return {};
}

}  // namespace rurov::download
