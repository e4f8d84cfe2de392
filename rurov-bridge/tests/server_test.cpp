#include "rurov/bridge/server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "rurov/testing/silent_flood.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "test_client.hpp"

namespace rurov::bridge {
namespace {

using protocol::Body;
using protocol::ErrorCode;
using protocol::Message;
using rurov::testing::TempDir;
using rurov::testing::wait_for;
using testing::Client;
namespace msg = protocol::msg;

const std::string kToken(64, 'c');

// Answers status with its call count, hello with a welcome, open_in_app with
// ok; analyze waits until released (title "hold") or answers an oversize
// reply (title "huge").
class StubHandler final : public BridgeHandler {
  public:
    Body handle(const Body& request, std::stop_token stop) override {
        if (std::holds_alternative<msg::Hello>(request))
            return msg::Welcome{"test"};
        if (std::holds_alternative<msg::OpenInApp>(request))
            return msg::Ok{};
        if (const auto* a = std::get_if<msg::Analyze>(&request)) {
            if (a->title == "huge") {
                return msg::Choices{std::nullopt,
                                    {Choice{"v", std::string(protocol::kMaxFrame, 'x'), {}, {}}}};
            }
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return released_; });
            holding_ = false;
            released_ = false;
            return msg::Choices{a->title, {}};
        }
        return msg::Progress{static_cast<std::uint32_t>(++calls_), 0};
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    using Choice = protocol::Choice;
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool holding_ = false;
    bool released_ = false;
};

class BridgeServerTest : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        BridgeConfig config{std::make_shared<const std::string>(kToken), false, handler, push};
        auto s = BridgeServer::start(dir / "bridge", std::move(config), std::move(options));
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(dir / "bridge");
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(c->handshake(kToken));
        return c;
    }
    // Whether a new client proves itself and has its request `id` answered.
    bool served(std::uint64_t id) {
        Client client(dir / "bridge");
        return client.handshake(kToken) && client.send({1, id, msg::Status{}}) &&
               client.read().has_value();
    }

    TempDir dir;
    std::shared_ptr<StubHandler> handler = std::make_shared<StubHandler>();
    PushSender push;
    std::unique_ptr<BridgeServer> server;
};

TEST_F(BridgeServerTest, ConcurrentClientsGetTheirRepliesInOrder) {
    start();
    constexpr int kClients = 8;
    constexpr int kRequests = 50;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            auto client = connect();
            // Written back to back; answered in order, each with its own id.
            for (int k = 0; k < kRequests; ++k) {
                ASSERT_TRUE(client->send({1, std::uint64_t(c * 1000 + k + 1), msg::Status{}}));
            }
            for (int k = 0; k < kRequests; ++k) {
                auto reply = client->read();
                ASSERT_TRUE(reply);
                if (reply->id == 0) {  // a push from another test step cannot come here
                    ADD_FAILURE() << "unexpected push";
                    return;
                }
                EXPECT_EQ(reply->id, std::uint64_t(c * 1000 + k + 1));
                EXPECT_TRUE(std::holds_alternative<msg::Progress>(reply->body));
            }
            ASSERT_TRUE(client->send({1, 5, msg::Hello{"b", "e"}}));
            auto w = client->read();
            ASSERT_TRUE(w);
            EXPECT_EQ(*w, (Message{1, 5, msg::Welcome{"test"}}));
            ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), kClients);
}

TEST_F(BridgeServerTest, RefusedFramesAreAnsweredAndTheConnectionStays) {
    start();
    auto client = connect();
    struct Case {
        std::string body;
        std::uint64_t id;
        ErrorCode code;
        std::string text;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {R"({"v":2,"id":7,"type":"status"})", 7, ErrorCode::version,
         "Версия протокола 2 не поддерживается"},
        {"not json", 0, ErrorCode::bad_message, ""},
        {R"({"v":1,"id":"7","type":"status"})", 0, ErrorCode::bad_message, ""},
        {"", 0, ErrorCode::bad_message, ""},
        {R"({"id":5,"type":"status"})", 5, ErrorCode::bad_message, ""},
        {R"({"v":1,"id":9,"type":"welcome","payload":{"app":"x"}})", 9, ErrorCode::not_allowed,
         "Этот тип сообщения не принимается от расширения"},
        {R"({"v":1,"id":3,"type":"analyze","payload":{"url":"http://192.168.1.1/"}})", 3,
         ErrorCode::bad_url,
         "Недопустимая ссылка: Локальные и внутренние адреса не поддерживаются"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(client->send_raw(c.body));
        auto reply = client->read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, c.id);
        const auto* e = std::get_if<msg::Error>(&reply->body);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(e->message, c.text);
        }
    }
    ASSERT_TRUE(client->send({1, 0, msg::OpenInApp{"https://example.com/", {}, {}}}));
    auto ok = client->read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (Message{1, 0, msg::Ok{}}));
}

