// Names and records in a stream task's work folder that a process of the
// same user edits or plants while the task is paused, failed or converting:
// a link to a file outside every folder of the program at a name FFmpeg
// writes, a pipe at a name the join or the conversion reads, a second name
// of the track file, a note that says a half-fetched piece is whole, an
// entity tag with an escaped line break. The real manager runs the task
// (audio runs of two rates, so that FFmpeg makes the sound run by run and
// then converts it): each ends completed with the bytes of a run where
// nothing was planted, promptly, and nothing outside the folder changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "real_file_ops.hpp"
#include "real_streams_fixture.hpp"
#include "runner_paths.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fixture.hpp"
#include "stream_kept.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using namespace stream_testing;

// The file `ended` saved is the one a download that nothing was planted in
// saves: the first such file seen becomes `reference`.
void expect_as_unplanted(const core::Task& ended, std::string& reference) {
    const std::string made = read_file(ended.output_path);
    EXPECT_FALSE(made.empty());
    if (reference.empty()) {
        reference = made;
    } else {
        EXPECT_TRUE(made == reference) << "the file differs from the one nothing was planted in";
    }
}

// Sound alone in MPEG-TS segments of a fifth of a second, at 44.1 and 48
// kHz: the playlist takes one of each in turn, a discontinuity before each,
// more runs than one FFmpeg run makes the sound of. Noise at 256 kbit/s
// makes each piece some 6 KB, past the head a piece is judged by before
// any of it is kept.
class Media : public ServedMedia {
  public:
    using ServedMedia::ServedMedia;
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        const auto& d = dir_.path();
        for (const char* rate : {"44100", "48000"}) {
            if (!run_ffmpeg(
                    {std::string("-f lavfi -i anoisesrc=seed=1:amplitude=0.3:sample_rate=") + rate +
                         ":duration=8",
                     "-c:a aac -b:a 256k -ac 2 -f hls -hls_time 0.2 -hls_playlist_type vod",
                     "-hls_segment_filename", quote(d / (std::string(rate) + "-%03d.ts")),
                     quote(d / (std::string(rate) + ".m3u8"))})) {
                return;
            }
        }
        std::string playlist =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        for (int i = 0; i < 36; ++i) {
            for (const char* rate : {"48000", "44100"}) {
                char name[32];
                std::snprintf(name, sizeof name, "%s-%03d.ts", rate, i);
                if (!std::filesystem::exists(d / name))
                    return;
                if (i != 0 || rate[0] == '4')
                    playlist += "#EXT-X-DISCONTINUITY\n";
                playlist += "#EXTINF:0.2,\n" + std::string(name) + "\n";
                files_["/" + std::string(name)] = read_file(d / name);
            }
        }
        files_["/sound.m3u8"] = playlist + "#EXT-X-ENDLIST\n";
        ok_ = make_packed();
    }

  private:
    // The same sound as packed audio, cut by FFmpeg's segment muxer into
    // ADTS segments, each behind the ID3 timestamp tag HLS asks of packed
    // audio, stamped one after another: "/packed.m3u8".
    bool make_packed() {
        const auto& d = dir_.path();
        std::map<std::string, Segments> cut;
        for (const char* rate : {"44100", "48000"}) {
            const std::string base = std::string(rate) + "-packed";
            if (!run_ffmpeg(
                    {std::string("-f lavfi -i anoisesrc=seed=1:amplitude=0.3:sample_rate=") + rate +
                         ":duration=8",
                     "-c:a aac -b:a 256k -ac 2 -f segment -segment_time 0.2",
                     "-segment_format adts -segment_list_type m3u8 -segment_list",
                     quote(d / (base + ".m3u8")), quote(d / (base + "-%03d.aac"))})) {
                return false;
            }
            cut[rate] = playlist_pieces(read_file(d / (base + ".m3u8")));
        }
        std::string playlist =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        double at = 10;
        for (std::size_t i = 0; i < 36; ++i) {
            for (const char* rate : {"48000", "44100"}) {
                if (i >= cut[rate].size())
                    return false;
                const auto& [info, name] = cut[rate][i];
                if (i != 0 || rate[0] == '4')
                    playlist += "#EXT-X-DISCONTINUITY\n";
                playlist += info + "\n" + name + "\n";
                files_["/" + name] =
                    id3_tag(timestamp_frame(static_cast<std::uint64_t>(at * 90000))) +
                    read_file(d / name);
                at += std::strtod(info.c_str() + std::strlen("#EXTINF:"), nullptr);
            }
        }
        files_["/packed.m3u8"] = playlist + "#EXT-X-ENDLIST\n";
        return true;
    }
};

