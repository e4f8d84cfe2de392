#include "rurov/host/host.hpp"
#include "rurov/base/version.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "host_process.hpp"
#include "rurov/bridge/server.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/handshake.hpp"
#include "rurov/protocol/message.hpp"
#include "rurov/protocol/socket_name.hpp"
#include "rurov/protocol/socket_record.hpp"
#include "rurov/testing/silent_flood.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::host {
namespace {

using protocol::Message;
using rurov::testing::TempDir;
using rurov::testing::wait_for;
using testing::HostProcess;
namespace msg = protocol::msg;

TEST(Host, LaunchGate) {
    struct Case {
        const char* body;
        bool open;
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"id":2,"type":"focus"})", true},
        {R"({"type":"open_in_app","payload":{"url":5}})", true},
        {R"( {"type":"fo\u0063us"} )", true},
        {R"(["focus"])", true},
        {R"({"type":"status"})", false},
        {R"({"type":"FOCUS"})", false},
        {R"({"type":"focus"} x)", false},
        {R"({"type":"focus","type":"focus"})", false},
        {R"({"v":1})", false},
        {R"({"type":5})", false},
        {R"(["focus","x"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_launch(c.body), c.open) << c.body;
}

TEST(Host, WaitBudget) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<std::string_view> value;
        milliseconds budget;
    };
    const std::vector<Case> cases = {
        {"500", milliseconds(500)},   {"+500", milliseconds(500)},
        {"0", milliseconds(0)},       {std::nullopt, kDefaultWaitBudget},
        {"", kDefaultWaitBudget},     {"-1", kDefaultWaitBudget},
        {" 500", kDefaultWaitBudget}, {"500ms", kDefaultWaitBudget},
        {"+", kDefaultWaitBudget},    {"18446744073709551616", kDefaultWaitBudget},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wait_budget_from(c.value), c.budget) << c.value.value_or("(none)");
    EXPECT_GT(wait_budget_from("18446744073709551615"), std::chrono::hours(24 * 365));
}

// A budget of 0 gives up at the first wait, without a pause; a program that
// never answers is reported as not answering.
TEST(Host, NoWaitBudgetGivesUpAtTheFirstWait) {
    TempDir dir;
    int pauses = 0;
    ConnectOptions options;
    options.no_launch = true;
    options.wait_budget = std::chrono::milliseconds(0);
    options.sockets = [&] { return std::vector<std::filesystem::path>{dir / "nobody"}; };
    options.pause = [&](std::chrono::milliseconds d) {
        ++pauses;
        std::this_thread::sleep_for(d);
    };
    auto r = connect_app(true, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "RUROV не ответил - откройте приложение и попробуйте снова");
    EXPECT_EQ(pauses, 0);
}

// The relay between a "browser" pipe pair and a "desktop" socket pair.
struct RelayEnds {
    platform::UniqueFd browser_in_w, host_in, host_out, browser_out_r, desktop, host_socket;
    RelayEnds() {
        int in[2];
        int out[2];
        int sock[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0)
            std::abort();
        host_in.reset(in[0]);
        browser_in_w.reset(in[1]);
        browser_out_r.reset(out[0]);
        host_out.reset(out[1]);
        desktop.reset(sock[0]);
        host_socket.reset(sock[1]);
    }
};

TEST(Host, RelayEnds) {
    using K = protocol::ProtocolError::Kind;
    struct Case {
        const char* name;
        std::string from_browser;  // written, then the browser side stays open
        std::string from_desktop;  // written, then the desktop side closes
        std::optional<K> error;    // nullopt: success
    };
    const std::string empty_frame("\0\0\0\0", 4);
    const std::vector<Case> cases = {
        {"desktop closes between frames", "", empty_frame, std::nullopt},
        {"desktop closes inside a header", "", std::string("\x05\x00\x00", 3), K::unexpected_eof},
        {"browser announces too much", std::string("\x01\x00\x10\x00", 4), "", K::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayEnds ends;
        ASSERT_EQ(::write(ends.browser_in_w.get(), c.from_browser.data(), c.from_browser.size()),
                  static_cast<ssize_t>(c.from_browser.size()));
        ASSERT_EQ(::write(ends.desktop.get(), c.from_desktop.data(), c.from_desktop.size()),
                  static_cast<ssize_t>(c.from_desktop.size()));
        if (!c.error || *c.error == K::unexpected_eof)
            ends.desktop.reset();
        auto r = relay_frames(ends.host_socket.get(), ends.host_in.get(), ends.host_out.get());
        if (!c.error) {
            EXPECT_TRUE(r);
            // The zero-length frame was relayed as one.
            std::string got(4, 'x');
            ASSERT_EQ(::read(ends.browser_out_r.get(), got.data(), 4), 4);
            EXPECT_EQ(got, empty_frame);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.error);
        }
    }
}