TEST_F(BridgeServerTest, PushesReachSubscribedSessionsOnly) {
    start();
    push.send(msg::Progress{1, 1});  // before anybody is connected: lost
    auto a = connect();
    auto b = connect();
    push.send(msg::Progress{2, 20});
    for (auto* c : {a.get(), b.get()}) {
        auto m = c->read();
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (Message{1, 0, msg::Progress{2, 20}}));
    }
    // A client that has proved itself and stays silent keeps receiving.
    push.send(msg::Progress{3, 30});
    auto m = a->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Message{1, 0, msg::Progress{3, 30}}));
}

TEST_F(BridgeServerTest, PushesWaitForTheReplyAndLagLosesTheOldest) {
    start();
    auto client = connect();
    ASSERT_TRUE(client->send({1, 42, msg::Analyze{"https://example.com/", {}, "hold"}}));
    ASSERT_TRUE(wait_for([&] { return handler->holding(); }, std::chrono::seconds(30)));
    for (std::uint32_t k = 1; k <= 20; ++k)
        push.send(msg::Progress{k, 0});
    handler->release();
    auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 42u);
    EXPECT_TRUE(std::holds_alternative<msg::Choices>(reply->body));
    for (std::uint32_t k = 5; k <= 20; ++k) {
        auto m = client->read();
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (Message{1, 0, msg::Progress{k, 0}}));
    }
    // The connection is still served.
    ASSERT_TRUE(client->send({1, 43, msg::Status{}}));
    auto after = client->read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->id, 43u);
}

TEST_F(BridgeServerTest, FrameLimits) {
    start();
    auto client = connect();
    // A request of exactly 1,048,576 bytes is read and answered.
    std::string body =
        R"({"v":1,"id":11,"type":"open_in_app","payload":{"url":"https://example.com/","title":")";
    const std::string tail = R"("}})";
    body += std::string(protocol::kMaxFrame - body.size() - tail.size(), 't') + tail;
    ASSERT_EQ(body.size(), protocol::kMaxFrame);
    ASSERT_TRUE(client->send_raw(body));
    auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Message{1, 11, msg::Ok{}}));

    // A reply too long for a frame is answered with an error, not silence.
    ASSERT_TRUE(client->send({1, 12, msg::Analyze{"https://example.com/", {}, "huge"}}));
    reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              (Message{1, 12, msg::Error{ErrorCode::failed, "Сообщение длиннее 1048576 байт"}}));

    // One byte more: only the header is sent, and the server ends the
    // connection without waiting for the body and without a reply.
    const std::array<std::byte, 4> header{std::byte{1}, std::byte{0}, std::byte{0x10},
                                          std::byte{0}};
    ASSERT_TRUE(client->send_bytes(header));
    EXPECT_FALSE(client->read_raw());
}

TEST_F(BridgeServerTest, WrongTokenAndOtherUsersAreRefused) {
    std::atomic<int> asked{0};
    ServerOptions options;
    options.peer_allowed = [&](int) {
        return ++asked != 2;
    };  // the second client is "another user"
    start(std::move(options));

    Client wrong(dir / "bridge");
    auto r = wrong.handshake("not the token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protocol::ProtocolError::auth());

    Client other(dir / "bridge");
    ASSERT_TRUE(other.connected());
    auto refused = other.handshake(kToken);  // closed before the challenge
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), protocol::ProtocolError::auth());

    auto fine = connect();
    ASSERT_TRUE(fine->send({1, 1, msg::Status{}}));
    EXPECT_TRUE(fine->read());
}

TEST_F(BridgeServerTest, SilentClientIsDroppedAfterFiveSeconds) {
    start();
    Client silent(dir / "bridge");
    ASSERT_TRUE(silent.connected());
    const auto began = std::chrono::steady_clock::now();
    auto challenge = silent.read_raw();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->size(), 32u);
    // Half of the client's frame, then nothing.
    const std::array<std::byte, 10> part{std::byte{64}};
    ASSERT_TRUE(silent.send_bytes(part));
    EXPECT_FALSE(silent.read_raw());
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_F(BridgeServerTest, SecondServerOnALiveSocketFails) {
    start();
    BridgeConfig config{std::make_shared<const std::string>(kToken), false, handler, push};
    auto second = BridgeServer::start(dir / "bridge", std::move(config));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);
    auto client = connect();  // the first one still serves
    ASSERT_TRUE(client->send({1, 2, msg::Status{}}));
    EXPECT_TRUE(client->read());
}

TEST_F(BridgeServerTest, ClientGoingAwayEndsItsSession) {
    start();
    {
        auto client = connect();
        ASSERT_TRUE(client->send({1, 1, msg::Status{}}));
        ASSERT_TRUE(client->read());
    }
    {
        Client cut(dir / "bridge");
        ASSERT_TRUE(cut.handshake(kToken));
        const std::array<std::byte, 6> part{std::byte{20}};
        ASSERT_TRUE(cut.send_bytes(part));
    }
    auto next = connect();
    ASSERT_TRUE(next->send({1, 3, msg::Status{}}));
    EXPECT_TRUE(next->read());
    server.reset();  // joins every session thread: none may be left hanging
}

