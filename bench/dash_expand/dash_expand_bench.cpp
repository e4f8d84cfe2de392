// DASH segment expansion at the limit of 200,000 segments per representation:
// one manifest with 8 such representations, read and expanded, the lists
// held together, then every address formed once. Prints times (best of 5
// runs), the lists' own memory and the peak resident size of the process,
// and whether the targets (expansion under 1 s, peak under 200 MB) are met.
//
// Then manifests of many adaptation sets, 0.5, 2 and 10 MB of XML (or the
// sizes in MB given as arguments): each read, and each of its
// representations expanded once as an analysis does
// (expandable_representation_ids), timed per MB (CPU time, best of 3). Target: the time per MB of
// the largest within 1.5x that of the smallest, so the reading grows with the manifest's size, not
// its square.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rurov/base/url.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSegments = 200'000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 2-second segments at timescale 90000, so 200,000 of them last 400,000 s.
std::string make_manifest() {
    std::string video;
    const int heights[] = {2160, 1440, 1080, 720, 480, 360};
    for (int k = 0; k < 6; ++k) {
        const auto h = std::to_string(heights[k]);
        video += "<Representation id=\"v" + h + "\" height=\"" + h + "\" width=\"" +
                 std::to_string(heights[k] * 16 / 9) + "\" bandwidth=\"" +
                 std::to_string((k + 1) * 1'000'000) + "\"/>";
    }
    return "<?xml version=\"1.0\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
           "mediaPresentationDuration=\"PT400000S\">"
           "<BaseURL>https://cdn.example.com/vod/title-123456/</BaseURL><Period>"
           "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1.640028\">"
           "<SegmentTemplate timescale=\"90000\" duration=\"180000\" "
           "initialization=\"$RepresentationID$/init.mp4\""
           " media=\"$RepresentationID$/segment-$Number%06d$.m4s?token=abcdef0123456789\"/>" +
           video +
           "</AdaptationSet>"
           "<AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" lang=\"en\">"
           "<SegmentTemplate timescale=\"48000\" initialization=\"$RepresentationID$/init.mp4\""
           " media=\"$RepresentationID$/$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"96000\" "
           "r=\"199999\"/>"
           "</SegmentTimeline></SegmentTemplate>"
           "<Representation id=\"a128\" bandwidth=\"128000\"/>"
           "</AdaptationSet>"
           "<AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" lang=\"de\">"
           "<SegmentTemplate timescale=\"1\" duration=\"2\" "
           "initialization=\"https://audio.example.net/de/init.mp4\""
           " media=\"https://audio.example.net/de/$Bandwidth$/chunk-$Number$.m4s\"/>"
           "<Representation id=\"a96\" bandwidth=\"96000\"/>"
           "</AdaptationSet></Period></MPD>";
}

struct Run {
    double parse_ms = 0;
    double expand_ms = 0;
    double addresses_ms = 0;
    std::size_t list_bytes = 0;
    std::size_t address_bytes = 0;
};

bool run_once(const rurov::url::Url& url, const std::string& text, Run& run) {
    auto start = Clock::now();
    auto manifest = rurov::providers::parse_mpd(url, text);
    run.parse_ms = ms_since(start);
    if (!manifest || manifest->representations.size() != 8) {
        std::fprintf(stderr, "manifest refused\n");
        return false;
    }
    start = Clock::now();
    std::vector<rurov::providers::DashSegments> all;
    for (const auto& rep : manifest->representations) {
        auto segments = rurov::providers::expand_segments(*manifest, rep.key);
        if (!segments || segments->media_segments.size() != kSegments) {
            std::fprintf(stderr, "representation %s: %s\n", rep.id.c_str(),
                         segments ? "wrong count" : segments.error().text().c_str());
            return false;
        }
        all.push_back(std::move(*segments));
    }
    run.expand_ms = ms_since(start);
    run.list_bytes = 0;
    for (const auto& s : all)
        run.list_bytes += s.media_segments.memory_bytes();

    start = Clock::now();
    run.address_bytes = 0;
    for (const auto& s : all) {
        for (std::size_t i = 0; i < s.media_segments.size(); ++i)
            run.address_bytes += s.media_segments.href(i).size();
    }
    run.addresses_ms = ms_since(start);
    return true;
}

// One representation whose addresses cannot share a pattern ("%" in the
// template), so each is resolved on its own: the cost the pattern saves.
double one_by_one_ms(const rurov::url::Url& url) {
    const std::string text =
        "<MPD type=\"static\" mediaPresentationDuration=\"PT400000S\"><Period><AdaptationSet "
        "mimeType=\"video/mp4\">"
        "<SegmentTemplate timescale=\"1\" duration=\"2\" media=\"seg%20$Number$.m4s\"/>"
        "<Representation id=\"v\"/></AdaptationSet></Period></MPD>";
    auto manifest = rurov::providers::parse_mpd(url, text);
    if (!manifest)
        return -1;
    const auto start = Clock::now();
    auto segments = rurov::providers::expand_segments(*manifest, "v");
    const double ms = ms_since(start);
    return segments && segments->media_segments.size() == kSegments ? ms : -1;
}