// The record file's line of a piece kept half-way, its words split; the
// first line whose place starts with `place` (any with "").
struct NoteLine {
    std::size_t at = 0;  // its index among the file's lines
    std::vector<std::string> words;

    // The line again, of its words as they are now.
    std::string text() const {
        std::string out;
        for (const auto& w : words)
            out += (out.empty() ? "" : " ") + w;
        return out;
    }
};
std::optional<NoteLine> note_line(const std::vector<std::string>& lines, std::string_view place) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> words;
        std::istringstream in(lines[i]);
        for (std::string w; std::getline(in, w, ' ');)
            words.push_back(w);
        if (words.size() >= 6 && words[1].starts_with(place))
            return NoteLine{i, words};
    }
    return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Debian's ffmpeg behind a script that first runs the test's planting (the
// lines of `hook`, with $W the task's work folder), as a process of the
// same user would plant just before FFmpeg opens its files.
class HookedTools final : public media::ToolPathsProvider {
  public:
    explicit HookedTools(std::filesystem::path script) : script_(std::move(script)) {}
    media::ToolPaths locate_all_tools() const override {
        return {.ffmpeg = script_, .ffprobe = "/usr/bin/ffprobe", .ytdlp = std::nullopt};
    }

  private:
    std::filesystem::path script_;
};

// How a row stops the task once before it is let run to its end.
enum class Stop : std::uint8_t {
    none,
    pause,     // paused while its pieces come (some whole, some half-way)
    half_way,  // and the piece after the whole ones half-way in the joining file
    ffmpeg,    // its first FFmpeg run fails: the task fails with the track joined
};

class PlantedNamesTest : public SuiteMedia<Media> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(media_->ok()) << "ffmpeg could not make the test media";
        for (const auto& [path, body] : media_->files())
            server_.put(path, body);
        server_.before = [this](const httplib::Request& req, httplib::Response& res) {
            if (req.has_header("X-Planted"))
                header_planted_ = true;
            if (req.path.ends_with(".m3u8"))
                ++playlists_;
            if (req.path.ends_with(".ts")) {
                const std::lock_guard lock(planting_);
                if (at_piece_)
                    at_piece_(the_work_folder());
            }
            if (!paced_ || !req.path.ends_with(".ts"))
                return false;
            auto body = std::make_shared<const std::string>(media_->files().at(req.path));
            serve_paced(req, res, body, 64, 40ms, RangeAnswer::partial, sent_);
            return true;
        };
        std::filesystem::create_directories(dir_ / "outside");
        write_file(hook_, "");
        write_file(after_, "");
        const auto each_folder = [&](const std::filesystem::path& lines) {
            return "for W in " + quote(dir_ / "downloads") +
                   "/.rurov-*; do\n  [ -d \"$W\" ] || continue\n  . " + quote(lines) + "\ndone\n";
        };
        write_file(script_, "#!/bin/sh\n" + each_folder(hook_) + "/usr/bin/ffmpeg \"$@\"\nrc=$?\n" +
                                each_folder(after_) + "exit $rc\n");
        ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
        auto started = testing::start_real_downloads(
            dir_ / "manager", std::make_shared<HookedTools>(script_), {}, files_);
        ASSERT_TRUE(started) << started.error();
        store_ = started->store;
        manager_ = started->manager;
    }

    void TearDown() override {
        if (manager_)
            testing::let_go_of(manager_);
    }

    // Adds the stream of the playlist served at `playlist`.
    std::string add(const std::string& playlist = "/sound.m3u8") {
        NewTask t;
        t.source_url = server_.url(playlist);
        t.provider = "hls";
        t.selection.variant_id = "v";
        t.selection.output = core::OutputFormat::mp4;
        t.download_dir = (dir_ / "downloads").string();
        t.output_extension = "mp4";
        t.title = "Sound " + std::to_string(++added_);
        core::HlsPlan plan;
        plan.playlist_url = server_.url(playlist);
        t.plan = std::move(plan);
        auto task = manager_->add_task(std::move(t));
        EXPECT_TRUE(task) << (task ? "" : to_string(task.error()));
        return task ? task->id : std::string();
    }

    bool has_status(const std::string& id, core::TaskStatus status) {
        auto row = store_->get(id);
        return row && *row && (*row)->status == status;
    }

    std::vector<core::SegmentRecord> records(const std::string& id) {
        auto got = store_->segments(id);
        return got ? *got : std::vector<core::SegmentRecord>{};
    }

    // Whether the task's record file notes a piece kept half-way
    // (`in_joining`: in place in the joining file).
    static bool notes_half_way(const std::filesystem::path& work, bool in_joining) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(work / "track0.kept", ec))
            return false;
        const auto lines = lines_of(read_file(work / "track0.kept"));
        return note_line(lines, in_joining ? "joining:" : "").has_value();
    }

    // Lets the task run until some of its pieces are whole and the record
    // file notes one kept half-way, then pauses it, tried again where the
    // pause came as that piece ended.
    void pause_half_way(const std::string& id, const std::filesystem::path& work, bool in_joining) {
        paced_ = true;
        bool half_way = false;
        for (int attempt = 0; attempt < 5 && !half_way; ++attempt) {
            if (attempt > 0) {
                ASSERT_TRUE(manager_->resume(id));
            }
            (void)rurov::testing::wait_for(
                [&] {
                    return std::ranges::count_if(records(id),
                                                 [](const auto& r) { return r.done; }) >= 2 &&
                           has_status(id, core::TaskStatus::downloading) &&
                           notes_half_way(work, in_joining);
                },
                30s);
            ASSERT_TRUE(manager_->pause(id));
            ASSERT_TRUE(rurov::testing::wait_for(
                [&] { return has_status(id, core::TaskStatus::paused); }, 20s));
            half_way = notes_half_way(work, in_joining);
        }
        paced_ = false;
        ASSERT_TRUE(half_way) << "no pause found a piece half-way";
    }

    // The task as it ended, or its last state when it did not end in `budget`.
    core::Task run_to_end(const std::string& id, std::chrono::seconds budget) {
        core::Task ended;
        EXPECT_TRUE(testing::wait_until_ended(*store_, id, ended, budget))
            << "the task did not end within " << budget.count() << " s";
        return ended;
    }

    // The task's work folder as it stands ("" before it is made); one task
    // runs at a time.
    std::filesystem::path the_work_folder() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "downloads", ec)) {
            if (entry.path().filename().string().starts_with(".rurov-"))
                return entry.path();
        }
        return {};
    }

    // Runs `plant` on the task's work folder as each piece is asked for
    // (none for nothing).
    void plant_at_pieces(std::function<void(const std::filesystem::path& work)> plant) {
        const std::lock_guard lock(planting_);
        at_piece_ = std::move(plant);
    }

    rurov::testing::TempDir dir_;
    // The run's file operations; a fixture of planting at the join's files
    // sets them before the manager starts.
    std::shared_ptr<FileOps> files_ = system_file_ops();
    const std::filesystem::path hook_ = dir_ / "hook.sh";
    const std::filesystem::path after_ = dir_ / "after.sh";
    const std::filesystem::path script_ = dir_ / "ffmpeg";
    std::atomic<bool> paced_ = false;
    std::atomic<bool> header_planted_ = false;  // a request carried a header of a note's
    std::atomic<int> playlists_ = 0;            // requests for the playlist: one a run
    std::mutex planting_;
    std::function<void(const std::filesystem::path& work)> at_piece_;  // under planting_
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<db::SqliteTaskRepository> store_;
    std::shared_ptr<DownloadManager> manager_;
    int added_ = 0;
    MediaServer server_;
};

