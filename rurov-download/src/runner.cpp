#include "rurov/download/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "file_names.hpp"
#include "http_download.hpp"
#include "placement.hpp"
#include "run_verdict.hpp"
#include "runner_paths.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/net.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/platform/hidden.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/process.hpp"
#include "stream.hpp"
#include "work_folder.hpp"
#include "ytdlp_download.hpp"

namespace rurov::download {
namespace {

// The http road: fetch into the part file, then convert and place. The
// job found room for `room_checked` bytes just before (0: not asked).
Result<std::filesystem::path, DownloadError> http_road(const JobRun& job,
                                                       const core::HttpPlan& plan,
                                                       std::uint64_t room_checked) {
    const JobContext& context = job.context;
    const std::filesystem::path part_file = job.work_dir / kPartFileName;
    auto url = check_plan_url(plan.url);
    if (!url)
        return fail(std::move(url.error()));
    const HttpSource source{*url, plan.headers, plan.size_bytes};
    if (auto allowed = core::check_url_not_local(context.allow_local, source.url); !allowed) {
        return fail(download_error_from(std::move(allowed.error())));
    }

    bool single = true;
    if (plan.supports_range && plan.size_bytes && *plan.size_bytes != 0) {
        auto ranged =
            download_http(part_file, *plan.size_bytes, context, source, job.files, room_checked);
        if (ranged) {
            single = false;
        } else if (ranged.error().kind() != DownloadErrorKind::no_range_support) {
            return fail(std::move(ranged.error()));
        }
    }
    if (single) {
        if (auto fetched = download_single(part_file, context, source, job.files, room_checked);
            !fetched) {
            return fail(std::move(fetched.error()));
        }
    }

    enter_processing(context);
    // Both ways of fetching sync the part file before they report it whole.
    ConvertSource part;
    part.file = MediaFile{part_file, read_input_format(job.files, part_file)};
    part.synced = AlreadySynced::yes;
    return convert_output(job, std::move(part), job.task.output_path);
}

// The hls and dash roads: the tracks from fresh playlists or a fresh
// manifest, then the stream job.
template <class StreamPlan>
Result<std::filesystem::path, DownloadError> stream_road(const JobRun& job,
                                                         const StreamPlan& plan) {
    const core::OutputFormat output = job.task.selection.output;
    Result<std::vector<StreamTrack>, DownloadError> tracks = [&] {
        if constexpr (std::is_same_v<StreamPlan, core::HlsPlan>) {
            return build_hls_tracks(job.context, plan, output);
        } else {
            return build_dash_tracks(job.context, plan, output);
        }
    }();
    if (!tracks)
        return fail(std::move(tracks.error()));
    return download_streams(job, *tracks, job.task.output_path);
}

// The ytDlp road: yt-dlp writes the requested format itself; the file it
// reports is placed under the task's name with yt-dlp's extension.
Result<std::filesystem::path, DownloadError> ytdlp_road(const JobRun& job,
                                                        const core::YtDlpPlan& plan) {
    auto produced =
        run_ytdlp(job.context, job.task.selection.output, plan, job.tools, job.work_dir, job.files);
    if (!produced)
        return fail(std::move(produced.error()));
    return place_output(job.files, *job.context.clock, *produced,
                        ytdlp_target_path(job.task.output_path, *produced));
}

// A full disk ends the run with its pieces kept for the next one, which the
// user, looking for the room, does not see in the hidden work folder: the
// error says how much is kept there and how to free it.
// A stream's runner knows what it keeps (`known`); the task shows the same.
DownloadError say_what_is_kept(DownloadError error, const std::filesystem::path& work_dir,
                               std::uint64_t known) {
    std::uint64_t kept = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work_dir, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            kept += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    if (known != core::JobProgress::kUnknownBytes)
        kept = known;
    if (kept == 0)
        return error;
    return DownloadError::write(error.text() + ". Для повтора сохранено уже скачанное (" +
                                room_size_text(kept) +
                                "): удалите задачу, чтобы освободить это место")
        .with_os_code(error.os_code())
        .as_lasting();
}

// The nearest folder that exists on the way to `path`, `path` itself when
// it is one: where folders made for `path` would take their room.
std::filesystem::path nearest_folder(std::filesystem::path path) {
    std::error_code ec;
    while (!std::filesystem::is_directory(path, ec) && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// A download of a known size is refused for want of room before its work
// folder, or any folder on the way to it, is made. The bytes it found room
// for, so that the road does not ask again; 0 when it did not ask.
Result<std::uint64_t, DownloadError> check_room_first(FileOps& files,
                                                      const core::DownloadPlan& plan,
                                                      const std::filesystem::path& work_dir) {
    const auto* http = std::get_if<core::HttpPlan>(&plan);
    if (http == nullptr || !http->supports_range || !http->size_bytes || *http->size_bytes == 0 ||
        !work_dir.is_absolute()) {
        return 0;
    }
    if (auto room = ensure_room(files, nearest_folder(work_dir.parent_path()), *http->size_bytes);
        !room) {
        return fail(std::move(room.error()));
    }
    return *http->size_bytes;
}

}  // namespace

Result<std::filesystem::path, DownloadError> ffmpeg_needed_error(
    const std::optional<std::filesystem::path>& ffmpeg) {
    if (!ffmpeg)
        return fail(DownloadError::message(std::string(kFfmpegNeeded)));
    return *ffmpeg;
}

std::optional<media::FfmpegJob> conversion_job(core::OutputFormat format, const MediaFile& input,
                                               const std::filesystem::path& output,
                                               std::string_view audio_language,
                                               const media::MediaProbe* probe,
                                               std::optional<media::AudioShape> audio_shape,
                                               const media::MadeSound* sound,
                                               double picture_delay) {
    using core::OutputFormat;
    const std::string language(audio_language);
    std::optional<media::MadeSound> made;
    if (sound)
        made = *sound;
    switch (format) {
        case OutputFormat::original:
            return std::nullopt;
        case OutputFormat::mp4:
        case OutputFormat::mkv:
        case OutputFormat::webm:
        case OutputFormat::mov:
            return media::RemuxJob{
                tool_path(input),
                output,
                input.format,
                language,
                probe ? media::remux_streams(*probe, output) : std::vector<media::OutputStream>{},
                audio_shape,
                made,
                picture_delay};
        case OutputFormat::mp3:
            return media::ExtractAudioJob{
                tool_path(input), output,   false,       media::AudioFormat::mp3,
                input.format,     language, audio_shape, made};
        case OutputFormat::m4a: {
            // The sound is copied where M4A holds its codec, else made AAC.
            const bool copy =
                !probe || std::ranges::none_of(probe->streams, [&](const media::ProbeStream& s) {
                    return s.kind == media::StreamKind::audio &&
                           media::coding_for(output, s.kind, s.codec) == media::Coding::encode;
                });
            return media::ExtractAudioJob{
                tool_path(input), output,   copy,        media::AudioFormat::m4a,
                input.format,     language, audio_shape, made};
        }
        case OutputFormat::wav:
            return media::ExtractAudioJob{
                tool_path(input), output,   false,       media::AudioFormat::wav,
                input.format,     language, audio_shape, made};
    }
    return std::nullopt;
}

media::MergeJob merge_job(const MergeTrack& video, const MergeTrack& audio,
                          const std::filesystem::path& output, std::string_view audio_language) {
    using media::StreamKind;
    media::MergeJob job{tool_path(video.file), tool_path(audio.file), output,
                        video.file.format,     audio.file.format,     std::string(audio_language)};
    if (!video.probe || !audio.probe)
        return job;
    const auto first_codec = [](const media::MediaProbe& probe, StreamKind kind) {
        for (const auto& s : probe.streams) {
            if (s.kind == kind)
                return s.codec;
        }
        return std::string();
    };
    job.video_coding =
        media::coding_for(output, StreamKind::video, first_codec(*video.probe, StreamKind::video));
    job.audio_coding =
        media::coding_for(output, StreamKind::audio, first_codec(*audio.probe, StreamKind::audio));
    // Packed audio carries no timestamps of its own (its demuxer reads its
    // frames from 0): such a track starts where its first piece's stamp
    // puts it on the picture's clock, and without a stamp with the other.
    const auto start = [](const MergeTrack& track, StreamKind kind) {
        return media::is_packed_audio(track.file.format)
                   ? std::nullopt
                   : media::track_start(*track.probe, kind, track.clock_offset);
    };
    const auto video_start = start(video, StreamKind::video);
    auto audio_start = start(audio, StreamKind::audio);
    if (video_start && media::is_packed_audio(audio.file.format) && audio.first_stamp) {
        const double at =
            media::stamp_seconds(*audio.first_stamp, video_start->stream + video.clock_offset) -
            audio.clock_offset;
        audio_start = media::TrackStart{at, at, audio.probe->duration};
    }
    const auto delays = media::merge_delays(video_start, audio_start);
    job.video_delay = delays.video;
    job.audio_delay = delays.audio;
    return job;
}

namespace {

// What packed audio holds without ffprobe to say it: one sound stream, in
// the codec its first frame states, read from the file held at the
// descriptor path `read_as`. None for any other file.
std::optional<media::MediaProbe> packed_audio_report(FileOps& files, const MediaFile& source,
                                                     const std::filesystem::path& read_as) {
    if (!media::is_packed_audio(source.format))
        return std::nullopt;
    const auto fd = platform::descriptor_of(read_as.native());
    if (!fd)
        return std::nullopt;
    const auto head = media::read_run_head(read_bytes_at(files, *fd, 0, media::kFormatHeadBytes));
    if (!head || head->audio_codec.empty())
        return std::nullopt;
    media::ProbeStream sound;
    sound.kind = media::StreamKind::audio;
    sound.codec = head->audio_codec;
    media::MediaProbe probe;
    probe.streams.push_back(std::move(sound));
    return probe;
}

// The C library's words for a file system that failed FFmpeg, as FFmpeg
// prints them after the call that failed ("av_interleaved_write_frame(): No
// space left on device"), and the error codes they stand for.
constexpr std::pair<std::string_view, int> kFileSystemWords[] = {
    {"No space left on device", ENOSPC}, {"Disk quota exceeded", EDQUOT}, {"File too large", EFBIG},
    {"Read-only file system", EROFS},    {"Input/output error", EIO},
};

// What FFmpeg's own words tell of the cause, the first match in this order.
constexpr std::string_view kUnreadable =
    "Скачанная запись повреждена или FFmpeg не умеет её читать";
constexpr std::pair<std::string_view, std::string_view> kCauses[] = {
    {"is not allocated", kUnreadable},
    {"Invalid data found when processing input", kUnreadable},
    {"Error while decoding", kUnreadable},
    {"Error submitting packet to decoder", kUnreadable},
    {"Error during demuxing", kUnreadable},
    {"Could not find codec parameters", kUnreadable},
    {"Format not on whitelist", kUnreadable},
    {"corrupt", kUnreadable},
    {"Cannot allocate memory", "FFmpeg не хватило памяти"},
    {"Error while opening encoder", "FFmpeg не смог записать файл в выбранном формате"},
    {"Error initializing output stream", "FFmpeg не смог записать файл в выбранном формате"},
    {"Could not write header", "FFmpeg не смог записать файл в выбранном формате"},
};
constexpr std::string_view kNoCause = "FFmpeg не смог обработать запись";
// The most bytes of FFmpeg's line that the error shows.
constexpr std::size_t kFfmpegLineBytes = 300;

// FFmpeg's lines that only say that it gave up.
bool closing_words(std::string_view line) {
    return line.empty() || line.starts_with("Conversion failed") ||
           line.starts_with("Exiting normally");
}

// A line of FFmpeg's as the user reads it: without the address of the part
// that spoke ("[aac @ 0x55d0c3a4] channel element 1.0 is not allocated"
// reads "aac: channel element 1.0 is not allocated").
std::string plain_line(std::string_view line) {
    if (line.starts_with('[')) {
        const auto at = line.find(" @ 0x");
        const auto end = line.find("] ");
        if (at != std::string_view::npos && end != std::string_view::npos && at < end)
            return std::string(line.substr(1, at - 1)) + ": " + std::string(line.substr(end + 2));
    }
    return std::string(line);
}

}  // namespace

DownloadError ffmpeg_failure(const media::FfmpegError& error) {
    if (error.kind != media::FfmpegError::Kind::failed)
        return DownloadError::message(error.text());
    std::vector<std::string_view> lines;
    for (std::string_view rest = error.stderr_tail; !rest.empty();) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (const auto& [words, code] : kFileSystemWords) {
        if (std::ranges::any_of(lines, [&](std::string_view l) { return l.contains(words); }))
            return download_error_from_io(std::error_code(code, std::system_category()));
    }
    std::string_view cause = kNoCause;
    for (const auto& [words, said] : kCauses) {
        if (std::ranges::any_of(lines, [&](std::string_view l) { return l.contains(words); })) {
            cause = said;
            break;
        }
    }
    // The first line that says more than that FFmpeg gave up: what went
    // wrong first, before the failures that followed from it.
    const auto first = std::ranges::find_if_not(lines, closing_words);
    const std::string detail = first != lines.end()
                                   ? "FFmpeg: " + plain_line(*first)
                                   : "FFmpeg завершился с кодом " + std::to_string(error.code);
    return DownloadError::message(std::string(cause) + " (" +
                                  text::bounded(detail, kFfmpegLineBytes) + ")");
}

DownloadError ffmpeg_error(const media::FfmpegError& error, const std::filesystem::path& output) {
    if (error.kind == media::FfmpegError::Kind::cancelled)
        return DownloadError::stopped();
    // A container that cannot hold a stream's codec, in the muxer's words
    // ("Could not find tag for codec opus in stream #1, codec not currently
    // supported in container", "Only VP8 or VP9 or AV1 video and Vorbis or
    // Opus audio and WebVTT subtitles are supported for WebM"): said in the
    // user's words instead.
    const std::string& tail = error.stderr_tail;
    if (error.kind == media::FfmpegError::Kind::failed &&
        (tail.find("codec not currently supported in container") != std::string::npos ||
         tail.find("are supported for WebM") != std::string::npos)) {
        std::string format = text::ascii_upper(output.extension().string());
        if (!format.empty())
            format.erase(0, 1);
        std::string codec;
        constexpr std::string_view kFor = "tag for codec ";
        if (const auto at = tail.find(kFor); at != std::string::npos) {
            const auto from = at + kFor.size();
            const auto end = tail.find_first_of(" ,\n", from);
            codec = tail.substr(from, end == std::string::npos ? end : end - from);
        }
        return DownloadError::message(
            "Формат " + format + " не вмещает " +
            (codec.empty() ? std::string("кодек одной из дорожек") : "кодек " + codec) +
            " - выберите другой формат файла");
    }
    return ffmpeg_failure(error);
}

Result<std::filesystem::path, DownloadError> write_final_output(
    const JobRun& job, const std::filesystem::path& ffmpeg, std::optional<double> duration,
    const std::filesystem::path& target, const FinalJob& make_job, const RunFigures* runs) {
    const JobContext& context = job.context;
    FileOps& files = job.files;
    const std::filesystem::path result = result_path(job.work_dir, target);
    // FFmpeg makes its output new in a folder made for it, and what is
    // taken out of it is the file FFmpeg wrote.
    auto outputs = ToolOutputs::make(files, job.work_dir);
    if (!outputs)
        return fail(std::move(outputs.error()));
    const std::string name = result.filename().string();
    const media::FfmpegJob ffmpeg_job = make_job(outputs->held(name));
    platform::UniqueFd made;
    if (auto ran = media::ffmpeg_stage(duration, context.token, *context.progress, ffmpeg,
                                       ffmpeg_job, &made);
        !ran) {
        return fail(ffmpeg_error(ran.error(), result));
    }
    if (auto agrees = check_saved_runs(job, made, runs); !agrees)
        return fail(std::move(agrees.error()));
    if (auto taken = outputs->take(name, result, made); !taken)
        return fail(std::move(taken.error()));
    return place_output(files, *context.clock, result, target);
}

Result<std::filesystem::path, DownloadError> convert_output(const JobRun& job, ConvertSource source,
                                                            const std::filesystem::path& target) {
    const JobContext& context = job.context;
    const media::ToolPaths& tools = job.tools;
    FileOps& files = job.files;
    const core::OutputFormat format = job.task.selection.output;
    if (format == core::OutputFormat::original)
        return place_output(files, *context.clock, source.file.path, target, source.synced);
    const media::MediaProbe* probe = source.probe;
    std::optional<double> duration = source.duration;

    auto ffmpeg = ffmpeg_needed_error(tools.ffmpeg);
    if (!ffmpeg)
        return fail(std::move(ffmpeg.error()));
    // The tools read the source as the file held here, whatever is put at
    // its name later.
    platform::UniqueFd held;
    MediaFile input = source.file;
    if (input.read_as.empty()) {
        auto opened = hold_plain_file(files, source.file.path);
        if (!opened)
            return fail(std::move(opened.error()));
        held = std::move(*opened);
        input.read_as = platform::descriptor_path(held.get());
    }

    // What the file holds decides which streams are copied and which made
    // anew, and gives the convert stage its total; without a report (but
    // for packed audio, whose frames tell it) every stream is copied and the
    // stage has no total.
    std::optional<media::MediaProbe> own;
    if (!probe && tools.ffprobe) {
        if (auto probed =
                media::probe_media(*tools.ffprobe, tool_path(input), input.format, context.token)) {
            own = std::move(*probed);
            probe = &*own;
        }
    }
    if (!probe && (own = packed_audio_report(files, source.file, input.read_as)))
        probe = &*own;
    if (!duration && probe)
        duration = probe->duration;
    const bool audio_output = format == core::OutputFormat::mp3 ||
                              format == core::OutputFormat::m4a ||
                              format == core::OutputFormat::wav;
    if (audio_output && probe &&
        std::ranges::none_of(probe->streams, [](const media::ProbeStream& s) {
            return s.kind == media::StreamKind::audio;
        })) {
        return fail(DownloadError::message(
            "В этой записи нет звука - сохранить из неё только звук нельзя, выберите видеоформат"));
    }

    return write_final_output(
        job, *ffmpeg, duration, target,
        [&](const std::filesystem::path& output) {
            return *conversion_job(format, input, output, source.audio_language, probe,
                                   source.audio_shape, source.sound, source.picture_delay);
        },
        source.runs);
}

Result<std::filesystem::path, DownloadError> run_plan(const JobContext& context,
                                                      const core::Task& task,
                                                      const core::DownloadPlan& plan,
                                                      const media::ToolPaths& tools,
                                                      FileOps& all_files) {
    const std::filesystem::path work_dir = work_dir_path(task.output_path, task.id);
    struct stat before {};
    const bool made = ::lstat(work_dir.c_str(), &before) != 0;
    std::uint64_t room_checked = 0;
    if (made) {
        auto room = check_room_first(all_files, plan, work_dir);
        if (!room)
            return fail(std::move(room.error()));
        room_checked = *room;
    }
    // Held open for the whole run: the folder checked is the folder used,
    // and every file in it is reached through its descriptor.
    auto work = WorkFolder::open(work_dir);
    if (!work)
        return fail(std::move(work.error()));
    platform::mark_hidden(work->path());
    WorkFolderFiles files(*work, all_files);
    // A name the file system refuses is found before anything is fetched.
    if (auto named = check_name_accepted(files, task.output_path); !named) {
        if (made)
            remove_work_dir(task.output_path, task.id);
        return fail(std::move(named.error()));
    }
    const JobRun job{context, task, tools, files, work->path()};

    auto placed = std::visit(
        [&](const auto& road) -> Result<std::filesystem::path, DownloadError> {
            using Road = std::decay_t<decltype(road)>;
            if constexpr (std::is_same_v<Road, core::HttpPlan>) {
                return http_road(job, road, room_checked);
            } else if constexpr (std::is_same_v<Road, core::HlsPlan> ||
                                 std::is_same_v<Road, core::DashPlan>) {
                return stream_road(job, road);
            } else {
                return ytdlp_road(job, road);
            }
        },
        plan);
    if (!placed) {
        if (is_disk_full(placed.error()))
            placed = fail(say_what_is_kept(std::move(placed.error()), work->path(),
                                           context.progress->kept_bytes.load()));
        // A folder this run made goes again while no byte of the download
        // is in it (a part file made or sized, a note, but nothing fetched):
        // a refused task leaves nothing behind.
        if (made && context.progress->bytes_done.load() == 0)
            remove_work_dir(task.output_path, task.id);
        return placed;
    }

    remove_work_dir(task.output_path, task.id);
    return placed;
}

Result<std::filesystem::path, DownloadError> DownloadRunner::run_plan(
    const JobContext& context, const core::Task& task, const core::DownloadPlan& plan,
    const media::ToolPaths& tools) {
    return download::run_plan(context, task, plan, tools, *files_);
}

}  // namespace rurov::download
