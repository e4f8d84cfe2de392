// The stream job around the piece download: joining pieces into track files
// (resuming an interrupted join, stopping, packed audio without its tags),
// the check of each track (its bytes, then ffprobe), the number of tracks,
// and the sound FFmpeg makes apart, taken as the file it wrote.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "real_file_ops.hpp"
#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/process.hpp"
#include "stream.hpp"
#include "stream_fixture.hpp"
#include "stream_join.hpp"
#include "stream_sound.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

using stream_testing::MediaServer;
using stream_testing::read_file;
using stream_testing::write_file;

// `packets` MPEG-TS packets of `fill`, each behind its sync byte.
std::string ts_bytes(char fill, int packets = 5) {
    std::string out;
    for (int i = 0; i < packets; ++i)
        out += '\x47' + std::string(187, fill);
    return out;
}

// One ADTS frame (AAC LC, 44.1 kHz, stereo) of `size` bytes.
std::string adts_frame(std::size_t size) {
    std::string frame = {'\xFF',
                         '\xF1',
                         '\x50',
                         static_cast<char>(0x80 | ((size >> 11) & 0x03)),
                         static_cast<char>((size >> 3) & 0xFF),
                         static_cast<char>(((size & 0x07) << 5) | 0x1F),
                         '\xFC'};
    return frame + std::string(size - 7, '\x21');
}

// An ID3v2 tag of `version` whose header states a body of `body` bytes
// (synchsafe) and holds `held` of them.
std::string id3_tag(std::size_t body, std::size_t held, char version = 4, char flags = 0) {
    std::string tag = {'I', 'D', '3', version, 0, flags};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<char>((body >> shift) & 0x7F));
    return tag + std::string(held, 'p');
}

class StreamJobTest : public stream_testing::StreamTest {
  protected:
    JoinJob job_of(int pieces) {
        JoinJob job;
        job.track_file = track_path(work(), 0, "ts");
        job.joining_file = track_joining_path(work(), 0, "ts");
        for (int k = 0; k < pieces; ++k)
            job.pieces.push_back(part_path(work(), 0, k));
        return job;
    }

    // A track of `n` segments with the given bodies, served as "/{name}{i}.ts".
    StreamTrack serve(const std::string& name, const std::vector<std::string>& bodies) {
        StreamTrack track;
        track.extension = "ts";
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const std::string path = "/" + name + std::to_string(i) + ".ts";
            server_.put(path, bodies[i]);
            track.media_segments.push_back({server_.url(path), std::nullopt, std::nullopt});
        }
        return track;
    }

    Result<std::filesystem::path, DownloadError> run(const std::vector<StreamTrack>& tracks) {
        return download_streams(JobRun{context_, task_, tools_, *system_file_ops(), work()}, tracks,
                                dir_ / "out" / "Film.ts");
    }

    MediaServer server_;
    media::ToolPaths tools_{
        .ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe", .ytdlp = std::nullopt};
};

TEST_F(StreamJobTest, JoinAppendsPiecesInOrderAndDeletesThem) {
    for (int k = 0; k < 3; ++k)
        write_file(part_path(work(), 0, k), std::string(1000 + k, static_cast<char>('a' + k)));
    const std::vector<JoinJob> jobs = {job_of(3)};
    ASSERT_TRUE(join_track_pieces(jobs, *context_.progress, {}));
    EXPECT_EQ(read_file(jobs[0].track_file),
              std::string(1000, 'a') + std::string(1001, 'b') + std::string(1002, 'c'));
    EXPECT_FALSE(std::filesystem::exists(jobs[0].joining_file));
    for (const auto& piece : jobs[0].pieces)
        EXPECT_FALSE(std::filesystem::exists(piece));
    EXPECT_EQ(context_.progress->stage_done.load(), 3003u);
}

TEST_F(StreamJobTest, JoinContinuesAnInterruptedJoin) {
    // Piece 0 was appended and deleted; pieces 1 and 2 remain.
    write_file(track_joining_path(work(), 0, "ts"), "AAAA");
    write_file(part_path(work(), 0, 1), "BB");
    write_file(part_path(work(), 0, 2), "C");
    const std::vector<JoinJob> jobs = {job_of(3)};
    ASSERT_TRUE(join_track_pieces(jobs, *context_.progress, {}));
    EXPECT_EQ(read_file(jobs[0].track_file), "AAAABBC");

    // Without a joining file every piece must be there.
    write_file(part_path(work(), 0, 0), "x");
    std::filesystem::remove(jobs[0].track_file);
    const auto missing = join_track_pieces(jobs, *context_.progress, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DownloadErrorKind::write);
}