TEST_F(PlantedNamesTest, NothingPlantedIsWrittenThroughOrBelieved) {
    const auto outside = dir_ / "outside" / "victim.bin";
    const std::string victim = "a file of the user's own, outside every folder of the program\n";
    const auto second_name = dir_ / "outside" / "second-name.ts";
    const std::string link_to_outside = "ln -sfn " + quote(outside);

    struct Row {
        std::string name;
        std::string hook;  // shell lines run before every FFmpeg run ($W: the work folder)
        Stop stop = Stop::none;
        // Plants in the stopped task's work folder; `id` is the task's.
        std::function<void(const std::filesystem::path& work, const std::string& id)> plant = {};
    };
    const std::vector<Row> rows = {
        {"nothing planted", ""},
        {"a link at the conversion's result.mp4", link_to_outside + " \"$W/result.mp4\""},
        {"a link at the sound made run by run", link_to_outside + " \"$W/track0.pcm\""},
        {"a link at the sound's next runs", link_to_outside + " \"$W/track0.pcm.part\""},
        {"a pipe at the sound made run by run",
         "rm -f \"$W/track0.pcm\"; mkfifo \"$W/track0.pcm\""},
        {"a pipe at a finished piece's file", "", Stop::pause,
         [&](const std::filesystem::path& work, const std::string& id) {
             const auto got = records(id);
             const auto done = std::ranges::find_if(got, [](const auto& r) { return r.done; });
             ASSERT_NE(done, got.end());
             const auto piece = part_path(work, 0, done->idx);
             std::filesystem::remove(piece);
             ASSERT_EQ(::mkfifo(piece.c_str(), 0600), 0);
         }},
        {"a second name of the joined track", "", Stop::ffmpeg,
         [&](const std::filesystem::path& work, const std::string&) {
             ASSERT_TRUE(std::filesystem::exists(work / "track0.ts"));
             std::filesystem::remove(second_name);
             std::filesystem::create_hard_link(work / "track0.ts", second_name);
         }},
        {"a half-fetched piece noted whole", "", Stop::half_way,
         [&](const std::filesystem::path& work, const std::string& id) {
             auto lines = lines_of(read_file(work / "track0.kept"));
             auto line = note_line(lines, "joining:");
             if (!line) {
                 // Said to be in place at the joining file's end.
                 line = note_line(lines, "tmp");
                 ASSERT_TRUE(line) << "no piece was kept half-way";
                 line->words[1] =
                     "joining:" +
                     std::to_string(std::filesystem::file_size(work / "track0.ts.joining"));
             }
             std::uint32_t number = 0;
             std::from_chars(line->words[0].data(), line->words[0].data() + line->words[0].size(),
                             number);
             const auto got = records(id);
             const auto record = std::ranges::find(got, number, &core::SegmentRecord::idx);
             ASSERT_NE(record, got.end());
             ASSERT_FALSE(record->done);
             // Its place and its record's bytes, as a whole piece's note says.
             auto& place = line->words[1];
             place = "whole:" + place.substr(std::string_view("joining:").size()) + ":" +
                     std::to_string(record->bytes_done);
             lines[line->at] = line->text();
             write_file(work / "track0.kept", joined(lines));
         }},
        {"an entity tag with an escaped line break", "", Stop::pause,
         [&](const std::filesystem::path& work, const std::string&) {
             auto lines = lines_of(read_file(work / "track0.kept"));
             auto line = note_line(lines, "");
             ASSERT_TRUE(line) << "no piece was kept half-way";
             auto& etag = line->words[5];
             ASSERT_GE(etag.size(), 2u);
             etag.insert(1, "%0D%0AX-Planted:%201%0D%0A");
             lines[line->at] = line->text();
             write_file(work / "track0.kept", joined(lines));
         }},
    };

    std::string reference;  // the file of the run where nothing was planted
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        paced_ = false;
        write_file(outside, victim);
        const std::string fail_once = row.stop == Stop::ffmpeg
                                          ? "if [ ! -e " + quote(dir_ / "failed-once") +
                                                " ]; then touch " + quote(dir_ / "failed-once") +
                                                "; exit 1; fi\n"
                                          : "";
        std::filesystem::remove(dir_ / "failed-once");
        write_file(hook_, fail_once + row.hook + "\n");

        const std::string id = add();
        ASSERT_FALSE(id.empty());
        const auto work = dir_ / "downloads" / (".rurov-" + id);
        std::string linked;
        if (row.stop == Stop::pause || row.stop == Stop::half_way) {
            ASSERT_NO_FATAL_FAILURE(pause_half_way(id, work, row.stop == Stop::half_way));
        } else if (row.stop == Stop::ffmpeg) {
            const core::Task failed = run_to_end(id, 60s);
            ASSERT_EQ(failed.status, core::TaskStatus::failed);
        }
        if (row.plant) {
            ASSERT_NO_FATAL_FAILURE(row.plant(work, id));
            if (std::filesystem::exists(second_name))
                linked = read_file(second_name);
            ASSERT_TRUE(manager_->resume(id));
        }

        const core::Task ended = run_to_end(id, 60s);
        EXPECT_FALSE(header_planted_.exchange(false)) << "a note's bytes went out as a header";
        EXPECT_EQ(ended.status, core::TaskStatus::completed) << ended.error.value_or("");
        EXPECT_EQ(read_file(outside), victim) << "FFmpeg wrote through the link";
        if (!linked.empty()) {
            EXPECT_EQ(read_file(second_name), linked) << "the track's second name changed";
        }
        EXPECT_FALSE(std::filesystem::exists(work)) << "the work folder stayed";
        if (ended.status != core::TaskStatus::completed) {
            (void)manager_->cancel(id);
            continue;
        }
        expect_as_unplanted(ended, reference);
    }
}

