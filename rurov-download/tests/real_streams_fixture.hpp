#pragma once

// A test base for stream downloads run for real: the suite's media (made
// once, served from memory by a local server), analysed and planned by the
// HLS and DASH providers as the page's start does, and run by a real
// download manager with Debian's tools (or none) over a task store of its
// own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "manager_doubles.hpp"
#include "rurov/core/net.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "stream_fixture.hpp"

namespace rurov::download::stream_testing {

// Segment lines ("#EXTINF:..." and the name) of a run of a stream.
using Segments = std::vector<std::pair<std::string, std::string>>;

// A media playlist of `runs`, an EXT-X-DISCONTINUITY before every run but
// the first.
inline std::string playlist_of(const std::vector<Segments>& runs) {
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r != 0)
            text += "#EXT-X-DISCONTINUITY\n";
        for (const auto& [info, name] : runs[r])
            text += info + "\n" + name + "\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

// A master playlist of one variant, the media playlist `picture`, whose
// sound is the rendition `sound` (names beside the master).
inline std::string master_with_sound(const std::string& picture, const std::string& sound) {
    return "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"" +
           sound +
           "\"\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,"
           "CODECS=\"avc1.42c00c,mp4a.40.2\",AUDIO=\"aud\"\n" +
           picture + "\n";
}

// The pieces a media playlist's `text` lists, each with its "#EXTINF:"
// line, in order.
inline Segments playlist_pieces(const std::string& text) {
    Segments pieces;
    std::istringstream lines(text);
    std::string info;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#EXTINF:")) {
            info = line;
        } else if (!line.empty() && line[0] != '#') {
            pieces.emplace_back(info, line);
        }
    }
    return pieces;
}

// How a file's sound is read: as a player places it by its timestamps
// (a hole heard as silence, an overlap dropped), or as its decoder gives
// it, one sample after another.
enum class SoundRead : std::uint8_t { placed, decoded };

