// Damaged manifests: reading and expanding them gives a value or an error,
// never a crash (the sanitizer build checks memory and undefined behaviour).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "dash_test_util.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace rurov::providers {
namespace {

// Pieces that steer the damage towards the reader's interesting paths.
const char* const kSplices[] = {
    "$Number%032d$",
    "$Time%0d$",
    "$$",
    "&#x0;",
    "&amp;",
    "&foo;",
    "<S d=\"0\"/>",
    "r=\"-1\"",
    "t=\"18446744073709551615\"",
    "xsi:nil=\"true\"",
    "<![CDATA[x]]>",
    "<BaseURL>http://[::1</BaseURL>",
    "duration=\"1\"",
    "\"",
    "<",
    ">",
    "/",
    ":",
    "%2e",
    "//h:99999/",
    "<Representation id=\"z\"/>",
};

TEST(DashMutation, DamagedManifestsNeverCrash) {
    std::vector<std::string> seeds;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(RUROV_TEST_DATA_DIR) + "/dash")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The limit manifests expand to 200,000 segments; shorter ones do here.
        if (text.size() < 4000 &&
            entry.path().filename().string().find("200") == std::string::npos) {
            seeds.push_back(std::move(text));
        }
    }
    ASSERT_FALSE(seeds.empty());
    const auto base = testing::test_url("https://cdn.example/dash/manifest.mpd");
    std::mt19937 rng(20240601);
    std::size_t read = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0:
                    text.erase(at, 1 + rng() % 8);
                    break;
                case 1:
                    text.insert(at, kSplices[rng() % std::size(kSplices)]);
                    break;
                case 2:
                    text[at] = static_cast<char>(rng() % 256);
                    break;
                default:
                    text.insert(at, text.substr(rng() % text.size(), rng() % 64));
                    break;
            }
        }
        auto manifest = parse_mpd(base, text);
        if (!manifest)
            continue;
        ++read;
        for (const auto& rep : manifest->representations) {
            auto segments = expand_segments(*manifest, rep.key);
            if (!segments)
                continue;
            for (std::size_t i = 0; i < segments->media_segments.size() && i < 3; ++i) {
                EXPECT_FALSE(segments->media_segments.href(i).empty());
            }
        }
    }
    // Most damage still leaves a readable manifest; the walk must have run.
    EXPECT_GT(read, 100u);
}

}  // namespace
}  // namespace rurov::providers
