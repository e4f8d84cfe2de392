// The stream job around the piece download: joining pieces into track files
// (resuming an interrupted join, stopping), the ffprobe check of each track
// and the number of tracks.

#include <gtest/gtest.h>

#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "stream.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::MediaServer;
using stream_testing::read_file;
using stream_testing::write_file;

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

TEST_F(StreamJobTest, ATrackThatIsNoMediaIsDeletedAndFetchedAgain) {
    // What a server that answers with error pages gives.
    const std::string page = "<html><body>Not found</body></html>\n";
    const std::vector<StreamTrack> tracks = {serve("junk", {page, page})};
    auto placed = run(tracks);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), DownloadErrorKind::incomplete);
    EXPECT_TRUE(to_string(placed.error())
                    .starts_with("Файл скачан не полностью: часть потока повреждена, файл не "
                                 "читается как видео или звук ("))
        << to_string(placed.error());
    EXPECT_FALSE(std::filesystem::exists(track_path(work(), 0, "ts")));

    // The next run finds neither the track nor its pieces and fetches them again.
    server_.clear_log();
    new_token();
    ASSERT_FALSE(run(tracks));
    EXPECT_EQ(server_.hits("/junk0.ts"), 1);
    EXPECT_EQ(server_.hits("/junk1.ts"), 1);
}

TEST_F(StreamJobTest, ATrackWithoutPiecesFailsTheCheck) {
    const std::vector<StreamTrack> tracks(1);
    auto placed = run(tracks);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), DownloadErrorKind::incomplete);
}

TEST_F(StreamJobTest, OnlyOneOrTwoTracksCanBeFinished) {
    // Without ffprobe nothing is checked, so three tracks of anything get as
    // far as the finish.
    tools_.ffprobe.reset();
    std::vector<StreamTrack> tracks = {serve("a", {"1"}), serve("b", {"2"}), serve("c", {"3"})};
    tracks[1].extension = "m4a";
    auto placed = run(tracks);
    ASSERT_FALSE(placed);
    EXPECT_EQ(to_string(placed.error()), "Неожиданное число дорожек");
    EXPECT_EQ(read_file(track_path(work(), 1, "m4a")), "2");

    // A single track in its own format is placed as it is.
    new_token();
    ASSERT_TRUE(store_->replace_segments("t1", {}));
    const std::vector<StreamTrack> one = {serve("d", {"only"})};
    auto single = run(one);
    ASSERT_TRUE(single) << to_string(single.error());
    EXPECT_EQ(*single, dir_ / "out" / "Film.ts");
    EXPECT_EQ(read_file(*single), "only");
}

}  // namespace
}  // namespace rurov::download