TEST_F(StreamJobTest, StoppedJoinKeepsThePieceAndWhatWasWritten) {
    write_file(part_path(work(), 0, 0), "first");
    std::stop_source stop;
    stop.request_stop();
    const std::vector<JoinJob> jobs = {job_of(1)};
    const auto joined = join_track_pieces(jobs, *context_.progress, stop.get_token());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), DownloadError::stopped());
    EXPECT_EQ(read_file(part_path(work(), 0, 0)), "first");
    EXPECT_TRUE(std::filesystem::exists(jobs[0].joining_file));
    EXPECT_FALSE(std::filesystem::exists(jobs[0].track_file));
}

// The real file operations, with `plant` run as the joining file is synced
// (just before the join moves it onto the track's name) or once it is
// moved there.
class PlantingFileOps final : public testing::RealFileOps {
  public:
    std::function<void(const std::filesystem::path& joining)> on_synced;
    std::function<void(const std::filesystem::path& to)> on_moved;

    Status<std::error_code> sync(int fd) override {
        auto synced = system_file_ops()->sync(fd);
        std::error_code ec;
        const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && name.extension() == ".joining" && on_synced)
            on_synced(name);
        return synced;
    }
    Status<std::error_code> rename_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
        auto moved = system_file_ops()->rename_replace(from, to);
        if (moved && on_moved)
            on_moved(to);
        return moved;
    }
};

// The join holds the track it makes from the joining file's creation to
// its name and after: another file renamed over either name is said as
// planted, never taken for the track; the track held reads as the pieces.
TEST_F(StreamJobTest, TheJoinHoldsTheTrackItMade) {
    const std::string pieces = "AAAA" + std::string("BB") + "C";
    const auto plant_at = [&](const std::filesystem::path& at) {
        write_file(dir_ / "other.ts", "another video");
        std::filesystem::rename(dir_ / "other.ts", at);
    };
    struct Row {
        std::string name;
        bool over_joining = false;
        bool over_track = false;
    };
    const std::vector<Row> rows = {
        {"nothing planted"},
        {"another file renamed over the joining file as it is synced", true},
        {"another file renamed over the track once it stands", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<JoinJob> jobs = {job_of(3)};
        std::filesystem::remove(jobs[0].track_file);
        write_file(part_path(work(), 0, 0), "AAAA");
        write_file(part_path(work(), 0, 1), "BB");
        write_file(part_path(work(), 0, 2), "C");
        PlantingFileOps files;
        if (row.over_joining)
            files.on_synced = plant_at;
        if (row.over_track)
            files.on_moved = plant_at;
        const auto joined = join_track_pieces(jobs, *context_.progress, {}, files);
        if (!row.over_joining && !row.over_track) {
            ASSERT_TRUE(joined) << joined.error().text();
            ASSERT_EQ(joined->size(), 1u);
            EXPECT_EQ(read_file(platform::descriptor_path((*joined)[0].get())), pieces);
            EXPECT_EQ(read_file(jobs[0].track_file), pieces);
            continue;
        }
        ASSERT_FALSE(joined);
        EXPECT_NE(joined.error().text().find("оказалось другое"), std::string::npos)
            << joined.error().text();
        // What stood at the track's name is no track of the run's.
        EXPECT_FALSE(std::filesystem::exists(jobs[0].track_file) &&
                     read_file(jobs[0].track_file) == "another video");
        std::filesystem::remove(jobs[0].joining_file);
    }
}

// Each packed-audio piece's leading ID3v2 tags go; a tag that is not whole
// inside its piece, or that something other than audio follows, stays with
// every byte after it.
TEST_F(StreamJobTest, JoinDropsTheTagsThatStartPackedAudioPieces) {
    const std::string audio = adts_frame(40) + adts_frame(41);
    const std::string tag = id3_tag(20, 20);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string joined;
    };
    const Case cases[] = {
        {"a tag before every piece", {tag + audio, tag + audio}, audio + audio},
        {"two tags, one with a footer", {id3_tag(5, 15, 4, 0x10) + tag + audio}, audio},
        {"a piece that is only a tag", {tag + audio, tag}, audio},
        {"none to drop", {audio, audio}, audio + audio},
        // A tag of version 3 has no footer: its flag adds nothing.
        {"a version 3 flag", {id3_tag(20, 20, 3, 0x10) + audio}, audio},
        {"a tag past its piece",
         {tag + audio, id3_tag(500, 20) + audio},
         audio + id3_tag(500, 20) + audio},
        {"a tag that ends in text", {id3_tag(10, 20) + audio}, id3_tag(10, 20) + audio},
        {"a size that is not synchsafe",
         {std::string("ID3\x04\x00\x00\x00\x00\x00\x94") + std::string(20, 'p') + audio},
         std::string("ID3\x04\x00\x00\x00\x00\x00\x94") + std::string(20, 'p') + audio},
        {"a truncated header", {tag + audio, "ID3\x04"}, audio + "ID3\x04"},
        // Larger than the head that tells the container by its first bytes.
        {"a tag of 70,000 bytes", {id3_tag(69990, 69990) + audio, tag + audio}, audio + audio},
        {"a tag past the whole track",
         {id3_tag(500000, 20) + audio, tag + audio},
         id3_tag(500000, 20) + audio + tag + audio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinJob job = job_of(static_cast<int>(c.pieces.size()));
        for (std::size_t k = 0; k < c.pieces.size(); ++k) {
            write_file(job.pieces[k], c.pieces[k]);
            job.piece_sizes.push_back(c.pieces[k].size());
        }
        const std::vector<JoinJob> jobs = {job};
        ASSERT_TRUE(join_track_pieces(jobs, *context_.progress, {}));
        EXPECT_EQ(read_file(job.track_file), c.joined);
        EXPECT_FALSE(std::filesystem::exists(job.joining_file));
        std::filesystem::remove(job.track_file);
    }

    // Sizes that do not add up to the joined bytes, or bytes that are not
    // audio, are joined as they came.
    for (const bool audio_bytes : {true, false}) {
        JoinJob job = job_of(2);
        const std::string piece = audio_bytes ? tag + audio : tag + ts_bytes('x');
        write_file(job.pieces[0], piece);
        write_file(job.pieces[1], piece);
        job.piece_sizes = {piece.size(), audio_bytes ? piece.size() + 1 : piece.size()};
        const std::vector<JoinJob> jobs = {job};
        ASSERT_TRUE(join_track_pieces(jobs, *context_.progress, {}));
        EXPECT_EQ(read_file(job.track_file), piece + piece);
        std::filesystem::remove(job.track_file);
    }
}

// Without the tools nothing reads the track, yet one whose bytes are no
// container the tools would take (a playlist, a list of files, a session
// description) is refused, not saved: each piece is text in place of media.
TEST_F(StreamJobTest, ATrackOfNoKnownContainerIsRefusedWithoutTheTools) {
    tools_ = {};
    const std::string bodies[] = {
        "#EXTM3U\n#EXTINF:2.0,\nfile:///etc/hostname\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile '/etc/hostname'\n",
        "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP "
        "96\n",
    };
    int n = 0;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        new_token();
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        const std::vector<StreamTrack> tracks = {serve("text" + std::to_string(n++), {body})};
        auto placed = run(tracks);
        ASSERT_FALSE(placed);
        EXPECT_EQ(to_string(placed.error()),
                  "видео: часть 1 из 1: сервер прислал текст (страницу или список) вместо видео "
                  "или звука");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "Film.ts"));
        EXPECT_FALSE(std::filesystem::exists(track_path(work(), 0, "ts")));
    }
}