// A process of the same user that watches the download folder and, as
// each tool folder of a task appears, plants at every name FFmpeg writes
// or reads there: a link to `decoy`, a second name of it, or a pipe; or,
// as the next part of a name appears ("{name}.part"), a hard link to
// `decoy` at that name. With `again`, it plants anew whenever a name it
// planted goes. Runs until destroyed.
class ToolFolderWatcher {
  public:
    enum class Plant : std::uint8_t { link, hard_link, pipe, hard_link_as_part_appears };

    ToolFolderWatcher(std::filesystem::path downloads, std::filesystem::path decoy, Plant plant,
                      bool again)
        : downloads_(std::move(downloads)),
          decoy_(std::move(decoy)),
          plant_(plant),
          again_(again),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::filesystem::create_directories(downloads_);
        watch(downloads_, IN_CREATE | IN_ONLYDIR);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~ToolFolderWatcher() {
        thread_.request_stop();
        thread_.join();
        ::close(inotify_);
    }
    ToolFolderWatcher(const ToolFolderWatcher&) = delete;
    ToolFolderWatcher& operator=(const ToolFolderWatcher&) = delete;

    // How many tool folders it planted in (hard links: how many it planted).
    int folders() const { return folders_.load(); }

  private:
    static constexpr std::array kNames = {"result.mp4", "sound.pcm",       "sound.pcm.part",
                                          "track0.pcm", "track0.pcm.part", "runs.ffconcat"};