// A manifest of at least `bytes` bytes: adaptation sets of one video
// representation each, written over several lines and indented as
// packagers write them, every id its own.
std::string wide_manifest(std::size_t bytes) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\"\n"
        "     mediaPresentationDuration=\"PT1H0M0S\" minBufferTime=\"PT2S\">\n"
        "  <Period id=\"0\" start=\"PT0S\">\n";
    const std::string tail = "  </Period>\n</MPD>\n";
    for (int k = 0; text.size() + tail.size() < bytes; ++k) {
        const std::string id = std::to_string(k);
        text += "    <AdaptationSet id=\"" + id +
                "\" mimeType=\"video/mp4\" codecs=\"avc1.64001f\" width=\"1280\"\n"
                "        height=\"720\" frameRate=\"25\" segmentAlignment=\"true\" "
                "startWithSAP=\"1\">\n"
                "      <SegmentTemplate timescale=\"90000\" duration=\"180000\" "
                "startNumber=\"1\"\n"
                "          initialization=\"$RepresentationID$/init.mp4\"\n"
                "          media=\"$RepresentationID$/segment-$Number%05d$.m4s\"/>\n"
                "      <Representation id=\"video-" +
                id + "\" bandwidth=\"" + std::to_string(2'000'000 + k) +
                "\"/>\n"
                "    </AdaptationSet>\n";
    }
    return text + tail;
}

// CPU time of this thread in ms: steadier than the wall clock on a busy
// machine, and the reading runs on this thread alone.
double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Growth {
    double mb = 0;
    std::size_t representations = 0;
    double read_ms = 0;    // best of the runs
    double expand_ms = 0;  // every representation once, best of the runs
};

bool measure_growth(const rurov::url::Url& url, double mb, Growth& out) {
    const std::string text = wide_manifest(static_cast<std::size_t>(mb * 1e6));
    out.mb = static_cast<double>(text.size()) / 1e6;
    out.read_ms = out.expand_ms = 1e300;
    for (int run = 0; run < 3; ++run) {
        double start = cpu_ms();
        auto manifest = rurov::providers::parse_mpd(url, text);
        out.read_ms = std::min(out.read_ms, cpu_ms() - start);
        if (!manifest) {
            std::fprintf(stderr, "wide manifest refused: %s\n", manifest.error().text().c_str());
            return false;
        }
        out.representations = manifest->representations.size();
        start = cpu_ms();
        const auto expandable = rurov::providers::expandable_representation_ids(*manifest);
        out.expand_ms = std::min(out.expand_ms, cpu_ms() - start);
        if (expandable.ids.size() != out.representations) {
            std::fprintf(stderr, "%zu of %zu representations expanded\n", expandable.ids.size(),
                         out.representations);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto url =
        *rurov::url::Url::parse("https://media.example.com/vod/title-123456/manifest.mpd");
    const std::string text = make_manifest();
    std::vector<Run> runs(5);
    for (auto& r : runs) {
        if (!run_once(url, text, r))
            return 1;
    }
    auto best = [&](double Run::*field) {
        double b = runs[0].*field;
        for (const auto& r : runs)
            b = std::min(b, r.*field);
        return b;
    };
    const double expand = best(&Run::expand_ms);
    const long peak_kib = peak_rss_kib();
    std::printf("manifest: 8 representations x %d template segments (%zu bytes of XML)\n",
                kSegments, text.size());
    std::printf("  read manifest            %8.2f ms\n", best(&Run::parse_ms));
    std::printf("  expand all 8             %8.2f ms   (best of %zu)\n", expand, runs.size());
    std::printf("  form all %d addresses %8.2f ms   (%.1f MB of text)\n", 8 * kSegments,
                best(&Run::addresses_ms), static_cast<double>(runs[0].address_bytes) / 1e6);
    std::printf("  8 lists held             %8.2f MB\n",
                static_cast<double>(runs[0].list_bytes) / 1e6);
    std::printf("  peak resident size       %8.2f MB\n", static_cast<double>(peak_kib) / 1024.0);
    std::printf("  for comparison, 1 representation resolved address by address: %.2f ms\n",
                one_by_one_ms(url));
    const bool ok = expand < 1000.0 && peak_kib < 200 * 1024;
    std::printf("targets (expansion < 1000 ms, peak < 200 MB): %s\n", ok ? "met" : "MISSED");

    std::vector<double> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtod(argv[i], nullptr));
    if (sizes.empty())
        sizes = {0.5, 2.0, 10.0};
    // Freed memory is kept for the next run, so that the best of the runs
    // times the reading, not the system's faulting fresh pages in, which
    // grows with the size and swamps the reading's own cost on a busy
    // (virtual) machine.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::printf("manifests of many adaptation sets (CPU time, best of 3, freed memory kept):\n");
    std::printf("  %8s %8s %12s %10s %12s %10s\n", "MB", "sets", "read ms", "ms/MB", "expand ms",
                "ms/MB");
    std::vector<Growth> growth;
    for (const double mb : sizes) {
        Growth g;
        if (!measure_growth(url, mb, g))
            return 1;
        std::printf("  %8.2f %8zu %12.1f %10.1f %12.1f %10.1f\n", g.mb, g.representations,
                    g.read_ms, g.read_ms / g.mb, g.expand_ms, g.expand_ms / g.mb);
        std::fflush(stdout);
        growth.push_back(g);
    }
    const auto per_mb = [](const Growth& g) { return (g.read_ms + g.expand_ms) / g.mb; };
    const double spread = per_mb(growth.back()) / per_mb(growth.front());
    const bool flat = spread < 1.5;
    std::printf("time per MB, largest against smallest: %.2fx (target < 1.5x): %s\n", spread,
                flat ? "met" : "MISSED");
    return ok && flat ? 0 : 1;
}