// A page in place of every piece may be a passing server fault: each piece
// is fetched again twice, then the run fails naming a piece, for good (the
// job does not run again for it), and no byte of the pages is joined or
// kept.
TEST_F(StreamJobTest, PagesInPlaceOfPiecesAreFetchedAgainAndNeverJoined) {
    // What a server that answers with error pages gives.
    const std::string page = "<html><body>Not found</body></html>\n";
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        // Each run asks for names of its own: a request the run before gave
        // up on may reach the server's log after that run ended.
        const std::string name = "junk" + std::to_string(run_number) + "-";
        const std::vector<StreamTrack> tracks = {serve(name, {page, page})};
        new_token();
        auto placed = run(tracks);
        ASSERT_FALSE(placed);
        EXPECT_FALSE(is_retryable(placed.error()));
        EXPECT_TRUE(
            to_string(placed.error()).starts_with("видео: часть ") &&
            to_string(placed.error())
                .ends_with(
                    " из 2: сервер прислал текст (страницу или список) вместо видео или звука"))
            << to_string(placed.error());
        EXPECT_EQ(std::max(server_.hits("/" + name + "0.ts"), server_.hits("/" + name + "1.ts")),
                  3);
        EXPECT_FALSE(std::filesystem::exists(track_path(work(), 0, "ts")));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "out")) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()).find("Not found"), std::string::npos)
                    << entry.path();
            }
        }
    }
}

TEST_F(StreamJobTest, ATrackWithoutPiecesFailsTheCheck) {
    const std::vector<StreamTrack> tracks(1);
    auto placed = run(tracks);
    ASSERT_FALSE(placed);
    EXPECT_EQ(to_string(placed.error()),
              "Файл скачан не полностью: в собранном файле нет ни видео, ни звука");
}

