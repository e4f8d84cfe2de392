// ffprobe's JSON report, and its duration texts.

#include <cmath>
#include <cstdio>

#include "check.hpp"
#include "rurov/media/ffprobe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view text = fuzz::as_text(data, size);

    // Infinities and NaN are left out, since NaN never equals itself and would fail the comparison
    // below.
    if (auto d = media::parse_probe_duration(text); d && std::isfinite(*d)) {
        char buf[64];
        // Seventeen significant digits are enough to restore any double exactly, which is why the
        // values are compared with == and no tolerance.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        auto again = media::parse_probe_duration(buf);
        FUZZ_CHECK(again && *again == *d);
    }

    auto probe = media::read_probe_report(text);
    if (!probe) {
        FUZZ_CHECK(probe.error().kind == media::FfmpegError::Kind::probe);
        FUZZ_CHECK(!probe.error().detail.empty());
        FUZZ_CHECK(!probe.error().text().empty());
        return 0;
    }
    for (const auto& s : probe->streams) {
        using K = media::StreamKind;
        FUZZ_CHECK(s.kind == K::video || s.kind == K::audio || s.kind == K::subtitle ||
                   s.kind == K::other);
    }
    // Reading the same text twice has to give equal streams. Of the duration, only its presence is
    // compared, not its value.
    auto second = media::read_probe_report(text);
    FUZZ_CHECK(second && second->streams == probe->streams);
    FUZZ_CHECK(second->duration.has_value() == probe->duration.has_value());
    return 0;
}