    void watch(const std::filesystem::path& folder, std::uint32_t mask) {
        const int wd = ::inotify_add_watch(inotify_, folder.c_str(), mask);
        if (wd >= 0)
            folders_by_watch_[wd] = folder;
    }

    void plant(const std::filesystem::path& at) {
        if (plant_ == Plant::link) {
            (void)::symlink(decoy_.c_str(), at.c_str());
        } else if (plant_ == Plant::hard_link) {
            (void)::link(decoy_.c_str(), at.c_str());
        } else {
            (void)::mkfifo(at.c_str(), 0600);
        }
    }

    void run(const std::stop_token& stop) {
        alignas(inotify_event) char buffer[16384];
        while (!stop.stop_requested()) {
            pollfd ready{inotify_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const auto folder = folders_by_watch_.find(event->wd);
                if (folder == folders_by_watch_.end() || event->len == 0)
                    continue;
                const std::string name = event->name;
                const auto path = folder->second / name;
                if (name.starts_with(".rurov-") && (event->mask & IN_ISDIR) != 0) {
                    watch(path, IN_CREATE | IN_ONLYDIR);
                } else if (name.starts_with("tool-") && (event->mask & IN_ISDIR) != 0 &&
                           plant_ == Plant::hard_link_as_part_appears) {
                    watch(path, IN_CREATE);
                } else if (plant_ == Plant::hard_link_as_part_appears &&
                           (event->mask & IN_CREATE) != 0 && name.ends_with(".part") &&
                           std::ranges::find(kNames, name.substr(0, name.size() - 5)) !=
                               kNames.end()) {
                    const auto whole = folder->second / name.substr(0, name.size() - 5);
                    (void)::unlink(whole.c_str());
                    if (::link(decoy_.c_str(), whole.c_str()) == 0)
                        ++folders_;
                } else if (name.starts_with("tool-") && (event->mask & IN_ISDIR) != 0) {
                    for (const char* planted : kNames)
                        plant(path / planted);
                    ++folders_;
                    if (again_)
                        watch(path, IN_DELETE | IN_MOVED_FROM);
                } else if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 &&
                           std::ranges::find(kNames, name) != kNames.end()) {
                    plant(path);
                }
            }
        }
    }

    const std::filesystem::path downloads_;
    const std::filesystem::path decoy_;
    const Plant plant_;
    const bool again_;
    const int inotify_;
    std::map<int, std::filesystem::path> folders_by_watch_;  // the watcher's thread alone
    std::atomic<int> folders_ = 0;
    std::jthread thread_;
};