TEST_F(StreamJobTest, OnlyOneOrTwoTracksCanBeFinished) {
    // Without ffprobe only the container is checked, so three tracks of
    // MPEG-TS packets get as far as the finish.
    tools_.ffprobe.reset();
    std::vector<StreamTrack> tracks = {serve("a", {ts_bytes('1')}), serve("b", {ts_bytes('2')}),
                                       serve("c", {ts_bytes('3')})};
    tracks[1].extension = "m4a";
    auto placed = run(tracks);
    ASSERT_FALSE(placed);
    EXPECT_EQ(to_string(placed.error()), "Неожиданное число дорожек");
    EXPECT_EQ(read_file(track_path(work(), 1, "m4a")), ts_bytes('2'));

    // A single track in its own format is placed as it is.
    new_token();
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    const std::vector<StreamTrack> one = {serve("d", {ts_bytes('4')})};
    auto single = run(one);
    ASSERT_TRUE(single) << to_string(single.error());
    EXPECT_EQ(*single, dir_ / "out" / "Film.ts");
    EXPECT_EQ(read_file(*single), ts_bytes('4'));
}

// The sound FFmpeg made is taken only as that very file, a plain file with
// one name that its name still holds: anything put at the name after the
// tool wrote it (another file renamed over it, a second name of a file
// outside, a link, a pipe, nothing at all), or a second name given to the
// tool's file, is said in Russian and never read, and the file outside
// keeps its bytes. What is taken is read as the tool wrote it, whatever is
// renamed over its name later.
TEST_F(StreamJobTest, MadeSoundIsTheFileTheToolWrote) {
    namespace fs = std::filesystem;
    fs::create_directories(work());
    const fs::path victim = dir_ / "victim";
    write_file(victim, "victim's file");
    const fs::path input = dir_ / "in.aac";
    write_file(input, std::string(64, 'x'));
    // A stand-in for FFmpeg: it writes "our sound" to its output (its last
    // argument, a file it was handed), then plants what `plant` says.
    const fs::path plant = dir_ / "plant.sh";
    const fs::path tool = dir_ / "ffmpeg";
    write_file(tool, "#!/bin/sh\nfor last; do :; done\nprintf 'our sound' > \"$last\"\n. " +
                         stream_testing::quote(plant) + "\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    const media::ToolPaths tools{.ffmpeg = tool, .ffprobe = std::nullopt, .ytdlp = std::nullopt};
    const std::string victim_at = stream_testing::quote(victim);

    struct Row {
        const char* name;
        std::string plant;  // shell lines, $AT the sound's name
        bool taken;
    };
    const Row rows[] = {
        {"nothing", "", true},
        {"another file renamed over it",
         "printf 'their noise' > \"$AT.spare\"; mv -f \"$AT.spare\" \"$AT\"", false},
        {"a second name of the victim in its place", "rm -f \"$AT\"; ln " + victim_at + " \"$AT\"",
         false},
        {"a link in its place", "rm -f \"$AT\"; ln -s " + victim_at + " \"$AT\"", false},
        {"a pipe in its place", "rm -f \"$AT\"; mkfifo \"$AT\"", false},
        {"its name removed", "rm -f \"$AT\"", false},
        {"a second name given to it", "ln \"$AT\" \"$AT.second\"", false},
    };
    const JobRun job{context_, task_, tools, *system_file_ops(), work()};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto outputs = ToolOutputs::make(*system_file_ops(), work());
        ASSERT_TRUE(outputs);
        const fs::path at = outputs->path("sound.pcm");
        write_file(plant, "AT=" + stream_testing::quote(at) + "\n" + row.plant + "\n");
        auto made = make_sound(job,
                               media::SoundJob{input,
                                               "aac",
                                               {media::ByteSpan{0, 64}},
                                               media::AudioShape{48000, 2},
                                               outputs->held("sound.pcm")},
                               std::nullopt);
        EXPECT_EQ(read_file(victim), "victim's file");
        if (!row.taken) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().kind(), DownloadErrorKind::message);
            EXPECT_TRUE(to_string(made.error()).starts_with("На месте файла "))
                << to_string(made.error());
            continue;
        }
        ASSERT_TRUE(made) << to_string(made.error());
        write_file(dir_ / "theirs.pcm", "their sound");
        fs::rename(dir_ / "theirs.pcm", at);
        EXPECT_EQ(read_file(platform::descriptor_path(made->get())), "our sound");
    }
}

}  // namespace
}  // namespace rurov::download
