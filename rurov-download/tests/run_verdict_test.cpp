/*
 * Checks the two halves of judging a saved file against the runs it was made of. run_figures turns
 * the picture's listing, the laying and the runs' own length into RunFigures; run_verdict compares
 * such figures with a SavedPicture and returns either nothing, for agreement, or the sentence the
 * user reads. The tests do not chain the two: the figures given to run_verdict are written by hand
 * in the form run_figures returns. Both tests are tables whose rows differ in one circumstance,
 * with times in seconds.
 */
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
    // Each time is computed from the index rather than by adding 0.04 again and again, so errors
    // do not pile up. The added 0.5 rounds the count: 3.96 s must give 99 frames even if the
    // product falls just below 99.
    std::vector<double> out;
    for (int i = 0; i < static_cast<int>(seconds * 25 + 0.5); ++i)
        out.push_back(from + i / 25.0);
    return out;
}

// Joins the lists end to end, adding no times together and sorting nothing, so a case can hold
// frames out of order.
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each saved file measured against what its runs say: as long, each run's
// frames where they are laid, within a frame a run; else the first thing
// that disagrees, said as the user reads it.
TEST(RunVerdict, TheSavedFileAgainstItsRuns) {
    // Three runs of 4 s laid end to end, and the same on one clock.
    const RunFigures laid{{{4, 0}, {4, 4}, {4, 8}}, 12, 3, std::nullopt};
    // The empty positions say that the runs were not laid at known places. The length and the
    // total of frames can still be checked.
    const RunFigures one_clock{{{4, {}}, {4, {}}, {4, {}}}, 12, 3, std::nullopt};
    // Laid, their pieces' own clocks saying as much.
    RunFigures laid_own = laid;
    // The runs' own length is a second measure beside the laid 12 s; a small difference such as
    // this one must not count as disagreement.
    laid_own.own = 12.02;
    // A 4-s run of sound alone the listing gave a false frame: laid 0.04 s
    // long, as its pieces' own clocks do not say.
    const RunFigures misled{{{4, 0}, {0.04, 4}, {4, 4.04}}, 8.04, 3, 12};
    // Every refusal starts with this text and the comparison is exact, so the wording, the one
    // decimal of a length and run numbers counted from 1 are all held by the cases.
    const std::string disagrees = "Собранный файл не совпадает с потоком: ";
    struct Case {
        std::string name;
        RunFigures expected;
        SavedPicture saved;
        // False when sound alone was asked for: a file without frames is then right, and only the
        // lengths are judged.
        bool with_picture;
        std::optional<std::string> said;
    };
    // 300 frames, from 0 to 11.96 s: 100 for each run of `laid`.
    const auto right = frames(0, 12);
    // A wrong length or a wrong total is said ahead of a single run's count. The per-run count is
    // needed where both are right: the squashed case has 200 + 100 = 300 frames in 12 s, but the
    // 100 at 7.88 s fall into the second run, which then holds 200. Where the file states no
    // length, the laid one is held against the runs' own, so 8.04 against 12 is still refused.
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
        {"laid as its runs' own", laid_own, {12.1, true, right, 25}, true, std::nullopt},
        {"sound alone laid as its runs' own",
         laid_own,
         {12.05, false, {}, std::nullopt},
         false,
         std::nullopt},
        {"sound alone laid short of its runs' own",
         misled,
         {8, false, {}, std::nullopt},
         false,
         disagrees + "длина 8.0 с вместо 12.0 с"},
        {"laid short of its runs' own, with the picture",
         misled,
         {8.04, true, frames(0, 4) + frames(4, 0.04) + frames(4.04, 4), 25},
         true,
         disagrees + "длина 8.0 с вместо 12.0 с"},
        {"a run of sound alone longer on its own clock by a packet",
         RunFigures{{{4, 0}, {4, 8}}, 12, 3, 12.3},
         {12, true, frames(0, 4) + frames(8, 4), 25},
         true,
         std::nullopt},
        {"a run of sound alone lost, the runs' own telling",
         RunFigures{{{4, 0}, {4, 4}}, 8, 3, 12.3},
         {8, false, {}, std::nullopt},
         false,
         disagrees + "длина 8.0 с вместо 12.3 с"},
        {"a length not stated, laid short of its runs' own",
         misled,
         {std::nullopt, false, {}, std::nullopt},
         false,
         disagrees + "длина 8.0 с вместо 12.0 с"},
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
    // The middle run has no picture, yet it counts as a run: the figures expect 3 runs but only
    // two lengths.
    const PictureRuns picture{256, {first, std::nullopt, second}};
    Laying laying;
    laying.picture = {{{0, 1}, first}, {{2, 3}, second}};
    // The first picture now lasts 8 s in the laying, so the second starts at 8, while the listing
    // still gives the first run 4 s. This shows that positions come from the laying and lengths
    // from the listing.
    laying.picture[0].picture.shown.end += 4;  // the run of sound alone after it, held
    laying.seconds = 12;
    Laying before = laying;
    // Sound alone comes first for 2 s, which moves the positions from 0 and 8 to 2 and 10 and
    // leaves the total at 12. The copy is taken after the laying is filled, so nothing else
    // differs.
    before.picture_from = 2;
    Laying sound_alone;
    sound_alone.seconds = 12;
    struct Case {
        std::string name;
        std::optional<PictureRuns> picture;
        // Null stands for runs kept on one clock, which get no positions.
        const Laying* laying;
        std::optional<double> own;
        std::optional<RunFigures> expected;
    };
    // On one clock the total is the sum of the listed lengths, 4 + 4 = 8, and is left unset once a
    // run has no picture, as its length is unknown. The runs' own length is dropped there, even
    // when given as 8.5. Nothing at all comes back without a listed frame, or when the listing has
    // one picture and the laying two.
    const Case cases[] = {
        {"laid, a run of sound alone held", picture, &laying, std::nullopt,
         RunFigures{{{4, 0}, {4, 8}}, 12, 3, std::nullopt}},
        {"laid, its runs' own length", picture, &laying, 12.5,
         RunFigures{{{4, 0}, {4, 8}}, 12, 3, 12.5}},
        {"laid after sound alone", picture, &before, std::nullopt,
         RunFigures{{{4, 2}, {4, 10}}, 12, 3, std::nullopt}},
        {"one clock, a run without a picture", picture, nullptr, std::nullopt,
         RunFigures{{{4, {}}, {4, {}}}, std::nullopt, 3, std::nullopt}},
        {"one clock", PictureRuns{256, {first, second}}, nullptr, std::nullopt,
         RunFigures{{{4, {}}, {4, {}}}, 8, 2, std::nullopt}},
        {"one clock, which keeps the jumps the runs' own leave out",
         PictureRuns{256, {first, second}}, nullptr, 8.5,
         RunFigures{{{4, {}}, {4, {}}}, 8, 2, std::nullopt}},
        {"not listed", std::nullopt, &laying, 12, std::nullopt},
        {"no run with a frame", PictureRuns{256, {std::nullopt, std::nullopt}}, nullptr, 12,
         std::nullopt},
        {"sound alone", std::nullopt, &sound_alone, 12, std::nullopt},
        {"laid other than listed", PictureRuns{256, {first}}, &laying, 12, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_figures(c.picture, c.laying, c.own), c.expected) << c.name;
}

}  // namespace
}  // namespace rurov::download
