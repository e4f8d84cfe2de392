// The HLS playlist reader on one playlist fetched from a fixed address.

#include <cmath>
#include <limits>
#include <variant>

#include "check.hpp"
#include "rurov/providers/hls.hpp"

namespace {

using namespace rurov;

void check_range(const providers::HlsByteRange& r) {
    // The end of the range, offset + length, must fit in 64 bits. The test subtracts because the
    // sum itself could wrap: an offset 10 below 2^64 with length 20 would add up to 10 and look
    // harmless.
    FUZZ_CHECK(r.offset <= std::numeric_limits<std::uint64_t>::max() - r.length);
}

// Any resolved address (a parsed URL or its kept serialisation) reads back
// as itself.
template <class U>
void check_url(const U& u) {
    // Copied into a string of its own, so the same code serves whichever text type u.href()
    // returns.
    const std::string href(u.href());
    auto again = url::Url::parse(href);
    if (!again)
        fuzz::invariant_broken("address parses", __FILE__, __LINE__, href, {});
    FUZZ_CHECK_EQ_TEXT(again->href(), href);
}

// Shared by the session keys, the parsed attributes and the keys of a media playlist, so each of
// them keeps the same rule about text.
void check_method(const providers::KeyMethod& m) {
    using Kind = providers::KeyMethod::Kind;
    FUZZ_CHECK(m.kind == Kind::none || m.kind == Kind::aes128 || m.kind == Kind::sample_aes ||
               m.kind == Kind::drm || m.kind == Kind::other);
    // Only an unknown method carries text (its name, which may be empty).
    if (m.kind != Kind::other)
        FUZZ_CHECK(m.text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and reused, so both parses of a run, and all runs, resolve addresses against the
    // same base.
    static const url::Url base =
        *url::Url::parse("https://media.example/hls/v1/index.m3u8?token=abc");
    const std::string_view text = fuzz::as_text(data, size);

    // Both key readers get the raw input before it is known to be a playlist, so they also run on
    // text that parse_playlist refuses.
    for (const auto& m : providers::read_session_keys(text))
        check_method(m);
    const providers::KeyAttributes attributes = providers::parse_key_attributes(text);
    check_method(attributes.method);

    auto playlist = providers::parse_playlist(text, base);
    if (!playlist) {
        FUZZ_CHECK(playlist.error().kind == core::ProviderErrorKind::parse);
        FUZZ_CHECK(!playlist.error().message().empty());
        return 0;
    }
    // The reader is a function of its input.
    auto second = providers::parse_playlist(text, base);
    // The whole result is compared, so a difference in any compared field between the two parses
    // aborts.
    FUZZ_CHECK(second && *second == *playlist);

    // A playlist is either a master, checked here and finished, or a media playlist. The std::get
    // further down relies on this return.
    if (const auto* master = std::get_if<providers::HlsMaster>(&*playlist)) {
        FUZZ_CHECK(!master->variants.empty());
        for (const auto& v : master->variants)
            check_url(v.url);
        // An audio entry may come without an address; one that has it is held to the same round
        // trip as a variant.
        for (const auto& a : master->audio)
            if (a.url)
                check_url(*a.url);
        for (const auto& k : master->session_keys)
            check_method(k);
        return 0;
    }
    const auto& media = std::get<providers::HlsMedia>(*playlist);
    for (const auto& k : media.keys)
        check_method(k);
    for (std::size_t i = 0; i < media.segments.size(); ++i) {
        const auto& s = media.segments[i];
        check_url(s.url);
        // The finiteness test is needed beside the sign test, because positive infinity is also >=
        // 0.
        FUZZ_CHECK(std::isfinite(s.duration) && s.duration >= 0);
        // Sequence numbers rise by exactly one, with no gap or repeat: a list starting at 7
        // continues 8, 9. The first segment may have any number.
        if (i > 0)
            FUZZ_CHECK(s.sequence == media.segments[i - 1].sequence + 1);
        if (s.byte_range)
            check_range(*s.byte_range);
        if (s.key)
            check_url(s.key->url);
        // The init section has its own address and optional range, checked separately from the
        // segment's.
        if (s.init_section) {
            check_url(s.init_section->url);
            if (s.init_section->byte_range)
                check_range(*s.init_section->byte_range);
        }
    }
    return 0;
}
