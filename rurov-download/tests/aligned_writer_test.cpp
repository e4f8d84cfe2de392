// The writer that gathers received bytes into aligned writes, on its own:
// where its writes start and end, what it keeps, what a failed write leaves,
// and when the writeback of the file is started.

#include "aligned_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_download_fixture.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::download::testing {
namespace {

// The real writes, noted as [offset, end) (a paired one as one); one can be
// made to fail.
class NotedWrites final : public FileOps {
  public:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writebacks;
    bool fail_next = false;

    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        if (std::exchange(fail_next, false))
            return fail(std::make_error_code(std::errc::no_space_on_device));
        writes.emplace_back(offset, offset + data.size());
        return system_file_ops()->write_at(fd, data, offset);
    }
    Result<std::size_t, std::error_code> write_pair_at(int fd, std::span<const char> first,
                                                       std::span<const char> second,
                                                       std::uint64_t offset) override {
        if (std::exchange(fail_next, false))
            return fail(std::make_error_code(std::errc::no_space_on_device));
        writes.emplace_back(offset, offset + first.size() + second.size());
        return system_file_ops()->write_pair_at(fd, first, second, offset);
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        return system_file_ops()->set_length(fd, length);
    }
    void start_writeback(int, std::uint64_t offset, std::uint64_t length) override {
        writebacks.emplace_back(offset, length);
    }
};

TEST(AlignedWriter, WritesOnBoundariesKeepsTheTailAndSurvivesAFailedWrite) {
    rurov::testing::TempDir dir;
    NotedWrites files;
    auto fd = files.open(dir / "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    WritebackPacer pacer(files);
    AlignedWriter writer(files, pacer);
    const std::uint64_t at = kWriteAlignBytes - 100;  // a range's start, off a boundary
    writer.start(fd->get(), at);
    const std::string blob = random_bytes(3 * kWriteAlignBytes + 777, 9);

    std::size_t fed = 0;
    auto feed = [&](std::size_t n, bool last = false) {
        auto w = writer.take(std::span<const char>(blob).subspan(fed, n), last);
        fed += n;
        return w;
    };
    // Short of the boundary at `at` + 100: all kept.
    auto w = feed(50);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 0u);
    EXPECT_EQ(writer.pending(), 50u);
    // Past it: the 100 up to the boundary are written, 50 kept.
    w = feed(100);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 100u);
    EXPECT_EQ(writer.pending(), 50u);
    EXPECT_EQ(writer.offset(), kWriteAlignBytes);
    // A failed write: nothing of the new bytes is kept, the tail stays.
    files.fail_next = true;
    w = writer.take(std::span<const char>(blob).subspan(fed, kWriteAlignBytes));
    ASSERT_FALSE(w);
    EXPECT_EQ(writer.pending(), 50u);
    // Two blocks and more: written up to the last boundary they reach.
    w = feed(2 * kWriteAlignBytes + 10);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 2 * kWriteAlignBytes);
    EXPECT_EQ(writer.pending(), 60u);
    // The end of the run: all of it.
    w = feed(blob.size() - fed, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(writer.pending(), 0u);
    auto flushed = writer.flush();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(*flushed, 0u);

    for (std::size_t i = 0; i + 1 < files.writes.size(); ++i)
        EXPECT_EQ(files.writes[i].second % kWriteAlignBytes, 0u) << i;
    EXPECT_EQ(files.writes.back().second, at + blob.size());
    EXPECT_EQ(read_file(dir / "f").substr(at), blob);
    EXPECT_TRUE(files.writebacks.empty());

    // A dropped tail is never written.
    writer.start(fd->get(), 0);
    ASSERT_TRUE(writer.take(std::span<const char>(blob).first(10)));
    EXPECT_EQ(writer.drop(), 10u);
    auto none = writer.flush();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

TEST(WritebackPacer, StartsTheFilesWritebackAfterEveryStepOfAllItsWriters) {
    NotedWrites files;
    WritebackPacer pacer(files);
    const std::uint64_t quarter = kWritebackBytes / 4;
    for (int i = 0; i < 3; ++i)
        pacer.wrote(5, quarter);
    EXPECT_TRUE(files.writebacks.empty());
    pacer.wrote(6, quarter);  // another descriptor of the same file
    ASSERT_EQ(files.writebacks.size(), 1u);
    EXPECT_EQ(files.writebacks[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    pacer.wrote(5, kWritebackBytes - 1);
    EXPECT_EQ(files.writebacks.size(), 1u);
    pacer.wrote(5, 1);
    EXPECT_EQ(files.writebacks.size(), 2u);
}

}  // namespace
}  // namespace rurov::download::testing