// What the client sees next: a frame, the server's end of the connection, or
// nothing before its own deadline (the server still holds the connection).
enum class Next { frame, end, nothing };
Next next_from(int fd) {
    protocol::FdStream stream(fd);
    stream.set_deadline(protocol::FdStream::Clock::now() + std::chrono::seconds(30));
    auto got = protocol::read_frame(stream);
    if (!got)
        return got.error().kind == protocol::ProtocolError::Kind::unexpected_eof ? Next::end
                                                                                 : Next::nothing;
    return *got ? Next::frame : Next::end;
}

TEST_F(BridgeServerTest, HandshakeFrameAnnouncingMoreIsRefusedOnItsHeader) {
    ServerOptions options;
    options.auth_timeout = std::chrono::hours(1);  // only the header can end it
    start(std::move(options));
    Client client(dir / "bridge");
    ASSERT_TRUE(client.read_raw());  // the challenge
    const std::uint32_t n = 1'000'000;
    const std::array<std::byte, 4> header{std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF),
                                          std::byte((n >> 16) & 0xFF), std::byte(n >> 24)};
    ASSERT_TRUE(client.send_bytes(header));
    EXPECT_EQ(next_from(client.fd()), Next::end);
}

TEST_F(BridgeServerTest, ProvenClientStuckInsideAFrameIsDropped) {
    ServerOptions options;
    options.frame_timeout = std::chrono::milliseconds(200);
    start(std::move(options));
    auto client = connect();
    // Between frames a proven client may stay silent as long as it likes.
    ASSERT_TRUE(client->send({1, 1, msg::Status{}}));
    ASSERT_TRUE(client->read());
    push.send(msg::Progress{1, 1});
    ASSERT_TRUE(client->read());
    // Six bytes of a twenty-byte frame, then nothing.
    const std::array<std::byte, 6> part{std::byte{20}};
    ASSERT_TRUE(client->send_bytes(part));
    EXPECT_EQ(next_from(client->fd()), Next::end);
    auto next = connect();
    ASSERT_TRUE(next->send({1, 2, msg::Status{}}));
    EXPECT_TRUE(next->read());
}

TEST_F(BridgeServerTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
    ServerOptions options;
    options.auth_timeout = std::chrono::hours(1);    // the silent ones stay
    options.unproven_grace = std::chrono::hours(1);  // and keep their places
    start(std::move(options));
    struct Case {
        const char* name;
        std::size_t held;
        bool prove;
    };
    for (const Case& c :
         {Case{"unproven", kMaxUnproven, false}, Case{"in all", kMaxConnections, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Client>> held;
        for (std::size_t k = 0; k < c.held; ++k) {
            // Tried again while connections of the previous case still end.
            ASSERT_TRUE(wait_for(
                [&] {
                    auto one = std::make_unique<Client>(dir / "bridge");
                    // The challenge shows that the server counts it.
                    const bool in = c.prove ? bool(one->handshake(kToken)) : bool(one->read_raw());
                    if (in)
                        held.push_back(std::move(one));
                    return in;
                },
                std::chrono::seconds(30)));
        }
        Client extra(dir / "bridge");
        ASSERT_TRUE(extra.connected());
        EXPECT_EQ(next_from(extra.fd()), Next::end);  // not even a challenge
        // One held connection goes, and a new client is served again.
        held.pop_back();
        ASSERT_TRUE(wait_for([&] { return served(3); }, std::chrono::seconds(30)));
    }
}

// Silent clients hold the handshake places only for their grace: then a
// newcomer takes the place of the oldest, which is closed, and the younger
// ones stay.
TEST_F(BridgeServerTest, ANewcomerTakesThePlaceOfTheOldestSilentOnePastItsGrace) {
    ServerOptions options;
    options.auth_timeout = std::chrono::hours(1);  // only a newcomer ends them
    options.unproven_grace = std::chrono::milliseconds(300);
    start(std::move(options));
    const auto first_held = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t k = 0; k < kMaxUnproven; ++k) {
        held.push_back(std::make_unique<Client>(dir / "bridge"));
        ASSERT_TRUE(held.back()->read_raw());  // counted: it has its challenge
    }
    ASSERT_TRUE(wait_for([&] { return served(3); }, std::chrono::seconds(30)));
    // Not before the grace of the oldest had passed.
    EXPECT_GE(std::chrono::steady_clock::now() - first_held, std::chrono::milliseconds(300));
    EXPECT_EQ(next_from(held.front()->fd()), Next::end);
    // The younger ones keep their places: nothing comes, nothing ends.
    pollfd p{held.back()->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
}

TEST_F(BridgeServerTest, FloodOfSilentConnectionsLeavesTheServerServing) {
    rurov::testing::DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    start();
    {
        rurov::testing::SilentFlood flood(dir / "bridge", 1100);
        const auto made = flood.made();
        ASSERT_TRUE(made);
        EXPECT_EQ(*made, 1100);
        // While the flood still holds its connections, a real client gets
        // through once the silent ones have run out of time.
        ASSERT_TRUE(wait_for([&] { return served(4); }, std::chrono::seconds(60)));
    }
    auto after = connect();
    ASSERT_TRUE(after->send({1, 5, msg::Hello{"b", "e"}}));
    auto w = after->read();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (Message{1, 5, msg::Welcome{"test"}}));
}

}  // namespace
}  // namespace rurov::bridge