// A stand-in for the desktop side: answers hello and status.
class Stub final : public bridge::BridgeHandler {
  public:
    protocol::Body handle(const protocol::Body& request, std::stop_token) override {
        if (std::holds_alternative<msg::Hello>(request))
            return msg::Welcome{std::string(rurov::kVersion)};
        return msg::Progress{0, 0};
    }
};

class HostProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(data_dir());
        std::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        env = {{"XDG_DATA_HOME", (dir / "data").string()},
               {"XDG_RUNTIME_DIR", (dir / "run").string()},
               {"USER", "tester"},
               {"PATH", "/usr/bin:/bin"}};
    }
    std::filesystem::path data_dir() const {
        return dir / "data" / std::string(platform::kAppIdentifier);
    }
    void write_token(std::string_view text) { std::ofstream(data_dir() / "bridge.token") << text; }
    std::filesystem::path socket() const { return dir / "run" / "rurov-bridge-tester"; }
    // Records a stand-in program that only leaves a mark as the program to
    // start; the path of the mark it leaves.
    std::filesystem::path record_marking_program() {
        const auto program = dir / "desktop.sh";
        const auto mark = dir / "started";
        std::ofstream(program) << "#!/bin/sh\necho started > '" << mark.string() << "'\n";
        ::chmod(program.c_str(), 0755);
        std::ofstream(data_dir() / "rurov-desktop.path") << program.string();
        return mark;
    }
    void serve() { serve_at(socket()); }
    void serve_at(const std::filesystem::path& where) {
        bridge::BridgeConfig config{std::make_shared<const std::string>(token), false,
                                    std::make_shared<Stub>(), push};
        auto s = bridge::BridgeServer::start(where, std::move(config));
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }
    // The status request with id `id`.
    static std::string status_frame(std::size_t id) {
        return R"({"v":1,"id":)" + std::to_string(id) + R"(,"type":"status"})";
    }
    // Each host has its answer to its status request (ids from 1 in order):
    // no progress.
    static void expect_status_answers(const std::vector<std::unique_ptr<HostProcess>>& hosts) {
        for (std::size_t k = 0; k < hosts.size(); ++k) {
            SCOPED_TRACE(k);
            auto reply = hosts[k]->read_frame(std::chrono::seconds(120));
            ASSERT_TRUE(reply);
            EXPECT_EQ(protocol::decode_message(*reply),
                      (Message{1, static_cast<std::uint64_t>(k + 1), msg::Progress{0, 0}}));
        }
    }
    static std::string error_text(std::uint64_t id, std::string_view text) {
        return protocol::encode_message(
            {1, id, msg::Error{protocol::ErrorCode::unavailable, std::string(text)}});
    }

    TempDir dir;
    std::map<std::string, std::string> env;
    const std::string token = std::string(64, 'e');
    bridge::PushSender push;
    std::unique_ptr<bridge::BridgeServer> server;
};

TEST_F(HostProgram, NoUsableFirstFrameEndsQuietly) {
    for (std::string input :
         {std::string(), std::string("\x05\x00\x00", 3), std::string("\x01\x00\x10\x00", 4),
          std::string("\x05\x00\x00\x00{}", 6)}) {
        HostProcess host(env);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.write(input));
        host.close_stdin();
        EXPECT_EQ(host.wait(), kExitOk);
        EXPECT_TRUE(host.output_ends());
    }
}