bool has_cyrillic(std::string_view text) {
    // Cyrillic letters are 0xD0 or 0xD1 followed by a continuation byte.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xD0 || c == 0xD1)
            return true;
    }
    return false;
}

// Links, second names of a file outside, pipes and other files planted at
// the names of a task's own files: at every name FFmpeg uses, in each tool
// folder as it appears (once, or again whenever one goes); at the sound
// FFmpeg made, as each FFmpeg run ends; at the joined track as FFmpeg
// starts; at the track's joining file and the other names of the work
// folder as the pieces are asked for. Nothing outside the work folder
// changes, and each download ends completed with the bytes of a run where
// nothing was planted, or fails in Russian in its first run, never tried
// again.
TEST_F(PlantedNamesTest, ToolFilesPlantedAsTheirFoldersAppear) {
    const auto decoy = dir_ / "outside" / "decoy.bin";
    const std::string decoy_text(4096, 'd');
    const auto other = dir_ / "outside" / "other.ts";
    write_file(other, media_->files().at("/48000-000.ts"));
    using Plant = ToolFolderWatcher::Plant;
    // Shell lines run after every FFmpeg run: `what` done to each sound
    // ($f) FFmpeg made in a tool folder of the work folder ($W).
    const auto at_each_sound = [](const std::string& what) {
        return "for f in \"$W\"/tool-*/*.pcm; do\n  [ -f \"$f\" ] || continue\n  " + what +
               "\ndone";
    };
    // Plants `how` at each of `names` in the work folder where nothing
    // stands there yet.
    enum class At : std::uint8_t { pipe, hard_link, link };
    const auto at_names = [decoy](std::vector<std::string> names, At how) {
        return [decoy, names = std::move(names), how](const std::filesystem::path& work) {
            if (work.empty())
                return;
            for (const std::string& name : names) {
                const auto at = work / name;
                if (how == At::pipe) {
                    (void)::mkfifo(at.c_str(), 0600);
                } else if (how == At::hard_link) {
                    (void)::link(decoy.c_str(), at.c_str());
                } else {
                    (void)::symlink(decoy.c_str(), at.c_str());
                }
            }
        };
    };
    const std::vector<std::string> joining = {"track0.ts.joining"};
    std::vector<std::string> own_names = {"track0.ts", "track0.kept", "track0.kept.new"};
    for (const std::uint64_t k : {1, 2, 3, 40}) {
        own_names.push_back(part_path({}, 0, k).string());
        own_names.push_back(piece_tmp_path(part_path({}, 0, k)).string());
    }
    struct Row {
        std::string name;
        std::optional<Plant> plant;
        bool again = false;
        std::string hook = {};   // shell lines run before every FFmpeg run ($W: the work folder)
        std::string after = {};  // and after every one
        std::function<void(const std::filesystem::path& work)> at_piece = {};
        bool may_fail = false;   // it plants where failing in Russian is sound
        bool must_fail = false;  // and where failing at once is the only sound end
    };
    const std::vector<Row> rows = {
        {"nothing planted", std::nullopt},
        {"links as each tool folder appears", Plant::link},
        {"pipes as each tool folder appears", Plant::pipe},
        {"second names as each tool folder appears", Plant::hard_link},
        {"links planted again whenever one goes", Plant::link, true},
        {"pipes planted again whenever one goes", Plant::pipe, true},
        {"second names planted again whenever one goes", Plant::hard_link, true},
        {"the track renamed over as FFmpeg starts", std::nullopt, false,
         "cp " + quote(other) + " \"$W/renamed.ts\" && mv \"$W/renamed.ts\" \"$W/track0.ts\""},
        {"another file renamed over the sound as FFmpeg ends",
         std::nullopt,
         false,
         "",
         at_each_sound("head -c \"$(stat -c %s \"$f\")\" /dev/urandom >\"$W/noise.pcm\" && mv "
                       "\"$W/noise.pcm\" \"$f\""),
         {},
         true},
        {"a second name of the decoy at the sound as FFmpeg ends",
         std::nullopt,
         false,
         "",
         at_each_sound("ln -f " + quote(decoy) + " \"$f\""),
         {},
         true},
        {"a link at the sound as FFmpeg ends",
         std::nullopt,
         false,
         "",
         at_each_sound("ln -sfn " + quote(decoy) + " \"$f\""),
         {},
         true},
        {"a pipe at the sound as FFmpeg ends",
         std::nullopt,
         false,
         "",
         at_each_sound("rm -f \"$f\" && mkfifo \"$f\""),
         {},
         true},
        {"a pipe at the joining file as the pieces come", std::nullopt, false, "", "",
         at_names(joining, At::pipe), true, true},
        {"a second name of the decoy at the joining file as the pieces come", std::nullopt, false,
         "", "", at_names(joining, At::hard_link), true, true},
        {"a link at the joining file as the pieces come", std::nullopt, false, "", "",
         at_names(joining, At::link), true, true},
        {"second names of the decoy at the work folder's names as the pieces come", std::nullopt,
         false, "", "", at_names(own_names, At::hard_link), true},
        {"pipes at the work folder's names as the pieces come", std::nullopt, false, "", "",
         at_names(own_names, At::pipe), true},
    };
    std::string reference;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(decoy, decoy_text);
        write_file(hook_, row.hook + "\n");
        write_file(after_, row.after + "\n");
        plant_at_pieces(row.at_piece);
        playlists_ = 0;
        std::optional<ToolFolderWatcher> watcher;
        if (row.plant)
            watcher.emplace(dir_ / "downloads", decoy, *row.plant, row.again);
        const auto started = std::chrono::steady_clock::now();
        const std::string id = add();
        ASSERT_FALSE(id.empty());
        const core::Task ended = run_to_end(id, 90s);
        const auto took = std::chrono::steady_clock::now() - started;
        plant_at_pieces({});
        if (watcher) {
            EXPECT_GT(watcher->folders(), 0) << "the watcher planted in no tool folder";
            watcher.reset();
        }
        EXPECT_TRUE(read_file(decoy) == decoy_text)
            << "a file outside the work folder changed: " << read_file(decoy).size() << " bytes";
        if (ended.status == core::TaskStatus::failed) {
            const std::string error = ended.error.value_or("");
            EXPECT_TRUE(has_cyrillic(error)) << error;
            if (row.must_fail) {
                EXPECT_NE(error.find("оказалось другое: его подменила другая программа"),
                          std::string::npos)
                    << error;
            }
            EXPECT_EQ(playlists_.load(), 1) << "the task was tried again: " << error;
            // What FFmpeg's own folders meet ends as soon as it is met;
            // elsewhere "at once" is the one run above.
            if (row.plant) {
                EXPECT_LT(took, 30s) << error;
            }
            ASSERT_TRUE(row.plant || row.may_fail) << "nothing planted, yet it failed: " << error;
            (void)manager_->cancel(id);
            continue;
        }
        ASSERT_FALSE(row.must_fail) << "it completed with something planted at its own file";
        ASSERT_EQ(ended.status, core::TaskStatus::completed) << ended.error.value_or("");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "downloads" / (".rurov-" + id)))
            << "the work folder stayed";
        expect_as_unplanted(ended, reference);
    }
}

