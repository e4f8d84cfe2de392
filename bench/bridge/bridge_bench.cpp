// Round trips of `status` through the bridge server (Unix socket, handshake
// done, a trivial handler): over one connection, and over 32 connections at
// once; and the time of one handshake (connect to proof). Prints round trips
// per second, the median and p99 of the round trip time, and whether the
// targets (over 20,000 per second on one connection, p99 under 1 ms) are met.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "rurov/bridge/server.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/handshake.hpp"

namespace {

using namespace rurov;
using Clock = std::chrono::steady_clock;
namespace msg = protocol::msg;

// Stateless, so one instance can serve all 32 connections. The fixed answer keeps the handler's
// own work out of the times, which leaves the socket, the framing and the encoding.
class Echo final : public bridge::BridgeHandler {
  public:
    protocol::Body handle(const protocol::Body&, std::stop_token) override {
        return msg::Progress{1, 1000};
    }
};

// The server's config and client_handshake are both given this same token.
const std::string kToken(64, 'b');

// The stream is built on the descriptor held by `fd`. Members are destroyed in reverse order, so
// the stream goes before the descriptor under it.
struct Connection {
    platform::UniqueFd fd;
    std::optional<protocol::FdStream> stream;
};

// Null if the socket cannot be reached or the handshake fails; callers have to check before use.
std::unique_ptr<Connection> connect(const std::filesystem::path& path) {
    auto c = std::make_unique<Connection>();
    auto fd = platform::connect_local(path);
    if (!fd)
        return nullptr;
    c->fd = std::move(*fd);
    // The descriptor is moved into the struct first, so the stream is made from the one that lives
    // as long as it does.
    c->stream.emplace(c->fd.get());
    if (!protocol::client_handshake(*c->stream, kToken))
        return nullptr;
    return c;
}

// `count` round trips; each one's time in microseconds.
std::vector<double> round_trips(Connection& c, int count) {
    std::vector<double> times;
    times.reserve(count);
    for (int k = 0; k < count; ++k) {
        const auto start = Clock::now();
        // Encoding is inside the timed span. The reply is read as a frame and not decoded, so
        // decoding on this side is not counted.
        const std::string body = protocol::encode_message({1, std::uint64_t(k + 1), msg::Status{}});
        if (!protocol::write_frame(*c.stream, body))
            break;
        auto reply = protocol::read_frame(*c.stream);
        // Both a read error and a result without a frame end the loop. The trips so far are still
        // returned, so the result may be shorter than `count`.
        if (!reply || !reply->has_value())
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return times;
}

// Takes a copy, since it sorts. The index is cut to a whole number: for 200 values and p = 0.5 it
// is 100, the 101st smallest. The clamp keeps p = 1 on the last element.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    auto folder = platform::runtime_folder();
    if (!folder)
        return 1;
    // The process id keeps two runs at the same time from using one socket path.
    const auto path = *folder / ("rurov-bridge-bench-" + std::to_string(::getpid()));
    bridge::BridgeConfig config{std::make_shared<const std::string>(kToken), false,
                                std::make_shared<Echo>(), bridge::PushSender{}};
    // Declared before all client connections, so on leaving main it is destroyed after them.
    auto server = bridge::BridgeServer::start(path, std::move(config));
    if (!server) {
        std::fprintf(stderr, "cannot listen: %s\n", server.error().message().c_str());
        return 1;
    }

    // Handshake time.
    std::vector<double> handshakes;
    for (int k = 0; k < 200; ++k) {
        const auto start = Clock::now();
        auto c = connect(path);
        if (!c)
            return 1;
        // The time is taken before `c` closes at the end of the pass, so closing is not part of
        // it.
        handshakes.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // One connection.
    constexpr int kSingleCount = 50'000;
    auto one = connect(path);
    if (!one)
        return 1;
    round_trips(*one, 2'000);  // warm-up
    const auto start = Clock::now();
    const auto single = round_trips(*one, kSingleCount);
    const double single_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double single_rate = static_cast<double>(single.size()) / single_s;

    // 32 connections at once.
    constexpr int kClients = 32;
    constexpr int kPerClient = 5'000;
    // One slot per thread, made before the threads start: each writes only its own element, and no
    // lock is needed.
    std::vector<std::vector<double>> results(kClients);
    std::vector<std::unique_ptr<Connection>> conns;
    for (int k = 0; k < kClients; ++k)
        conns.push_back(connect(path));
    // The handshakes are already done here; starting the threads is counted.
    const auto many_start = Clock::now();
    {
        // The block's end destroys the jthreads, which joins them. Only then are the clock and the
        // results read.
        std::vector<std::jthread> threads;
        for (int k = 0; k < kClients; ++k) {
            // `k` is captured by value, because the loop changes it while threads run.
            threads.emplace_back([&, k] {
                if (conns[k])
                    results[k] = round_trips(*conns[k], kPerClient);
            });
        }
    }
    const double many_s = std::chrono::duration<double>(Clock::now() - many_start).count();
    std::vector<double> many;
    for (auto& r : results)
        many.insert(many.end(), r.begin(), r.end());
    // All trips over the time of the whole group: 160,000 trips in 4 s would be 40,000 per second.
    const double many_rate = static_cast<double>(many.size()) / many_s;

    const double p99 = percentile(single, 0.99);
    std::printf("bridge: status round trips over a Unix socket (%u hardware threads)\n",
                std::thread::hardware_concurrency());
    std::printf(
        "  1 connection:   %8.0f round trips/s  median %6.1f us  p99 %6.1f us  (%zu trips)\n",
        single_rate, percentile(single, 0.5), p99, single.size());
    std::printf(
        "  32 connections: %8.0f round trips/s  median %6.1f us  p99 %6.1f us  (%zu trips)\n",
        many_rate, percentile(many, 0.5), percentile(many, 0.99), many.size());
    std::printf("  handshake:      median %6.1f us  p99 %6.1f us  (connect to proof, %zu runs)\n",
                percentile(handshakes, 0.5), percentile(handshakes, 0.99), handshakes.size());
    std::printf("  target 1 connection > 20000/s: %s; p99 < 1 ms: %s\n",
                single_rate > 20'000 ? "met" : "NOT met", p99 < 1000 ? "met" : "NOT met");
    return 0;
}