TEST_F(HostProgram, FailuresAreOneErrorMessageWithTheFirstId) {
    {
        HostProcess host(env);  // no token file yet
        ASSERT_TRUE(host.write_frame(
            R"({"v":1,"id":9,"type":"open_in_app","payload":{"url":"https://e.com/"}})"));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply,
                  error_text(9, "RUROV ещё не настроил связь с браузером: запустите приложение"));
        EXPECT_EQ(host.wait(), kExitErrorSent);
    }
    write_token(token);
    {
        HostProcess host(env);  // nobody listens, gate closed
        ASSERT_TRUE(host.write_frame(R"({"v":1,"id":7,"type":"status"})"));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 100u);
        EXPECT_EQ(*reply, error_text(7, "RUROV не запущен"));
        EXPECT_EQ(host.wait(), kExitErrorSent);
    }
    {
        auto no_launch = env;
        no_launch["RUROV_HOST_NO_LAUNCH"] = "1";
        no_launch["RUROV_HOST_WAIT_MS"] = "300";
        HostProcess host(no_launch);
        ASSERT_TRUE(host.write_frame(R"({"v":1,"id":3,"type":"focus"})"));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply,
                  error_text(3, "RUROV не ответил - откройте приложение и попробуйте снова"));
        EXPECT_EQ(host.wait(), kExitErrorSent);
    }
    {
        HostProcess host(env);  // gate open, but no program recorded
        ASSERT_TRUE(host.write_frame(R"({"v":1,"id":4,"type":"focus"})"));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, error_text(4, "RUROV не найден: запустите приложение хотя бы один раз"));
    }
    {
        const std::string missing = (dir / "no such program").string();
        std::ofstream(data_dir() / "rurov-desktop.path") << missing;
        HostProcess host(env);
        ASSERT_TRUE(host.write_frame(R"({"v":1,"id":5,"type":"focus"})"));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, error_text(5, "Не удалось запустить RUROV (" + missing +
                                            "): программа или нужный ей файл не найдены"));
    }
}

TEST_F(HostProgram, OpenInAppStartsTheRecordedProgram) {
    write_token(token);
    const auto mark = record_marking_program();
    auto short_wait = env;
    short_wait["RUROV_HOST_WAIT_MS"] = "1500";
    HostProcess host(short_wait);
    ASSERT_TRUE(host.write_frame(
        R"({"v":1,"id":6,"type":"open_in_app","payload":{"url":"https://e.com/"}})"));
    auto reply = host.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, error_text(6, "RUROV не ответил - откройте приложение и попробуйте снова"));
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30)));
}

TEST_F(HostProgram, RelaysBothWays) {
    write_token(" " + token + "\n");  // white space around the token is no part of it
    serve();
    HostProcess host(env);
    ASSERT_TRUE(host.write_frame(
        R"({"v":1,"id":1,"type":"hello","payload":{"browser":"b","extension":"e"}})"));
    auto welcome = host.read_frame();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(*welcome, R"({"v":1,"id":1,"type":"welcome","payload":{"app":")" +
                            std::string(rurov::kVersion) + R"("}})");

    // A refused message keeps the conversation.
    ASSERT_TRUE(host.write_frame(R"({"v":2,"id":8,"type":"status"})"));
    auto refused = host.read_frame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              protocol::encode_message(
                  {1, 8, protocol::error_body(protocol::ProtocolError::unsupported_version(2))}));

    // Pushes of the desktop side come through on their own.
    ASSERT_TRUE(wait_for([&] { return push.send(msg::Progress{2, 750}) > 0; }));
    auto pushed = host.read_frame();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed, R"({"v":1,"id":0,"type":"progress","payload":{"active":2,"speed":750}})");

    // Zero-length and largest frames pass.
    ASSERT_TRUE(host.write_frame(""));
    auto empty = host.read_frame();
    ASSERT_TRUE(empty);
    EXPECT_EQ(protocol::peek_message_id(*empty), 0u);

    host.close_stdin();
    EXPECT_EQ(host.wait(), kExitOk);
    EXPECT_TRUE(host.output_ends());
}

TEST_F(HostProgram, EndsAsSoonAsTheDesktopSideEnds) {
    write_token(token);
    serve();
    HostProcess host(env);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":1,"type":"status"})"));
    ASSERT_TRUE(host.read_frame());
    server.reset();  // the program quits; the browser keeps standard input open
    EXPECT_EQ(host.wait(), kExitOk);
    EXPECT_TRUE(host.output_ends());
}

TEST_F(HostProgram, WrongTokenIsRefused) {
    write_token(std::string(64, 'x'));
    serve();
    HostProcess host(env);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":2,"type":"status"})"));
    auto reply = host.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, error_text(2, "Не удалось подтвердить подлинность соединения"));
    EXPECT_EQ(host.wait(), kExitErrorSent);
}

TEST_F(HostProgram, FloodOfSilentConnectionsLeavesTheBridgeServingTheHost) {
    std::signal(SIGPIPE, SIG_IGN);  // a refused host may be gone before we write
    write_token(token);
    rurov::testing::DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    serve();
    rurov::testing::SilentFlood flood(socket(), 1100);
    ASSERT_EQ(flood.made(), 1100);
    // The silent connections hold the handshake places until their time runs
    // out; then a host started by the browser is served again.
    ASSERT_TRUE(wait_for(
        [&] {
            HostProcess host(env);
            if (!host.write_frame(R"({"v":1,"id":9,"type":"status"})"))
                return false;
            auto reply = host.read_frame();
            if (!reply)
                return false;
            auto m = protocol::decode_message(*reply);
            return m && *m == Message{1, 9, msg::Progress{0, 0}};
        },
        std::chrono::seconds(60)));
}

