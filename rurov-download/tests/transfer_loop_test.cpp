#include <gtest/gtest.h>

#include <thread>

#include "http_download_fixture.hpp"
#include "transfer_loop.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;

// Fetches whole pieces "/p/<item>" and only counts their bytes, paying the
// speed limit for each body piece as the downloads do.
class CountingClient final : public TransferLoop::Client {
  public:
    CountingClient(std::string base, const JobContext& context) : base_(std::move(base)) {
        loop_.emplace(context, *this);
    }

    TransferLoop& loop() { return *loop_; }
    std::uint64_t received() const { return received_; }

    void begin_attempt(std::size_t item) override {
        http::Request request;
        request.url = base_ + "/p/" + std::to_string(item);
        request.on_body = [this, item](std::string_view data) {
            loop_->pay(item, data.size());
            received_ += data.size();
            return true;
        };
        if (auto sent = loop_->send(item, std::move(request)); !sent)
            loop_->end_attempt(item, AttemptEnd{.error = sent.error()});
    }

    std::optional<AttemptEnd> transfer_ended(std::size_t,
                                             Result<http::Response, http::Error> result) override {
        if (!result)
            return AttemptEnd{.error = download_error_from_transport(result.error())};
        return AttemptEnd{};
    }

  private:
    std::string base_;
    std::uint64_t received_ = 0;
    std::optional<TransferLoop> loop_;
};

// Three downloads of pieces under one shared limit, as three stream
// downloads run side by side: each connection is held back in few, long
// pauses rather than one per small read, and the loops wake up seldom for
// the bytes they move. Counted work only; the bucket starts empty so that
// every byte is paid for.
TEST_F(HttpDownloadTest, LimitedPiecesArePausedSeldom) {
    constexpr std::uint32_t kKbps = 1500;
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr std::size_t kPieces = 4;  // 1 MiB per download
    constexpr int kJobs = 3;
    const std::string piece = random_bytes(kPiece, 5);
    rurov::testing::HttpServer server;
    server.server().Get(R"(/p/\d+)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(piece, "application/octet-stream");
    });
    server.start();
    const auto limiter = std::make_shared<RateLimiter>(kKbps, system_clock());
    (void)limiter->reserve(std::uint64_t{kKbps} * 1024);

    // The three jobs share the one limiter and run on the real clock.
    JobContext shared = context(16);
    shared.limiter = limiter;
    shared.clock = system_clock();

    std::vector<TransferLoop::Tally> tallies(kJobs);
    std::vector<std::uint64_t> received(kJobs);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kJobs; ++i) {
            threads.emplace_back([&, i] {
                const JobContext context = shared;
                CountingClient client(server.url(""), context);
                const std::vector<std::size_t> queue = {0, 1, 2, 3};
                auto ran = client.loop().run(queue, context.connections);
                EXPECT_TRUE(ran) << to_string(ran.error());
                tallies[i] = client.loop().tally();
                received[i] = client.received();
            });
        }
    }
    std::uint64_t pauses = 0;
    std::uint64_t wakes = 0;
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(received[i], kPiece * kPieces);
        pauses += tallies[i].pauses;
        wakes += tallies[i].wakes;
    }
    const double mib = kJobs * kPiece * kPieces / (1024.0 * 1024.0);
    std::cout << "per MiB: " << pauses / mib << " pauses, " << wakes / mib << " wake-ups\n";
    EXPECT_LE(pauses / mib, 48.0);
    EXPECT_LE(wakes / mib, 48.0);
}

}  // namespace
}  // namespace rurov::download::testing
