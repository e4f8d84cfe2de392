// Classification of yt-dlp's error output: any text gives one of the error
// kinds with a message, never a failure.

#include "check.hpp"
#include "rurov/providers/ytdlp_errors.hpp"

// Runs the input through the lower-casing helper and then the classifier, checking properties that
// must hold for arbitrary bytes, as no expected answer exists for them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view text = fuzz::as_text(data, size);

    const std::string lower = providers::detail::unicode_lower_for_matching(text);
    for (char c : lower)
        FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK_EQ_TEXT(providers::detail::unicode_lower_for_matching(lower), lower);
    bool ascii = true;
    // With a signed plain char, bytes from 0x80 up would be negative and count as ASCII.
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    // Other text may change length: the Kelvin sign U+212A takes three UTF-8 bytes, its lower-case
    // k one.
    if (ascii)
        FUZZ_CHECK(lower.size() == text.size());

    const core::ProviderError e = providers::classify_ytdlp_error(text);
    using Kind = core::ProviderErrorKind;
    FUZZ_CHECK(e.kind == Kind::unsupported || e.kind == Kind::needs_auth || e.kind == Kind::drm ||
               e.kind == Kind::forbidden || e.kind == Kind::network);
    FUZZ_CHECK(!e.text().empty());
    if (e.kind == Kind::unsupported) {
        // Checked first because front() needs a non-empty container.
        FUZZ_CHECK(e.diagnostics.steps.size() == 1);
        FUZZ_CHECK(e.diagnostics.steps.front().starts_with("yt-dlp: "));
        FUZZ_CHECK(!e.reason().empty());
    }
    if (e.kind == Kind::forbidden)
        FUZZ_CHECK(e.status == 403);
    // A second run catches results that depend on leftover state.
    FUZZ_CHECK(providers::classify_ytdlp_error(text) == e);
    return 0;
}