// A bridge that closes every connection before its challenge (all its
// handshake places are taken) keeps a host trying within its budget; the
// host then says the program is busy, not that the proof failed.
TEST_F(HostProgram, AHostClosedBeforeTheChallengeTriesAgainAndSaysTheProgramIsBusy) {
    write_token(token);
    auto listener = platform::listen_local(socket());
    ASSERT_TRUE(listener);
    platform::EventFd stop;
    std::atomic<int> refused{0};
    std::thread busy([&] {
        for (;;) {
            auto c = platform::accept_local(listener->get(), stop.fd());
            if (!c || !*c)
                return;
            ++refused;  // closed at once
        }
    });
    auto short_wait = env;
    short_wait["RUROV_HOST_WAIT_MS"] = "700";
    HostProcess host(short_wait);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":5,"type":"status"})"));
    auto reply = host.read_frame();
    stop.signal();
    busy.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, error_text(5, "RUROV занят - попробуйте снова через несколько секунд"));
    EXPECT_EQ(host.wait(), kExitErrorSent);
    EXPECT_GE(refused.load(), 2);
}

// What a browser does when several tabs ask at once: many hosts started
// together. Those that find the handshake places taken come again, and every
// one is served.
TEST_F(HostProgram, TwentyFourHostsStartedTogetherAreAllServed) {
    std::signal(SIGPIPE, SIG_IGN);
    write_token(token);
    serve();
    // A budget that a loaded machine cannot run out while starting 24 hosts.
    auto patient = env;
    patient["RUROV_HOST_WAIT_MS"] = "90000";
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int k = 0; k < 24; ++k) {
        hosts.push_back(std::make_unique<HostProcess>(patient));
        ASSERT_TRUE(hosts.back()->started());
    }
    for (std::size_t k = 0; k < 24; ++k)
        ASSERT_TRUE(hosts[k]->write_frame(status_frame(k + 1)));
    expect_status_answers(hosts);
}

// Eight clients that connect and never answer the challenge, each replaced
// as soon as it is dropped, as a misbehaving local program would hold the
// handshake places. The hosts beside them are served all the same.
class SilentHolders {
  public:
    SilentHolders(std::filesystem::path socket, std::size_t count) : socket_(std::move(socket)) {
        for (std::size_t k = 0; k < count; ++k)
            held_.push_back(connect());
        thread_ = std::jthread([this](std::stop_token stop) { hold(stop); });
    }
    [[nodiscard]] int replaced() const { return replaced_.load(); }

  private:
    platform::UniqueFd connect() {
        auto c = platform::connect_local(socket_);
        return c ? std::move(*c) : platform::UniqueFd();
    }
    void hold(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds;
            for (const auto& fd : held_)
                fds.push_back({fd.get(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 10);
            for (std::size_t k = 0; k < held_.size(); ++k) {
                if (held_[k] && fds[k].revents == 0)
                    continue;
                char buf[64];
                const ssize_t n =
                    held_[k] ? ::recv(held_[k].get(), buf, sizeof buf, MSG_DONTWAIT) : 0;
                if (n > 0 || (n < 0 && errno == EAGAIN))
                    continue;          // the challenge: read and left unanswered
                held_[k] = connect();  // dropped: straight back in
                ++replaced_;
            }
        }
    }

    std::filesystem::path socket_;
    std::vector<platform::UniqueFd> held_;
    std::atomic<int> replaced_{0};
    std::jthread thread_;
};

TEST_F(HostProgram, HostsBesideSilentHoldersThatComeBackAreServed) {
    std::signal(SIGPIPE, SIG_IGN);
    write_token(token);
    serve();
    SilentHolders holders(socket(), bridge::kMaxUnproven);
    auto patient = env;
    patient["RUROV_HOST_WAIT_MS"] = "90000";
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (std::size_t k = 0; k < 4; ++k) {
        hosts.push_back(std::make_unique<HostProcess>(patient));
        ASSERT_TRUE(hosts.back()->write_frame(status_frame(k + 1)));
    }
    expect_status_answers(hosts);
    EXPECT_GT(holders.replaced(), 0);  // they were there, and made way
}

// The desktop program chose its runtime folder in another environment (here:
// without XDG_RUNTIME_DIR, so in the cache folder); the host started by the
// browser, which has XDG_RUNTIME_DIR, finds it all the same.
TEST_F(HostProgram, FindsTheProgramInAnotherRuntimeFolder) {
    write_token(token);
    const auto cache_run = dir / "cache" / "rurov-run";
    std::filesystem::create_directories(cache_run);
    ::chmod(cache_run.c_str(), 0700);
    bridge::BridgeConfig config{std::make_shared<const std::string>(token), false,
                                std::make_shared<Stub>(), push};
    auto s = bridge::BridgeServer::start(cache_run / "rurov-bridge-tester", std::move(config));
    ASSERT_TRUE(s) << s.error().message();
    auto with_cache = env;
    with_cache["XDG_CACHE_HOME"] = (dir / "cache").string();
    HostProcess host(with_cache);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":3,"type":"status"})"));
    auto reply = host.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(protocol::decode_message(*reply), (Message{1, 3, msg::Progress{0, 0}}));
}

