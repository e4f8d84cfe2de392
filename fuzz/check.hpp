#pragma once

// What every fuzz target shares: the input as text, and invariant checks that
// abort (so that libFuzzer records the input as a crash) with a readable note.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace rurov::fuzz {

[[nodiscard]] inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A printable rendering of bytes for failure notes: C escapes, cut at 2000.
[[nodiscard]] inline std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 2000)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (text.size() > 2000)
        out += "...";
    return out;
}

[[noreturn]] inline void invariant_broken(const char* condition, const char* file, int line,
                                          std::string_view a, std::string_view b) {
    std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n", file, line, condition);
    if (!a.empty())
        std::fprintf(stderr, "  first:  \"%s\"\n", printable(a).c_str());
    if (!b.empty())
        std::fprintf(stderr, "  second: \"%s\"\n", printable(b).c_str());
    std::abort();
}

}  // namespace rurov::fuzz

// Aborts when `cond` is false.
#define FUZZ_CHECK(cond) \
    ((cond) ? (void)0 : ::rurov::fuzz::invariant_broken(#cond, __FILE__, __LINE__, {}, {}))

// Aborts when two texts differ, showing both.
#define FUZZ_CHECK_EQ_TEXT(a, b)                                                                 \
    do {                                                                                         \
        const auto& fuzz_a_owner_ = (a);                                                         \
        const auto& fuzz_b_owner_ = (b);                                                         \
        const std::string_view fuzz_a_ = fuzz_a_owner_;                                          \
        const std::string_view fuzz_b_ = fuzz_b_owner_;                                          \
        if (fuzz_a_ != fuzz_b_)                                                                  \
            ::rurov::fuzz::invariant_broken(#a " == " #b, __FILE__, __LINE__, fuzz_a_, fuzz_b_); \
    } while (false)
