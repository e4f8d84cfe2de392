// The URL parser on one input without a base.

#include "url_checks.hpp"

// Passes the same text to the URL, IPv4, IPv6 and host parsers independently, so text that is no
// URL still reaches the component parsers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view input = fuzz::as_text(data, size);
    if (auto u = url::Url::parse(input))
        fuzz::check_parsed_url(*u);

    // The component parsers on the same text.
    if (auto v4 = url::parse_ipv4(input))
        FUZZ_CHECK(url::parse_ipv4(url::serialize_ipv4(*v4)) == *v4);
    if (auto v6 = url::parse_ipv6(input))
        FUZZ_CHECK(url::parse_ipv6(url::serialize_ipv6(*v6)) == *v6);
    for (bool special : {false, true}) {
        if (auto host = url::parse_host(input, special)) {
            if (!std::holds_alternative<url::EmptyHost>(*host)) {
                auto again = url::parse_host(url::serialize_host(*host), special);
                FUZZ_CHECK(again && *again == *host);
            }
        }
    }
    return 0;
}
