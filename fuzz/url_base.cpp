// The URL parser on one input against a base: the first line of the data is
// the base, the rest (line breaks included) the input.

#include "url_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view text = fuzz::as_text(data, size);
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos)
        return 0;
    auto base = url::Url::parse(text.substr(0, cut));
    if (!base)
        return 0;
    const std::string_view input = text.substr(cut + 1);

    auto u = url::Url::parse(input, &*base);
    auto joined = base->join(input);
    FUZZ_CHECK(u.has_value() == joined.has_value());
    if (!u) {
        // What fails against a base fails without one too.
        FUZZ_CHECK(!url::Url::parse(input).has_value());
        return 0;
    }
    FUZZ_CHECK_EQ_TEXT(joined->href(), u->href());
    fuzz::check_parsed_url(*u);
    // An absolute URL ignores the base, except that a special URL with the
    // base's scheme may leave out its slashes and then reads as relative.
    if (auto alone = url::Url::parse(input)) {
        if (!alone->is_special() || alone->scheme() != base->scheme())
            FUZZ_CHECK_EQ_TEXT(alone->href(), u->href());
    }
    // The result is absolute: it resolves to itself against any base.
    auto again = url::Url::parse(u->href(), &*base);
    FUZZ_CHECK(again && again->href() == u->href());
    return 0;
}
