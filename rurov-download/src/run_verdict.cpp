#include "run_verdict.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "run_laying.hpp"
#include "rurov/download/job.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::download {
namespace {

// The sound's coding adds a little to a saved file's length beside its
// picture (an encoder's priming and its last frame padded), seconds.
constexpr double kSoundSlack = 0.05;

// What a run may be off by where the file keeps no picture to tell a
// frame: about two frames of coded sound, seconds.
constexpr double kSoundFrame = 0.05;

// What a run of sound alone may be off by on its pieces' own clocks,
// seconds: each piece's clock ends one step after its last packet starts,
// and a packet of sound carries several frames.
constexpr double kSoundAloneRun = 1.0;

std::string disagreement(const std::string& what, const std::string& got,
                         const std::string& expected) {
    return "Собранный файл не совпадает с потоком: " + what + " " + got + " вместо " + expected;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f с", seconds);
    return text;
}

// How long a frame of `saved`'s picture lasts: by its rate, else the
// most common step between its frames; none where neither tells.
std::optional<double> frame_of(const media::SavedPicture& saved) {
    if (saved.frame_rate && *saved.frame_rate > 0)
        return 1 / *saved.frame_rate;
    std::vector<double> steps;
    for (std::size_t i = 1; i < saved.frames.size(); ++i) {
        if (saved.frames[i] > saved.frames[i - 1])
            steps.push_back(saved.frames[i] - saved.frames[i - 1]);
    }
    if (steps.empty())
        return std::nullopt;
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::ranges::nth_element(steps, middle);
    return *middle;
}

// The frames of `seconds` of picture, `frame` seconds each.
std::int64_t frames_in(double seconds, double frame) {
    return std::llround(seconds / frame);
}

}  // namespace

std::optional<RunFigures> run_figures(const std::optional<media::PictureRuns>& picture,
                                      const Laying* laying, std::optional<double> own) {
    if (!picture || (laying != nullptr && laying->picture.empty()))
        return std::nullopt;
    RunFigures out;
    out.count = picture->runs.size();
    bool every_run = true;
    for (const auto& run : picture->runs) {
        if (run && run->shown.end > run->shown.start)
            out.runs.push_back({run->shown.end - run->shown.start, std::nullopt});
        else
            every_run = false;
    }
    if (out.runs.empty())
        return std::nullopt;
    if (laying == nullptr) {
        // On one clock the file is as long as its runs only where each
        // has a picture to tell its length.
        if (every_run) {
            out.seconds = 0;
            for (const RunFigures::Run& run : out.runs)
                *out.seconds += run.picture;
        }
        return out;
    }
    // Laid, the list holds the runs with a picture, each from where the
    // one before it ends, held over the runs of sound alone after it.
    if (laying->picture.size() != out.runs.size())
        return std::nullopt;
    double at = laying->picture_from;
    for (std::size_t k = 0; k < out.runs.size(); ++k) {
        out.runs[k].at = at;
        const media::TimeSpan& shown = laying->picture[k].picture.shown;
        at += shown.end - shown.start;
    }
    out.seconds = laying->seconds;
    out.own = own;
    return out;
}

std::optional<std::string> run_verdict(const RunFigures& expected, const media::SavedPicture& saved,
                                       bool with_picture) {
    const std::optional<double> frame = with_picture ? frame_of(saved) : std::nullopt;
    const double off = frame.value_or(kSoundFrame) * static_cast<double>(expected.count);
    if (expected.seconds && saved.length &&
        std::abs(*saved.length - *expected.seconds) > off + kSoundSlack) {
        return disagreement("длина", seconds_text(*saved.length), seconds_text(*expected.seconds));
    }
    // Laid, the runs' own clocks judge the laying too: a run the listing
    // made other than it is (sound taken for a frame of picture) lays a
    // file that agrees with the laying and not with the runs. Where the
    // file's length is not stated, the laying's stands for it.
    const std::optional<double> length = saved.length ? saved.length : expected.seconds;
    const std::size_t alone = expected.count - std::min(expected.count, expected.runs.size());
    if (expected.own && length &&
        std::abs(*length - *expected.own) >
            off + kSoundSlack + kSoundAloneRun * static_cast<double>(alone)) {
        return disagreement("длина", seconds_text(*length), seconds_text(*expected.own));
    }
    if (!with_picture)
        return std::nullopt;
    // Without a frame's length, a file with no frame at all is told still;
    // each run is taken at 25 frames a second for the count said.
    const double step = frame.value_or(1.0 / 25);
    std::int64_t wanted = 0;
    for (const RunFigures::Run& run : expected.runs)
        wanted += frames_in(run.picture, step);
    const auto got = static_cast<std::int64_t>(saved.frames.size());
    if (got == 0 || !frame) {
        if (got == 0 && wanted > 0)
            return disagreement("кадров", "0", std::to_string(wanted));
        return std::nullopt;
    }
    if (std::abs(got - wanted) > static_cast<std::int64_t>(expected.count))
        return disagreement("кадров", std::to_string(got), std::to_string(wanted));
    // Laid end to end, each run's frames stand where it is laid, measured
    // from the file's first frame.
    if (expected.runs.empty() || !expected.runs.front().at)
        return std::nullopt;
    const double origin = saved.frames.front() - *expected.runs.front().at;
    for (std::size_t k = 0; k < expected.runs.size(); ++k) {
        const RunFigures::Run& run = expected.runs[k];
        if (!run.at)
            continue;
        const double from = origin + *run.at - *frame / 2;
        const double to = from + run.picture;
        const auto in_run = std::ranges::lower_bound(saved.frames, to) -
                            std::ranges::lower_bound(saved.frames, from);
        const std::int64_t own = frames_in(run.picture, *frame);
        if (std::abs(in_run - own) > 1) {
            return disagreement("кадров в прогоне " + std::to_string(k + 1) + " —",
                                std::to_string(in_run), std::to_string(own));
        }
    }
    return std::nullopt;
}

Status<DownloadError> check_saved_runs(const JobRun& job, const platform::UniqueFd& made,
                                       const RunFigures* expected) {
    if (expected == nullptr || !job.tools.ffprobe || !made)
        return {};
    // Read as the file the tool wrote, whatever stands at its name: by a
    // descriptor of its own at a number a tool can be handed.
    const platform::UniqueFd held(::fcntl(made.get(), F_DUPFD_CLOEXEC, platform::kFirstPassedFd));
    if (!held)
        return {};
    const std::filesystem::path read_as = platform::descriptor_path(held.get());
    auto saved = media::probe_saved_picture(*job.tools.ffprobe, read_as, {}, job.context.token);
    if (!saved) {
        if (saved.error().kind == media::FfmpegError::Kind::cancelled)
            return fail(DownloadError::stopped());
        log_line(job.context,
                 "собранный файл не сверен с прогонами потока: " + saved.error().text());
        return {};
    }
    const core::OutputFormat output = job.task.selection.output;
    const bool with_picture = output != core::OutputFormat::mp3 &&
                              output != core::OutputFormat::m4a &&
                              output != core::OutputFormat::wav;
    if (auto said = run_verdict(*expected, *saved, with_picture))
        return fail(DownloadError::other(std::move(*said)));
    return {};
}

}  // namespace rurov::download
