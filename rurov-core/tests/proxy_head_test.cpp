/*
 * Covers HTTP heads read from a growing buffer: finding the end of a head, parsing it under
 * bounds, and rewriting response heads for the client. find_head_end gives the position that
 * take_head needs to cut a head off the buffer, while head_too_long judges a head whose end has
 * not come yet. Buffers are consumed in place, so the tests also check what is left in them.
 */
#include "proxy_head.hpp"

#include <gtest/gtest.h>

namespace rurov::core::detail {
namespace {

TEST(ProxyHead, WhereAHeadEnds) {
    struct Case {
        std::string_view buffer;
        std::optional<HeadEnd> end;
    };
    // HeadEnd holds the offset of the blank line and its length. The status line is 15 bytes, so
    // after CR LF the blank line starts at 17 and is 2 long; with bare LF it is 16 and 1. The
    // first blank line wins over a later one in the body.
    const Case cases[] = {
        {"", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n", HeadEnd{17, 2}},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n", HeadEnd{23, 2}},
        {"HTTP/1.1 200 OK\n\nbody", HeadEnd{16, 1}},
        {"HTTP/1.1 200 OK\n\r\n", HeadEnd{16, 2}},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r", std::nullopt},  // the rest may still come
        {"\n\n", HeadEnd{1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_head_end(c.buffer), c.end) << c.buffer;
}

TEST(ProxyHead, ParsesHeadsUnderItsBounds) {
    // 100 fields: the most a head may have.
    std::string many = "HTTP/1.1 200 OK\r\n";
    Head many_head{"HTTP/1.1 200 OK", {}};
    for (int i = 0; i < 100; ++i) {
        many += "X-" + std::to_string(i) + ": v\r\n";
        many_head.fields.push_back({"X-" + std::to_string(i), "v"});
    }
    struct Case {
        std::string text;
        std::optional<Head> head;
    };
    // The text comes without its blank line, and the last line may lack an ending. Spaces and tabs
    // around a value are cut, inner ones stay. One bad line refuses the whole head. X-0 to X-99
    // fit; X-100 is one field too many.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nA:\t x y \t\r\n",
         Head{"HTTP/1.1 200 OK", {{"Content-Length", "2"}, {"A", "x y"}}}},
        {"HTTP/1.0 404 Not Found\nServer: s\n", Head{"HTTP/1.0 404 Not Found", {{"Server", "s"}}}},
        {"HTTP/1.1 204 No Content", Head{"HTTP/1.1 204 No Content", {}}},
        {"HTTP/1.1 200 OK\r\nEmpty:\r\n", Head{"HTTP/1.1 200 OK", {{"Empty", ""}}}},
        {"HTTP/1.1 200 OK\r\nno colon\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nA: b\r\n  folded\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nBad Name: b\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n: b\r\n", std::nullopt},
        {"\r\nA: b\r\n", std::nullopt},
        {"", std::nullopt},
        {many, many_head},
        {many + "X-100: v\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        Head head;
        const bool ok = parse_head(c.text, head);
        ASSERT_EQ(ok, c.head.has_value()) << c.text;
        if (ok) {
            EXPECT_EQ(head, *c.head) << c.text;
        }
    }
}

TEST(ProxyHead, AnUnfinishedHeadIsRefusedOnceItBreaksABound) {
    // "A: " and 8189 more bytes make a line of 8192, the longest allowed; the next line adds one
    // byte.
    EXPECT_FALSE(head_too_long("HTTP/1.1 200 OK\r\nA: " + std::string(8 * 1024 - 3, 'v')));
    EXPECT_TRUE(head_too_long("HTTP/1.1 200 OK\r\nA: " + std::string(8 * 1024 - 2, 'v')));
    std::string lines;
    // Each line is 1005 bytes, under the line bound, so the total is what goes too far.
    while (lines.size() <= kMaxHead)
        lines += "A: " + std::string(1000, 'v') + "\r\n";
    EXPECT_TRUE(head_too_long(lines));
    // A finished head over the bound is taken off and refused.
    std::string buffer = "HTTP/1.1 200 OK\r\n" + lines + "\r\nbody";
    const auto at = find_head_end(buffer);
    ASSERT_TRUE(at);
    Head head;
    EXPECT_FALSE(take_head(buffer, *at, head));
    EXPECT_EQ(buffer, "body");
}

TEST(ProxyHead, ResponseHeadsAsTheClientGetsThem) {
    struct Case {
        std::string server;  // what the server sent so far
        bool ok;
        std::string out;      // what goes to the client
        bool done;            // the final head went out
        std::string pending;  // kept until more arrives
    };
    // Connection, Keep-Alive and Proxy-Connection are dropped in any letter case, and one
    // Connection: close goes last. Heads 100 and 103 pass without it and the next head is awaited,
    // while 101 counts as final. Bare LF leaves as CR LF.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
         "Content-Length: 2\r\nproxy-connection: x\r\n\r\nhi",
         true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", true, ""},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\nServer: s\n\n", true,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nServer: s\r\n"
         "Connection: close\r\n\r\n",
         true, ""},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         true,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n",
         true, ""},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200", true,
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", false, "HTTP/1.1 200"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", true, "", false, "HTTP/1.1 200 OK\r\nA: b\r\n"},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, "", false, ""},
        {"HTTP/1.1 200 OK\r\nA: " + std::string(9000, 'v'), false, "", false, ""},
    };
    for (const auto& c : cases) {
        std::string pending = c.server;
        std::string out;
        bool done = false;
        EXPECT_EQ(rewrite_response_heads(pending, out, done), c.ok) << c.server;
        // After a refusal the output and leftovers are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(out, c.out) << c.server;
        EXPECT_EQ(done, c.done) << c.server;
        EXPECT_EQ(pending, c.pending) << c.server;
    }
}

TEST(ProxyHead, FieldsByNameInAnyCase) {
    // The name stands twice in different case; the lookup must give the first.
    const Head head{"GET / HTTP/1.1",
                    {{"Proxy-Authorization", "Basic x"}, {"proxy-authorization", "y"}}};
    ASSERT_NE(find_field(head, "PROXY-AUTHORIZATION"), nullptr);
    EXPECT_EQ(find_field(head, "PROXY-AUTHORIZATION")->value, "Basic x");
    EXPECT_EQ(find_field(head, "Host"), nullptr);
    EXPECT_TRUE(is_one_of("keep-alive", {"Connection", "Keep-Alive"}));
    EXPECT_FALSE(is_one_of("Keep-Alive2", {"Connection", "Keep-Alive"}));
    // Names keep their spelling, and repeated fields stay separate and in order.
    EXPECT_EQ(serialize(head),
              "GET / HTTP/1.1\r\nProxy-Authorization: Basic x\r\nproxy-authorization: y\r\n\r\n");
}

}  // namespace
}  // namespace rurov::core::detail
