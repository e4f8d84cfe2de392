// The readers of the media description, the selection and the download plan,
// each on every input: what a reader accepts, its writer writes, and the
// reader reads that back unchanged. Reading a parsed argument and reading
// stored text accept the same records.

#include <cmath>

#include "check.hpp"
#include "rurov/base/json.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"

namespace {

using namespace rurov;

json::Value parse_written(std::string_view written) {
    auto v = json::parse(written);
    if (!v)
        fuzz::invariant_broken("written text parses", __FILE__, __LINE__, written,
                               v.error().message);
    return std::move(*v);
}

void check_media(const json::Value& v, std::string_view text) {
    auto from_text = core::read_media_info(v, json::Context::of_text(text));
    auto from_value = core::read_media_info(v, json::Context::of_value());
    FUZZ_CHECK(from_text.has_value() == from_value.has_value());
    if (!from_text) {
        FUZZ_CHECK(!from_text.error().message.empty());
        return;
    }
    FUZZ_CHECK(*from_text == *from_value);

    core::MediaInfo expected = *from_text;
    // A duration that is not finite is written as null, which reads as absent.
    if (expected.duration_secs && !std::isfinite(*expected.duration_secs))
        expected.duration_secs.reset();

    const std::string written = core::write_media_info(*from_text);
    const json::Value again = parse_written(written);
    auto back = core::read_media_info(again, json::Context::of_text(written));
    if (!back)
        fuzz::invariant_broken("written description reads", __FILE__, __LINE__, written,
                               back.error().message);
    FUZZ_CHECK(*back == expected);
    FUZZ_CHECK_EQ_TEXT(core::write_media_info(*back), written);
}

void check_selection(const json::Value& v, std::string_view text) {
    auto stored = core::read_selection_text(text);
    auto from_value = core::read_selection(v);
    FUZZ_CHECK(stored.has_value() == from_value.has_value());
    if (!stored)
        return;
    FUZZ_CHECK(*stored == *from_value);

    const std::string written = core::write_selection_json(*stored);
    auto back = core::read_selection_text(written);
    if (!back)
        fuzz::invariant_broken("written selection reads", __FILE__, __LINE__, written,
                               back.error().message);
    FUZZ_CHECK(*back == *stored);
    FUZZ_CHECK_EQ_TEXT(core::write_selection_json(*back), written);
}

void check_plan(const json::Value& v, std::string_view text) {
    auto stored = core::read_download_plan(text);
    auto from_value = core::read_download_plan(v, json::Context::of_value());
    FUZZ_CHECK(stored.has_value() == from_value.has_value());
    if (!stored)
        return;
    FUZZ_CHECK(*stored == *from_value);

    const std::string written = core::write_plan_json(*stored);
    FUZZ_CHECK(parse_written(written).as_object() != nullptr);
    auto back = core::read_download_plan(written);
    if (!back)
        fuzz::invariant_broken("written plan reads", __FILE__, __LINE__, written,
                               back.error().message);
    FUZZ_CHECK(*back == *stored);
    FUZZ_CHECK_EQ_TEXT(core::write_plan_json(*back), written);
    FUZZ_CHECK(core::plan_type(*back) == core::plan_type(*stored));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = json::parse(text);
    if (!parsed) {
        // Text that is no JSON is refused by the stored-text readers too.
        FUZZ_CHECK(!core::read_selection_text(text).has_value());
        FUZZ_CHECK(!core::read_download_plan(text).has_value());
        return 0;
    }
    check_media(*parsed, text);
    check_selection(*parsed, text);
    check_plan(*parsed, text);
    return 0;
}
