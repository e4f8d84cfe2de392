// The update server's manifest, read for each platform of the build, and the
// version texts in it. The first line of the input is a running version to
// compare with; the rest is the manifest. A manifest that is taken has a
// version that parses, notes that are null or hold more than white space, and
// reads the same again; versions compare to themselves as equal, each way
// round with opposite signs, and read back from their written form.

#include <string>

#include "check.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/base/text.hpp"

namespace {

using rurov::app::update::Version;

std::string written(const Version& v) {
    std::string out =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty())
        out += "-" + v.pre;
    return out;
}

void check_version(const Version& v) {
    using namespace rurov::app::update;
    FUZZ_CHECK(compare(v, v) == 0);
    const std::string text = written(v);
    auto again = parse_version(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->major == v.major && again->minor == v.minor && again->patch == v.patch);
    FUZZ_CHECK_EQ_TEXT(again->pre, v.pre);
    // A "v" in front and a build part after it change nothing.
    auto decorated = parse_version("v" + text + "+build.7");
    FUZZ_CHECK(decorated && compare(*decorated, v) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov::app::update;
    const std::string_view input = rurov::fuzz::as_text(data, size);
    const std::size_t newline = input.find('\n');
    const std::string_view running_text = input.substr(0, newline);
    const std::string_view text =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const auto running = parse_version(running_text);
    if (running)
        check_version(*running);
    for (const std::string_view platform : {"linux-x86_64", "linux-aarch64"}) {
        auto manifest = parse_manifest(text, platform);
        if (!manifest) {
            FUZZ_CHECK(!manifest.error().empty());
            continue;
        }
        const auto offered = parse_version(manifest->version);
        FUZZ_CHECK(offered.has_value());
        check_version(*offered);
        FUZZ_CHECK(!manifest->notes || !rurov::text::trim_white_space(*manifest->notes).empty());
        if (running) {
            const int ahead = compare(*offered, *running);
            FUZZ_CHECK(ahead >= -1 && ahead <= 1);
            FUZZ_CHECK(compare(*running, *offered) == -ahead);
        }
        auto again = parse_manifest(text, platform);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK_EQ_TEXT(again->version, manifest->version);
        FUZZ_CHECK_EQ_TEXT(again->url, manifest->url);
        FUZZ_CHECK_EQ_TEXT(again->signature, manifest->signature);
        FUZZ_CHECK(again->notes == manifest->notes);
    }
    return 0;
}
