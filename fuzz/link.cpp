// Link text as the user types or pastes it, with and without local addresses
// allowed.

#include <variant>

#include "check.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"

namespace {

using namespace rurov;

// Holds an accepted link to the rules for the setting it was accepted under; allow_local must be
// the value given to the parse_input call that produced u.
void check_accepted(const url::Url& u, bool allow_local) {
    FUZZ_CHECK(u.scheme() == "http" || u.scheme() == "https");
    // Has to come before the dereference below, as a URL may have no host.
    FUZZ_CHECK(u.host_value().has_value());
    const auto& host = *u.host_value();
    FUZZ_CHECK(std::holds_alternative<url::Domain>(host) ||
               std::holds_alternative<url::Ipv4>(host) || std::holds_alternative<url::Ipv6>(host));
    if (!allow_local)
        FUZZ_CHECK(!core::is_local_host(u));
    // The typed overload of is_local_ip and the one taking raw bytes must give the same verdict
    // for one address; IPv6 is compared the same way below.
    if (const auto* v4 = std::get_if<url::Ipv4>(&host))
        FUZZ_CHECK(core::is_local_ip(*v4) ==
                   core::is_local_ip(std::span<const std::uint8_t>(v4->bytes())));
    if (const auto* v6 = std::get_if<url::Ipv6>(&host))
        FUZZ_CHECK(core::is_local_ip(*v6) ==
                   core::is_local_ip(std::span<const std::uint8_t>(v6->bytes())));

    // An accepted link, given again as its serialisation, is the same link.
    auto again = core::parse_input(u.href(), allow_local);
    if (!again)
        fuzz::invariant_broken("href is accepted again", __FILE__, __LINE__, u.href(), {});
    FUZZ_CHECK_EQ_TEXT(again->href(), u.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    const std::string_view trimmed = text::trim_white_space(text);
    // The trimmed text must be a view into the input itself, not into other storage.
    FUZZ_CHECK(trimmed.data() >= text.data() &&
               trimmed.data() + trimmed.size() <= text.data() + text.size());
    // One pass removes all there is to remove, so trimming again changes nothing.
    FUZZ_CHECK(text::trim_white_space(trimmed) == trimmed);

    auto strict = core::parse_input(text, false);
    auto loose = core::parse_input(text, true);
    for (const auto* r : {&strict, &loose}) {
        if (r->has_value())
            continue;
        const core::InputError& e = r->error();
        FUZZ_CHECK(!e.text().empty());
        // The detail is filled for an unsupported scheme and empty for every other kind of
        // refusal.
        FUZZ_CHECK(e.detail.empty() == (e.kind != core::InputErrorKind::unsupported_scheme));
        // Runs both ways: input of nothing but white space is refused as empty, and input with
        // anything left after trimming is refused for some other reason.
        FUZZ_CHECK((e.kind == core::InputErrorKind::empty) == trimmed.empty());
    }
    // With local addresses allowed, being local can't be the reason for a refusal.
    if (!loose)
        FUZZ_CHECK(loose.error().kind != core::InputErrorKind::local_address_blocked);

    // Refusing local addresses refuses more links, never different ones.
    if (strict) {
        FUZZ_CHECK(loose.has_value());
        FUZZ_CHECK_EQ_TEXT(strict->href(), loose->href());
    } else if (loose) {
        // Refused by the strict call alone, so the link must be local and the refusal must say so.
        FUZZ_CHECK(strict.error().kind == core::InputErrorKind::local_address_blocked);
        FUZZ_CHECK(core::is_local_host(*loose));
    } else {
        // Refused by both calls, so the setting played no part and the errors must be equal.
        FUZZ_CHECK(strict.error() == loose.error());
    }

    if (strict)
        check_accepted(*strict, false);
    if (loose)
        check_accepted(*loose, true);
    return 0;
}