// The desktop side of one connection, played by hand: accepts the host,
// proves itself and then does what the test asks on its own thread.
class HandDesktop {
  public:
    HandDesktop(const std::filesystem::path& socket, std::string token) : token_(std::move(token)) {
        auto l = platform::listen_local(socket);
        if (l)
            listener_ = std::move(*l);
    }
    ~HandDesktop() {
        stop_.signal();
        if (thread_.joinable())
            thread_.join();
    }
    [[nodiscard]] bool listening() const { return listener_.valid(); }
    // Runs `then` with the connected stream after the handshake.
    void serve(std::function<void(protocol::FdStream&, int fd)> then) {
        thread_ = std::thread([this, then = std::move(then)] {
            auto accepted = platform::accept_local(listener_.get(), stop_.fd());
            if (!accepted || !*accepted)
                return;
            connection_ = std::move(**accepted);
            protocol::FdStream stream(connection_.get());
            stream.set_stop_fd(stop_.fd());
            stream.set_deadline(protocol::FdStream::Clock::now() + std::chrono::seconds(120));
            if (protocol::server_handshake(stream, token_))
                then(stream, connection_.get());
            connection_.reset();
        });
    }
    void join() { thread_.join(); }

  private:
    std::string token_;
    platform::UniqueFd listener_;
    platform::UniqueFd connection_;
    platform::EventFd stop_;
    std::thread thread_;
};

TEST_F(HostProgram, DesktopClosingWithOurDataUnreadEndsQuietly) {
    write_token(token);
    HandDesktop desktop(socket(), token);
    ASSERT_TRUE(desktop.listening());
    std::atomic<bool> first_seen{false};
    desktop.serve([&](protocol::FdStream& stream, int fd) {
        auto first = protocol::read_frame(stream);
        first_seen = first && *first;
        // The host's next frame arrives and is left unread; closing then
        // resets the host's end of the connection.
        wait_for(
            [&] {
                int unread = 0;
                return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
            },
            std::chrono::seconds(60));
    });
    HostProcess host(env);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":1,"type":"status"})"));
    ASSERT_TRUE(wait_for([&] { return first_seen.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":2,"type":"status"})"));
    desktop.join();
    EXPECT_EQ(host.wait(), kExitOk);
    EXPECT_TRUE(host.output_ends());
}

TEST_F(HostProgram, LargestWaitBudgetWaitsForTheProgram) {
    write_token(token);
    const auto mark = record_marking_program();
    auto patient = env;
    patient["RUROV_HOST_WAIT_MS"] = "18446744073709551615";
    HostProcess host(patient);
    ASSERT_TRUE(host.write_frame(R"({"v":1,"id":6,"type":"focus"})"));
    // The host started the program and waits for it; it comes up late.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30)));
    serve();
    auto reply = host.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(protocol::decode_message(*reply), (Message{1, 6, msg::Progress{0, 0}}));
}

