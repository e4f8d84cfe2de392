// The streamed reading of a long list from outside (a queue file): it
// refuses what the whole parse refuses, in the same words at the same
// position, and hands over each element of a top-level array as the whole
// parse reads it, or nothing for an element over the bound.
//
// Input: one byte, then the JSON text. The byte's low four bits give the
// bound on an element's values (1 to 16); its top bit reads lone surrogates
// as U+FFFD.

#include <cstddef>
#include <optional>
#include <vector>

#include "check.hpp"
#include "rurov/base/json.hpp"

namespace {

using rurov::json::Value;

// The values an element holds: itself, and at every depth its items and its
// members' values.
std::size_t values_in(const Value& v) {
    std::size_t n = 1;
    if (const Value::Array* items = v.as_array()) {
        for (const Value& item : *items)
            n += values_in(item);
    } else if (const Value::Object* members = v.as_object()) {
        for (const auto& member : *members)
            n += values_in(member.value);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    if (size == 0)
        return 0;
    const std::size_t bound = (data[0] & 0x0F) + 1u;
    json::ParseOptions options;
    options.lone_surrogates_as_replacement = (data[0] & 0x80) != 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);

    std::vector<std::optional<Value>> seen;
    auto streamed = json::parse_elements(
        text, bound,
        [&](const Value* element) {
            seen.push_back(element != nullptr ? std::optional<Value>(*element) : std::nullopt);
        },
        options);
    auto whole = json::parse(text, options);

    if (!whole) {
        if (streamed)
            fuzz::invariant_broken("the streamed reading refuses what parse refuses", __FILE__,
                                   __LINE__, text, whole.error().message);
        FUZZ_CHECK_EQ_TEXT(streamed.error().message, whole.error().message);
        FUZZ_CHECK(streamed.error() == whole.error());
        return 0;
    }
    if (!streamed)
        fuzz::invariant_broken("the streamed reading takes what parse takes", __FILE__, __LINE__,
                               text, streamed.error().message);
    FUZZ_CHECK(streamed->begin_offset() == whole->begin_offset());
    FUZZ_CHECK(streamed->end_offset() == whole->end_offset());

    if (const Value::Array* items = whole->as_array()) {
        // An empty array back; every element handed over in order, whole
        // exactly when it holds no more values than the bound.
        FUZZ_CHECK(*streamed == Value::array());
        FUZZ_CHECK(seen.size() == items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Value& item = (*items)[i];
            FUZZ_CHECK(seen[i].has_value() == (values_in(item) <= bound));
            if (!seen[i])
                continue;
            FUZZ_CHECK(*seen[i] == item);
            FUZZ_CHECK(seen[i]->begin_offset() == item.begin_offset());
            FUZZ_CHECK(seen[i]->end_offset() == item.end_offset());
        }
        return 0;
    }
    // Anything else is handed nothing: an object comes back empty, a
    // scalar as it is.
    FUZZ_CHECK(seen.empty());
    FUZZ_CHECK(*streamed == (whole->is_object() ? Value::object() : *whole));
    return 0;
}
