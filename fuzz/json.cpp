// The strict JSON parser and the writer: what the writer makes of a parsed
// value reads back as the same value, compact and indented.

#include "rurov/base/json.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = json::parse(text);
    if (!parsed) {
        const json::Error& e = parsed.error();
        FUZZ_CHECK(!e.message.empty());
        FUZZ_CHECK(e.has_position());
        return 0;
    }
    FUZZ_CHECK(parsed->begin_offset() <= parsed->end_offset());
    FUZZ_CHECK(parsed->end_offset() <= text.size());

    const std::string compact = json::write(*parsed);
    auto back = json::parse(compact);
    if (!back)
        fuzz::invariant_broken("written text parses", __FILE__, __LINE__, compact,
                               back.error().message);
    FUZZ_CHECK(*back == *parsed);
    FUZZ_CHECK_EQ_TEXT(json::write(*back), compact);

    const std::string indented = json::write(*parsed, 2);
    auto back_indented = json::parse(indented);
    if (!back_indented)
        fuzz::invariant_broken("indented text parses", __FILE__, __LINE__, indented,
                               back_indented.error().message);
    FUZZ_CHECK(*back_indented == *parsed);

    // Strings survive quoting unchanged.
    if (const std::string* s = parsed->as_string()) {
        auto quoted = json::parse(json::quote(*s));
        FUZZ_CHECK(quoted && quoted->as_string() && *quoted->as_string() == *s);
    }
    // Doubles survive their shortest text.
    if (const double* d = parsed->as_double()) {
        auto number = json::parse(json::format_double(*d));
        FUZZ_CHECK(number && number->number() && *number->number() == *d);
    }
    return 0;
}
