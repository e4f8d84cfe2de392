#include "run_verdict.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_laying.hpp"

namespace rurov::download {
namespace {

using media::PictureRuns;
using media::RunPicture;
using media::SavedPicture;

// `seconds` of frames at 25 a second from `from`.
std::vector<double> frames(double from, double seconds) {
    std::vector<double> out;
    for (int i = 0; i < static_cast<int>(seconds * 25 + 0.5); ++i)
        out.push_back(from + i / 25.0);
    return out;
}

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each saved file measured against what its runs say: as long, each run's
// frames where they are laid, within a frame a run; else the first thing
// that disagrees, said as the user reads it.
TEST(RunVerdict, TheSavedFileAgainstItsRuns) {
    // Three runs of 4 s laid end to end, and the same on one clock.
    const RunFigures laid{{{4, 0}, {4, 4}, {4, 8}}, 12, 3};
    const RunFigures one_clock{{{4, {}}, {4, {}}, {4, {}}}, 12, 3};
    const std::string disagrees = "Собранный файл не совпадает с потоком: ";
    struct Case {
        std::string name;
        RunFigures expected;
        SavedPicture saved;
        bool with_picture;
        std::optional<std::string> said;
    };
    const auto right = frames(0, 12);
    const Case cases[] = {
        {"as its runs", laid, {12, true, right, 25}, true, std::nullopt},
        {"a frame a run off, the sound a little longer",
         laid,
         {12.1, true, frames(0, 3.96) + frames(4, 3.96) + frames(8, 4.04), 25},
         true,
         std::nullopt},
        {"starting at the reordering delay",
         laid,
         {12.08, true, frames(0.08, 12), 25},
         true,
         std::nullopt},
        {"a jump kept inside a run",
         laid,
         {24, true, frames(0, 10) + frames(22, 2), 25},
         true,
         disagrees + "длина 24.0 с вместо 12.0 с"},
        {"a run's frames lost",
         laid,
         {12, true, frames(0, 4) + frames(8, 4), 25},
         true,
         disagrees + "кадров 200 вместо 300"},
        {"a run squashed into an instant",
         laid,
         {12, true, frames(0, 8) + std::vector<double>(100, 7.88), 25},
         true,
         disagrees + "кадров в прогоне 2 — 200 вместо 100"},
        {"a run's frames late by a hole",
         laid,
         {12, true, frames(0, 4) + frames(5, 3) + frames(8, 5), 25},
         true,
         disagrees + "кадров в прогоне 2 — 75 вместо 100"},
        {"no picture at all",
         laid,
         {12, false, {}, std::nullopt},
         true,
         disagrees + "кадров 0 вместо 300"},
        {"sound alone asked for", laid, {12.05, false, {}, std::nullopt}, false, std::nullopt},
        {"sound alone too long",
         laid,
         {13, false, {}, std::nullopt},
         false,
         disagrees + "длина 13.0 с вместо 12.0 с"},
        {"one clock as its runs", one_clock, {12, true, right, 25}, true, std::nullopt},
        {"one clock, a jump between runs",
         one_clock,
         {1010, true, frames(0, 8) + frames(1006, 4), 25},
         true,
         disagrees + "длина 1010.0 с вместо 12.0 с"},
        {"a length not stated", laid, {std::nullopt, true, right, 25}, true, std::nullopt},
        {"a rate not told, read from the frames",
         laid,
         {12, true, frames(0, 4) + frames(8, 4), std::nullopt},
         true,
         disagrees + "кадров 200 вместо 300"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_verdict(c.expected, c.saved, c.with_picture), c.said) << c.name;
}

// What a stream's runs say its file holds, from its picture's listing and
// its laying: nothing where what it holds is not known.
TEST(RunVerdict, FiguresOfTheRuns) {
    const RunPicture first{{10, 14}, 10};
    const RunPicture second{{100, 104}, 100};
    const PictureRuns picture{256, {first, std::nullopt, second}};
    Laying laying;
    laying.picture = {{{0, 1}, first}, {{2, 3}, second}};
    laying.picture[0].picture.shown.end += 4;  // the run of sound alone after it, held
    laying.seconds = 12;
    Laying before = laying;
    before.picture_from = 2;
    Laying sound_alone;
    sound_alone.seconds = 12;
    struct Case {
        std::string name;
        std::optional<PictureRuns> picture;
        const Laying* laying;
        std::optional<RunFigures> expected;
    };
    const Case cases[] = {
        {"laid, a run of sound alone held", picture, &laying, RunFigures{{{4, 0}, {4, 8}}, 12, 3}},
        {"laid after sound alone", picture, &before, RunFigures{{{4, 2}, {4, 10}}, 12, 3}},
        {"one clock, a run without a picture", picture, nullptr,
         RunFigures{{{4, {}}, {4, {}}}, std::nullopt, 3}},
        {"one clock", PictureRuns{256, {first, second}}, nullptr,
         RunFigures{{{4, {}}, {4, {}}}, 8, 2}},
        {"not listed", std::nullopt, &laying, std::nullopt},
        {"no run with a frame", PictureRuns{256, {std::nullopt, std::nullopt}}, nullptr,
         std::nullopt},
        {"sound alone", std::nullopt, &sound_alone, std::nullopt},
        {"laid other than listed", PictureRuns{256, {first}}, &laying, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_figures(c.picture, c.laying), c.expected) << c.name;
}

}  // namespace
}  // namespace rurov::download
