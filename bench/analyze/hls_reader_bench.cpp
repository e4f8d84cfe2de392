// The HLS reader on a media playlist of about 10 MB: AES-128 segments with
// implicit IVs, byte ranges and a map, the shapes that cost the most.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "rurov/base/url.hpp"
#include "rurov/providers/hls.hpp"

namespace {

// Heap use, counted by the replaced operator new below: allocations and bytes
// per parse do not depend on how loaded the machine is.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};

}  // namespace

// The replacement pairs malloc with free itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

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
    const std::uint64_t allocations = g_allocations.load();
    const std::uint64_t allocated_bytes = g_allocated_bytes.load();
    for (auto _ : state) {
        auto parsed = rurov::providers::parse_playlist(text, base);
        if (!parsed)
            state.SkipWithError("playlist refused");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    const auto per_parse = [&](std::uint64_t n) {
        return static_cast<double>(n) / static_cast<double>(state.iterations());
    };
    state.counters["allocs"] = per_parse(g_allocations.load() - allocations);
    state.counters["alloc_MB"] = per_parse(g_allocated_bytes.load() - allocated_bytes) / 1e6;
}
BENCHMARK(BM_MediaPlaylist)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
