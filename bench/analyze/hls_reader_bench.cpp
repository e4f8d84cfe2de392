// The HLS reader on a media playlist of about 10 MB: AES-128 segments with
// implicit IVs, byte ranges and a map, the shapes that cost the most.
#include <benchmark/benchmark.h>

#include <string>

#include "rurov/base/url.hpp"
#include "rurov/providers/hls.hpp"

namespace {

// `shared_files`: byte ranges of 100 segments share one file (as single-file
// streams do); otherwise every segment has a URI of its own.
std::string make_playlist(std::size_t target_bytes, bool shared_files) {
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1000\n";
    text += "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n";
    text += "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/key?id=42\"\n";
    std::size_t i = 0;
    while (text.size() < target_bytes) {
        if (shared_files) {
            text += "#EXTINF:5.005,\n#EXT-X-BYTERANGE:123456\nsegments/chunk-";
            text += std::to_string(i / 100);
        } else {
            text += "#EXTINF:5.005,\nsegments/chunk-";
            text += std::to_string(i);
        }
        text += ".m4s\n";
        ++i;
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

void BM_MediaPlaylist(benchmark::State& state) {
    const std::string text = make_playlist(10 * 1024 * 1024, state.range(0) != 0);
    const auto base = *rurov::url::Url::parse("https://cdn.example/video/stream/index.m3u8");
    for (auto _ : state) {
        auto parsed = rurov::providers::parse_playlist(text, base);
        if (!parsed)
            state.SkipWithError("playlist refused");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MediaPlaylist)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