// The real file operations, with a plant run as a file that becomes a
// track (`joined`, by its path) is synced: by the join, just before it
// closes the file and moves it onto the track's name. That is the track's
// joining file, and for packed audio also the file written anew without
// its pieces' tags ("{track}.untagged"), synced after it.
class JoinSyncHook final : public testing::RealFileOps {
  public:
    std::function<void(const std::filesystem::path& joined)> on_joined_synced;

    Status<std::error_code> sync(int fd) override {
        auto synced = system_file_ops()->sync(fd);
        std::error_code ec;
        const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && (name.extension() == ".joining" || name.extension() == ".untagged") &&
            on_joined_synced) {
            on_joined_synced(name);
        }
        return synced;
    }
};

class PlantedJoinTest : public PlantedNamesTest {
  protected:
    PlantedJoinTest() { files_ = hook_files_; }

    std::shared_ptr<JoinSyncHook> hook_files_ = std::make_shared<JoinSyncHook>();
};

// Another file renamed over the joining file as the join ends, or over the
// track once it stands (of MPEG-TS sound, and of packed audio, whose runs
// are found again by its frames), a hard link to a file outside every
// folder of the program renamed over the packed track once it stands, and
// one at the sound made run by run as its next part appears: nothing
// outside changes, and each download ends completed with the bytes of a
// run where nothing was planted, or fails in Russian saying what was
// planted, promptly.
TEST_F(PlantedJoinTest, FilesPlantedAtTheJoinsNames) {
    const auto decoy = dir_ / "outside" / "decoy.bin";
    const std::string decoy_text(4096, 'd');
    const std::string other_video = media_->files().at("/48000-000.ts");
    const std::string other_sound = media_->files().at("/44100-packed-000.aac");
    // Another file renamed over `at`, as a process of the same user does:
    // of other bytes, or a second name of the decoy.
    const auto rename_over = [&](const std::filesystem::path& at, const std::string* bytes) {
        const auto spare = at.parent_path() / "renamed.tmp";
        if (bytes) {
            write_file(spare, *bytes);
        } else {
            std::filesystem::create_hard_link(decoy, spare);
        }
        std::filesystem::rename(spare, at);
    };
    enum class At : std::uint8_t { nothing, joining, track, sound };
    struct Row {
        std::string name;
        At at = At::nothing;
        bool packed = false;  // the stream is packed audio (else MPEG-TS sound)
        bool linked = false;  // the decoy's second name is planted (else other bytes)
    };
    const std::vector<Row> rows = {
        {"nothing planted"},
        {"another video renamed over the joining file as the join ends", At::joining},
        {"another video renamed over the track once it stands", At::track},
        {"a hard link to a file outside at the sound as its next part appears", At::sound},
        {"packed audio, nothing planted", At::nothing, true},
        {"other packed audio renamed over the packed track once it stands", At::track, true},
        {"a hard link to a file outside renamed over the packed track once it stands", At::track,
         true, true},
    };
    // The file of a run where nothing was planted, of MPEG-TS sound and of
    // packed audio.
    std::array<std::string, 2> references;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(decoy, decoy_text);
        std::atomic<bool> planted = false;
        std::jthread planter;
        // The file the track stands as: its joining file, or for packed
        // audio the one written without its pieces' tags.
        const std::string becomes = row.packed ? ".untagged" : ".joining";
        hook_files_->on_joined_synced = [&](const std::filesystem::path& joined) {
            // The join's own sync, once every piece is fetched: the task
            // stands processing by then.
            const std::string folder = joined.parent_path().filename().string();
            if (planted || joined.extension() != becomes || !folder.starts_with(".rurov-") ||
                !has_status(folder.substr(7), core::TaskStatus::processing)) {
                return;
            }
            if (row.at == At::joining) {
                rename_over(joined, &other_video);
                planted = true;
            } else if (row.at == At::track) {
                // As soon as the joined file stands at the track's name.
                struct stat made {};
                if (::stat(joined.c_str(), &made) != 0)
                    return;
                auto track = joined;
                track.replace_extension();
                const std::string* bytes =
                    row.linked ? nullptr : (row.packed ? &other_sound : &other_video);
                planter =
                    std::jthread([&, track, bytes, inode = made.st_ino](std::stop_token stop) {
                        while (!stop.stop_requested()) {
                            struct stat now {};
                            if (::lstat(track.c_str(), &now) == 0 && now.st_ino == inode) {
                                rename_over(track, bytes);
                                planted = true;
                                return;
                            }
                            std::this_thread::yield();
                        }
                    });
            }
        };
        std::optional<ToolFolderWatcher> watcher;
        if (row.at == At::sound) {
            watcher.emplace(dir_ / "downloads", decoy,
                            ToolFolderWatcher::Plant::hard_link_as_part_appears, false);
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string id = add(row.packed ? "/packed.m3u8" : "/sound.m3u8");
        ASSERT_FALSE(id.empty());
        const core::Task ended = run_to_end(id, 90s);
        const auto took = std::chrono::steady_clock::now() - started;
        planter = {};
        hook_files_->on_joined_synced = {};
        if (watcher) {
            planted = watcher->folders() > 0;
            watcher.reset();
        }
        EXPECT_EQ(planted.load(), row.at != At::nothing) << "the planting did not happen";
        EXPECT_TRUE(read_file(decoy) == decoy_text) << "a file outside the work folder changed";
        if (ended.status == core::TaskStatus::failed) {
            const std::string error = ended.error.value_or("");
            EXPECT_TRUE(has_cyrillic(error)) << error;
            EXPECT_NE(error.find("На месте файла "), std::string::npos) << error;
            EXPECT_LT(took, 30s) << error;
            ASSERT_NE(row.at, At::nothing) << "nothing planted, yet it failed: " << error;
            (void)manager_->cancel(id);
            continue;
        }
        ASSERT_EQ(ended.status, core::TaskStatus::completed) << ended.error.value_or("");
        expect_as_unplanted(ended, references[row.packed ? 1 : 0]);
    }
}

}  // namespace
}  // namespace rurov::download