TEST_F(HostProgram, FourMegabytesEachWayAtOnce) {
    std::signal(SIGPIPE, SIG_IGN);  // a failed run ends the host under our writes
    write_token(token);
    HandDesktop desktop(socket(), token);
    ASSERT_TRUE(desktop.listening());
    // The desktop side sends back every frame it reads, as a session answers
    // each request, and reads the next only when its answer has been taken.
    desktop.serve([](protocol::FdStream& stream, int) {
        for (;;) {
            auto got = protocol::read_frame(stream);
            if (!got || !*got)
                return;
            if (!protocol::write_frame(stream, **got))
                return;
        }
    });
    constexpr int kFrames = 64;
    const auto body = [](int k) { return std::string(64 * 1024, static_cast<char>('a' + k % 26)); };
    auto host = std::make_unique<HostProcess>(env);
    ASSERT_TRUE(host->write_frame(R"({"v":1,"id":1,"type":"status"})"));
    std::thread browser([&] {
        for (int k = 0; k < kFrames; ++k) {
            if (!host->write_frame(body(k)))
                return;
        }
    });
    bool all = false;
    auto first = host->read_frame(std::chrono::seconds(60));
    if (first && *first == R"({"v":1,"id":1,"type":"status"})") {
        int k = 0;
        for (; k < kFrames; ++k) {
            auto echo = host->read_frame(std::chrono::seconds(60));
            if (!echo || *echo != body(k))
                break;
        }
        all = k == kFrames;
    }
    EXPECT_TRUE(all) << "the relay stopped moving";
    if (all) {
        browser.join();
        host->close_stdin();
        EXPECT_EQ(host->wait(), kExitOk);
    } else {
        host->kill();  // unblocks the writers
        browser.join();
    }
}

// The program started in another environment than the browser's: its bridge
// listens in a runtime folder that the host never looks in, and its record
// in the data folder says where. This test process is the program.
class RecordedSocket : public HostProgram {
  protected:
    void SetUp() override {
        HostProgram::SetUp();
        write_token(token);
        std::filesystem::create_directories(dir / "elsewhere");
        ::chmod((dir / "elsewhere").c_str(), 0700);
        std::error_code ec;
        std::ofstream(data_dir() / "rurov-desktop.path")
            << std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    std::filesystem::path elsewhere() const { return dir / "elsewhere" / "rurov-bridge-tester"; }
    std::filesystem::path record_file() const { return data_dir() / "bridge.socket"; }
    void serve_elsewhere() {
        serve_at(elsewhere());
        ASSERT_TRUE(protocol::write_socket_record(record_file(), elsewhere()));
    }
    // The host's status request, answered (true) or refused with `text`.
    void expect_status(bool answered, std::string_view text = {}) {
        HostProcess host(env);
        ASSERT_TRUE(host.write_frame(status_frame(3)));
        auto reply = host.read_frame();
        ASSERT_TRUE(reply);
        if (answered)
            EXPECT_EQ(protocol::decode_message(*reply), (Message{1, 3, msg::Progress{0, 0}}));
        else
            EXPECT_EQ(*reply, error_text(3, text));
    }
};

TEST_F(RecordedSocket, TheHostFindsTheProgramWhereItsRecordSays) {
    serve_elsewhere();
    expect_status(true);
}

// Another process of this user listens in the folder the host would try
// first. The host goes to the recorded program and never proves itself to
// the stand-in.
TEST_F(RecordedSocket, AStandInInTheHostsFirstFolderGetsNoProof) {
    serve_elsewhere();
    HandDesktop stand_in(socket(), token);
    ASSERT_TRUE(stand_in.listening());
    std::atomic<bool> proven{false};
    stand_in.serve([&](protocol::FdStream&, int) { proven = true; });
    expect_status(true);
    EXPECT_FALSE(proven.load());
}

// A recorded socket that is not the program's own is nobody's: its
// listener gets no proof, and the host says the program does not run.
TEST_F(RecordedSocket, ASocketThatIsNotTheProgramsOwnGetsNoProof) {
    const auto standing = dir / "elsewhere" / "stand-in";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"another program listens there",
         [&] {
             std::ofstream(data_dir() / "rurov-desktop.path") << "/usr/bin/rurov-other";
             ASSERT_TRUE(protocol::write_socket_record(record_file(), standing));
         }},
        {"the socket file was made anew since",
         [&] {
             ASSERT_TRUE(protocol::write_socket_record(record_file(), standing));
             auto record = protocol::read_socket_record(record_file());
             ASSERT_TRUE(record);
             record->inode += 1;
             std::ofstream(record_file()) << protocol::encode_socket_record(*record);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandDesktop stand_in(standing, token);
        ASSERT_TRUE(stand_in.listening());
        std::atomic<bool> proven{false};
        stand_in.serve([&](protocol::FdStream&, int) { proven = true; });
        c.arrange();
        expect_status(false, "RUROV не запущен");
        EXPECT_FALSE(proven.load());
    }
}

}  // namespace
}  // namespace rurov::host
