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
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/platform/unique_fd.hpp"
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

Result<ToolOutputs, DownloadError> sound_folder(const JobRun& job,
                                                std::optional<media::AudioShape> shape,
                                                std::optional<double> seconds) {
    if (shape && seconds) {
        if (auto room = ensure_room(job.files, job.work_dir, sound_bytes(*shape, *seconds)); !room)
            return fail(std::move(room.error()));
    }
    return ToolOutputs::make(job.files, job.work_dir);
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

Result<platform::UniqueFd, DownloadError> make_sound(const JobRun& job,
                                                     const media::SoundJob& whole,
                                                     std::optional<double> duration) {
    FileOps& files = job.files;
    const std::stop_token& stop = job.context.token;
    auto part = whole.output;
    part += ".part";
    const bool cut = !whole.cuts.empty();
    platform::UniqueFd made;  // what FFmpeg made at the output
    for (std::size_t from = 0; from < whole.spans.size(); from += kSpansPerFfmpeg) {
        const bool first = from == 0;
        const std::size_t to = std::min(whole.spans.size(), from + kSpansPerFfmpeg);
        const auto begin = static_cast<std::ptrdiff_t>(from);
        const auto end = static_cast<std::ptrdiff_t>(to);
        media::SoundJob batch = whole;
        batch.spans.assign(whole.spans.begin() + begin, whole.spans.begin() + end);
        if (cut)
            batch.cuts.assign(whole.cuts.begin() + begin, whole.cuts.begin() + end);
        batch.output = first ? whole.output : part;
        platform::UniqueFd wrote;
        if (auto ran = media::ffmpeg_stage(duration, stop, *job.context.progress, *job.tools.ffmpeg,
                                           batch, &wrote);
            !ran) {
            return fail(ffmpeg_error(ran.error(), batch.output));
        }
        if (first) {
            made = std::move(wrote);
            continue;
        }
        // Raw samples join end to end: each later batch's sound follows the
        // last, from the file FFmpeg wrote it in to the one it made first,
        // whatever stands at either name by now.
        auto in = reopened_for_tools(wrote.get());
        if (!in)
            return fail(std::move(in.error()));
        const auto had = platform::held_size(made.get());
        const auto adds = platform::held_size(in->get());
        if (!had || !adds)
            return fail(io_error(EIO));
        std::uint64_t at = *had;
        if (auto copied = detail::copy_in(files, in->get(), 0, made.get(), at, *adds, stop);
            !copied) {
            return fail(std::move(copied.error()));
        }
        (void)files.remove(part);
    }
    if (!made)
        return fail(io_error(EIO));
    // What the output's name holds is the sound made: the file made there,
    // its one name.
    if (!platform::is_own_file(made.get()) ||
        !platform::still_names(AT_FDCWD, whole.output, made.get())) {
        return fail(planted_error(whole.output));
    }
    return reopened_for_tools(made.get());
}

Result<std::optional<HeldSound>, DownloadError> make_run_sound(const JobRun& job, std::size_t t,
                                                               const JoinedTrack& joined,
                                                               const std::filesystem::path& target,
                                                               std::optional<double> duration,
                                                               ToolOutputs& outputs) {
    const MediaFile& file = joined.file;
    const TrackRuns& runs = joined.runs;
    const media::MediaProbe* report = joined.report ? &*joined.report : nullptr;
    if (!runs.shape || !job.tools.ffmpeg)
        return std::optional<HeldSound>();
    FileOps& files = job.files;
    const std::stop_token& stop = job.context.token;
    const auto size = platform::held_size(joined.held.get());
    if (!size)
        return std::optional<HeldSound>();

    // Each stretch's span of the track file.
    std::vector<media::ByteSpan> spans;
    if (joined.layout == TrackLayout::packed) {
        // Packed audio lies in the track file without the pieces' tags:
        // its stretches are found by its frames, read from the file held.
        auto walked = packed_stretches(files, joined.held.get(), *size, stop);
        if (!walked)
            return fail(std::move(walked.error()));
        for (const PackedStretch& stretch : *walked)
            spans.push_back(stretch.span);
    } else {
        spans = piece_group_spans(joined.piece_sizes, runs.stretches, *size);
    }
    if (spans.size() < 2)
        return std::optional<HeldSound>();

    const media::AudioShape shape = shape_for(*runs.shape, target);

    // The sound is made in a folder made for it, and the conversion reads
    // it as the file made there, whatever is put at its name later.
    const std::string name = "track" + std::to_string(t) + ".pcm";
    auto made = make_sound(
        job, media::SoundJob{tool_path(file), file.format, spans, shape, outputs.held(name)},
        duration);
    if (!made)
        return fail(std::move(made.error()));

    double delay = 0;
    if (report && report->start_time) {
        const auto* sound_stream = report->first(media::StreamKind::audio);
        if (sound_stream && sound_stream->start_time)
            delay = std::max(0.0, *sound_stream->start_time - *report->start_time);
    }
    const std::filesystem::path read_as = platform::descriptor_path(made->get());
    return std::optional(HeldSound{media::MadeSound{read_as, shape, delay}, std::move(*made)});
}

}  // namespace rurov::download
