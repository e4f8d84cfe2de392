// The guard proxy's response-head rewriting, fed a server's bytes in pieces
// (the first input byte sets the piece size) as the relay receives them.
// Invariants: bytes that pass in pieces pass whole, with the same output;
// every head in the output reads back as written; the final head ends with
// the one "Connection: close" and keeps no other connection field; a head
// written out is a fixed point of reading and writing.

#include <string>

#include "check.hpp"
#include "proxy_head.hpp"

namespace {

using namespace rurov::core::detail;

// Reads the heads at the front of a rewritten output back. The final head
// may carry one field more than a server's head may (the added close).
void check_output(std::string_view out) {
    constexpr std::string_view close = "Connection: close\r\n\r\n";
    std::string rest(out);
    for (;;) {
        const auto at = find_head_end(rest);
        FUZZ_CHECK(at.has_value());
        const std::string written = rest.substr(0, at->end + at->skip);
        rest.erase(0, written.size());
        const std::string_view start(written.data(), written.find("\r\n"));
        const bool is_interim =
            start.size() > 9 && start[9] == '1' && !start.starts_with("HTTP/1.1 101");
        std::string_view fields = written;
        if (!is_interim) {
            FUZZ_CHECK(written.ends_with(close));
            fields.remove_suffix(close.size());
        }
        Head head;
        FUZZ_CHECK(parse_head(fields, head));
        FUZZ_CHECK_EQ_TEXT(head.start_line, start);
        if (is_interim) {
            FUZZ_CHECK_EQ_TEXT(serialize(head), written);
            continue;
        }
        std::string again = serialize(head);
        again.insert(again.size() - 2, close.substr(0, close.size() - 2));
        FUZZ_CHECK_EQ_TEXT(again, written);
        for (const auto& field : head.fields)
            FUZZ_CHECK(!is_one_of(field.name, {"Connection", "Keep-Alive", "Proxy-Connection"}));
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 128;
    const std::string_view input = rurov::fuzz::as_text(data + 1, size - 1);

    // In pieces, as the relay does: once the final head is out, the rest
    // passes untouched.
    std::string pending;
    std::string out;
    bool done = false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < input.size(); at += piece) {
        const std::string_view chunk = input.substr(at, piece);
        if (done) {
            out += chunk;
            continue;
        }
        pending += chunk;
        ok = rewrite_response_heads(pending, out, done);
    }

    std::string whole_pending(input);
    std::string whole_out;
    bool whole_done = false;
    const bool whole_ok = rewrite_response_heads(whole_pending, whole_out, whole_done);
    if (ok) {
        FUZZ_CHECK(whole_ok);
        FUZZ_CHECK(done == whole_done);
        FUZZ_CHECK_EQ_TEXT(out, whole_out);
        FUZZ_CHECK_EQ_TEXT(pending, whole_pending);
        if (done)
            check_output(out);
    }

    // Reading and writing a head is a fixed point after the first write.
    std::string buffer(input);
    if (const auto at = find_head_end(buffer)) {
        Head head;
        if (take_head(buffer, *at, head)) {
            const std::string written = serialize(head);
            Head again;
            FUZZ_CHECK(parse_head(std::string_view(written).substr(0, written.size() - 2), again));
            FUZZ_CHECK(again == head);
            FUZZ_CHECK_EQ_TEXT(serialize(again), written);
        }
    }
    return 0;
}