// The file's first sound stream as 48-kHz mono samples, read as `read`
// says.
inline std::vector<std::int16_t> samples_of(const std::filesystem::path& file, SoundRead read) {
    const std::string placing =
        read == SoundRead::placed ? " -af aresample=async=1:first_pts=0" : "";
    const std::string pcm = run_shell("ffmpeg -v error -i " + quote(file) + " -map 0:a:0" +
                                      placing + " -f s16le -ac 1 -ar 48000 - 2>/dev/null");
    std::vector<std::int16_t> out(pcm.size() / 2);
    if (!out.empty())
        std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

inline core::NetConfig local_net_config() {
    core::NetConfig config;
    config.allow_local = true;
    return config;
}

// The media of a RealStreamsTest, made by the tools in a folder of its own:
// ok() once all of it was made, the bodies the server serves, and each
// source's pieces as its playlist lists them, where the suite reads them.
// A media class that holds more than these keeps that too (FolderMedia).
class ServedMedia : public FolderMedia {
  public:
    using FolderMedia::FolderMedia;
    ServedMedia(MediaFolder folder, MediaRecord& record) : FolderMedia(std::move(folder), record) {
        record.take(files_);
        record.take(segments_);
    }

    // Served path -> body.
    const std::map<std::string, std::string>& files() const { return files_; }

    void keep(MediaRecord& record) const {
        FolderMedia::keep(record);
        record.put(files_);
        record.put(segments_);
    }

  protected:
    std::map<std::string, std::string> files_;
    std::map<std::string, Segments> segments_;
};

// `Media` is a ServedMedia.
template <class Media>
class RealStreamsTest : public SuiteMedia<Media> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(this->media_->ok()) << "the tools could not make the test media";
        for (const auto& [path, body] : this->media_->files())
            server_.put(path, body);
        use_tools(std::make_shared<testing::FoundTools>());
    }

    // The downloads from here on are run by a manager of their own that
    // finds `tools`.
    void use_tools(std::shared_ptr<media::ToolPathsProvider> tools) {
        auto started = testing::start_real_downloads(
            dir_ / ("manager" + std::to_string(++managers_)), std::move(tools),
            [this](const std::string& task_id, std::string_view line) {
                const std::string text = task_id + ": " + std::string(line) + "\n";
                // Echoed, for what a failing check shows of the road taken.
                (void)std::fwrite(text.data(), 1, text.size(), stderr);
                const std::scoped_lock lock(log_lock_);
                log_ += text;
            });
        ASSERT_TRUE(started) << started.error();
        store_ = started->store;
        manager_ = started->manager;
    }

    // The lines the job of `task` wrote to its log.
    std::string log_of(const core::Task& task) {
        const std::scoped_lock lock(log_lock_);
        std::string lines;
        std::istringstream all(log_);
        for (std::string line; std::getline(all, line);) {
            if (line.starts_with(task.id + ": "))
                lines += line.substr(task.id.size() + 2) + "\n";
        }
        return lines;
    }

    core::AnalysisRequest request(const std::string& path) {
        return {*url::Url::parse(server_.url(path)), {}, std::nullopt};
    }

    Result<core::MediaInfo, core::ProviderError> analyze(const std::string& path) {
        if (path.ends_with(".mpd"))
            return providers::analyze_dash(http_, "dash", request(path), http::kUserAgent);
        return providers::analyze_hls(http_, "hls", request(path), http::kUserAgent);
    }

    // Plans the selection of the analysed media as the page's start does and
    // lets the manager run it; the task as it ended (completed or failed),
    // waited for up to `budget`.
    core::Task download(const std::string& path, const core::MediaInfo& info,
                        const core::Selection& selection,
                        std::chrono::milliseconds budget = std::chrono::seconds(60)) {
        const bool dash = path.ends_with(".mpd");
        auto plan = dash ? providers::plan_dash(http_, selection, request(path), http::kUserAgent)
                         : providers::plan_hls(http_, selection, request(path), http::kUserAgent);
        EXPECT_TRUE(plan) << plan.error().message();
        if (!plan)
            return {};
        NewTask t;
        t.source_url = server_.url(path);
        t.provider = dash ? "dash" : "hls";
        t.selection = selection;
        t.download_dir = download_dir_.string();
        t.title = "Stream " + std::to_string(++downloads_);
        t.output_extension = extension(*plan, info, selection);
        t.plan = std::move(*plan);
        auto added = manager_->add_task(std::move(t));
        EXPECT_TRUE(added) << (added ? "" : to_string(added.error()));
        if (!added)
            return {};
        core::Task ended;
        EXPECT_TRUE(testing::wait_until_ended(*store_, added->id, ended, budget))
            << "the download of " << path << " did not end";
        return ended;
    }

    // Analyses `path` and downloads its first row with its first audio track
    // (the default where it lists none) as `output`: the task as it ended.
    core::Task download_first_row(const std::string& path, core::OutputFormat output,
                                  std::chrono::milliseconds budget = std::chrono::seconds(60)) {
        auto info = analyze(path);
        EXPECT_TRUE(info && !info->variants.empty()) << path;
        if (!info || info->variants.empty())
            return {};
        std::optional<std::string> track;
        if (!info->audio_tracks.empty())
            track = info->audio_tracks[0].id;
        return download(path, *info, {info->variants[0].id, track, output}, budget);
    }

    // The extension the command layer gives the task: the output, else the
    // merge output, else the container of the chosen row ("bin" where it
    // has none).
    static std::string extension(const core::DownloadPlan& plan, const core::MediaInfo& info,
                                 const core::Selection& selection) {
        const auto merge = std::visit(
            [](const auto& p) -> std::optional<core::OutputFormat> {
                if constexpr (requires { p.merge_output; })
                    return p.merge_output;
                return std::nullopt;
            },
            plan);
        const auto row =
            std::ranges::find(info.variants, selection.variant_id, &core::MediaVariant::id);
        const core::Container container =
            row == info.variants.end() ? core::Container::unknown : row->container;
        return selection.output != core::OutputFormat::original
                   ? std::string(core::json_name(selection.output))
               : merge && *merge != core::OutputFormat::original
                   ? std::string(core::json_name(*merge))
               : container != core::Container::unknown ? std::string(core::json_name(container))
                                                       : "bin";
    }

    rurov::testing::TempDir dir_;
    std::filesystem::path download_dir_ = dir_ / "downloads";  // where downloads are saved
    MediaServer server_;
    providers::ProviderHttp http_{core::build_http_client(local_net_config()), true};
    std::shared_ptr<db::SqliteTaskRepository> store_;
    std::shared_ptr<DownloadManager> manager_;
    std::atomic<int> downloads_ = 0;  // downloads may be started from several threads
    // The jobs' log, a line each after its task's id.
    std::mutex log_lock_;
    std::string log_;
    int managers_ = 0;
};

}  // namespace rurov::download::stream_testing
