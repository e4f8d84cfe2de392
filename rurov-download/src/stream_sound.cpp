#include "stream_sound.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/base/text.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream_clock.hpp"
#include "stream_copy.hpp"

namespace rurov::download {
namespace {

// The most spans of a sound job one FFmpeg process makes the sound of: each
// is a reader of the track file it holds open, well within a process's open
// files.
constexpr std::size_t kSpansPerFfmpeg = 64;

DownloadError io_error(int err) {
    return download_error_from_io(std::error_code(err, std::system_category()));
}

}  // namespace

std::vector<media::ByteSpan> piece_group_spans(std::span<const std::uint64_t> sizes,
                                               std::span<const std::size_t> firsts,
                                               std::uint64_t file_size) {
    if (sizes.empty() || sum_before(sizes, sizes.size()) != file_size)
        return {};
    std::vector<media::ByteSpan> spans;
    std::uint64_t start = 0;
    std::size_t at = 0;  // the piece `start` is the start of
    for (std::size_t g = 0; g < firsts.size(); ++g) {
        const std::size_t first = firsts[g];
        const std::size_t next = g + 1 < firsts.size() ? firsts[g + 1] : sizes.size();
        if (first < at || first >= next || next > sizes.size())
            return {};
        start += sum_before(sizes.subspan(at), first - at);
        const std::uint64_t end = start + sum_before(sizes.subspan(first), next - first);
        spans.push_back({start, end});
        start = end;
        at = next;
    }
    return spans;
}

std::uint64_t sound_bytes(media::AudioShape shape, double duration) {
    if (!(duration > 0))
        return 0;
    const double bytes =
        std::ceil(duration * shape.sample_rate) * static_cast<double>(shape.channels) * 2;
    // A length no disk holds (a broken report) asks for all there is.
    return bytes < 1e18 ? static_cast<std::uint64_t>(bytes)
                        : std::uint64_t{1'000'000'000'000'000'000};
}

media::AudioShape shape_for(media::AudioShape shape, const std::filesystem::path& target) {
    if (text::ascii_lower(target.extension().string()) == ".webm")
        shape.sample_rate = 48000;  // Opus's only rate
    return shape;
}

Status<DownloadError> make_sound(const JobRun& job, const media::SoundJob& whole,
                                 std::optional<double> duration) {
    FileOps& files = job.files;
    const std::stop_token& stop = job.context.token;
    auto part = whole.output;
    part += ".part";
    const bool cut = !whole.cuts.empty();
    for (std::size_t from = 0; from < whole.spans.size(); from += kSpansPerFfmpeg) {
        const bool first = from == 0;
        const std::size_t to = std::min(whole.spans.size(), from + kSpansPerFfmpeg);
        const auto begin = static_cast<std::ptrdiff_t>(from);
        const auto end = static_cast<std::ptrdiff_t>(to);
        media::SoundJob stretches = whole;
        stretches.spans.assign(whole.spans.begin() + begin, whole.spans.begin() + end);
        if (cut)
            stretches.cuts.assign(whole.cuts.begin() + begin, whole.cuts.begin() + end);
        stretches.output = first ? whole.output : part;
        if (auto made = media::ffmpeg_stage(duration, stop, *job.context.progress,
                                            *job.tools.ffmpeg, stretches);
            !made) {
            return fail(ffmpeg_error(made.error(), stretches.output));
        }
        if (first)
            continue;
        // Raw samples join end to end: the next stretches follow the last
        // (never through a link or into a pipe put at either name).
        auto in = files.open(part, O_RDONLY | O_NONBLOCK);
        if (!in)
            return fail(open_refusal(part, in.error()));
        auto out = files.open(whole.output, O_WRONLY | O_NONBLOCK);
        if (!out)
            return fail(open_refusal(whole.output, out.error()));
        const auto had = files.size_at(whole.output);
        const auto adds = files.size_at(part);
        if (!had || !adds)
            return fail(io_error(EIO));
        std::uint64_t at = *had;
        if (auto copied = detail::copy_in(files, in->get(), 0, out->get(), at, *adds, stop);
            !copied) {
            return fail(std::move(copied.error()));
        }
        in->reset();
        (void)files.remove(part);
    }
    return {};
}

Result<std::optional<media::MadeSound>, DownloadError> make_run_sound(
    const JobRun& job, std::size_t t, const JoinedTrack& joined,
    const std::filesystem::path& target, std::optional<double> duration, ToolOutputs& outputs) {
    const MediaFile& file = joined.file;
    const TrackRuns& runs = joined.runs;
    const media::MediaProbe* report = joined.report ? &*joined.report : nullptr;
    const std::optional<media::MadeSound> none;
    if (!runs.shape || !job.tools.ffmpeg)
        return none;
    FileOps& files = job.files;
    const std::stop_token& stop = job.context.token;
    const auto size = files.size_at(file.path);
    if (!size)
        return none;

    std::vector<media::ByteSpan> spans;
    if (joined.layout == TrackLayout::packed) {
        // Packed audio lies in the track file without the pieces' tags:
        // its stretches are found by its frames.
        auto walked = packed_spans(files, file.path, *size, stop);
        if (!walked)
            return fail(std::move(walked.error()));
        for (const PackedStretch& stretch : *walked)
            spans.push_back(stretch.span);
    } else {
        spans = piece_group_spans(joined.piece_sizes, runs.stretches, *size);
    }
    if (spans.size() < 2)
        return none;

    const media::AudioShape shape = shape_for(*runs.shape, target);

    // The sound is made in a folder made for it, and the conversion reads
    // it as the file made there, whatever is put at its name later.
    const std::string name = "track" + std::to_string(t) + ".pcm";
    if (auto made = make_sound(
            job, media::SoundJob{tool_path(file), file.format, spans, shape, outputs.held(name)},
            duration);
        !made) {
        return fail(std::move(made.error()));
    }
    auto sound = outputs.keep(name);
    if (!sound)
        return fail(std::move(sound.error()));

    double delay = 0;
    if (report && report->start_time) {
        const auto* sound_stream = report->first(media::StreamKind::audio);
        if (sound_stream && sound_stream->start_time)
            delay = std::max(0.0, *sound_stream->start_time - *report->start_time);
    }
    return std::optional(media::MadeSound{std::move(*sound), shape, delay});
}

}  // namespace rurov::download
