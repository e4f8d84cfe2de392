/*
 * Turns a language tag such as "pt_BR" into a three-letter ISO 639-2 code, or into nothing when it
 * names no usable language. The tag is trimmed, lowered and cut to its first subtag, whose length
 * then picks the path: two letters must be found in one table, while three letters are swapped
 * through a second table or passed on unchanged. Both tables are constant and searched by halving,
 * so calls share no changing state.
 */
#include "rurov/media/language.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "rurov/base/text.hpp"

namespace rurov::media {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// ISO 639-1 codes and the ISO 639-2 code of the same language, in the
// bibliographic form where the two forms differ (as Matroska and FFmpeg's
// own conversions write it). Sorted by the first code.
constexpr std::array<Pair, 184> kTwoLetter = {{
    {"aa", "aar"}, {"ab", "abk"}, {"ae", "ave"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"},
    {"an", "arg"}, {"ar", "ara"}, {"as", "asm"}, {"av", "ava"}, {"ay", "aym"}, {"az", "aze"},
    {"ba", "bak"}, {"be", "bel"}, {"bg", "bul"}, {"bh", "bih"}, {"bi", "bis"}, {"bm", "bam"},
    {"bn", "ben"}, {"bo", "tib"}, {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"ce", "che"},
    {"ch", "cha"}, {"co", "cos"}, {"cr", "cre"}, {"cs", "cze"}, {"cu", "chu"}, {"cv", "chv"},
    {"cy", "wel"}, {"da", "dan"}, {"de", "ger"}, {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"},
    {"el", "gre"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "baq"},
    {"fa", "per"}, {"ff", "ful"}, {"fi", "fin"}, {"fj", "fij"}, {"fo", "fao"}, {"fr", "fre"},
    {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"}, {"gu", "guj"},
    {"gv", "glv"}, {"ha", "hau"}, {"he", "heb"}, {"hi", "hin"}, {"ho", "hmo"}, {"hr", "hrv"},
    {"ht", "hat"}, {"hu", "hun"}, {"hy", "arm"}, {"hz", "her"}, {"ia", "ina"}, {"id", "ind"},
    {"ie", "ile"}, {"ig", "ibo"}, {"ii", "iii"}, {"ik", "ipk"}, {"io", "ido"}, {"is", "ice"},
    {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"}, {"jv", "jav"}, {"ka", "geo"}, {"kg", "kon"},
    {"ki", "kik"}, {"kj", "kua"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"},
    {"ko", "kor"}, {"kr", "kau"}, {"ks", "kas"}, {"ku", "kur"}, {"kv", "kom"}, {"kw", "cor"},
    {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"}, {"lg", "lug"}, {"li", "lim"}, {"ln", "lin"},
    {"lo", "lao"}, {"lt", "lit"}, {"lu", "lub"}, {"lv", "lav"}, {"mg", "mlg"}, {"mh", "mah"},
    {"mi", "mao"}, {"mk", "mac"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"}, {"ms", "may"},
    {"mt", "mlt"}, {"my", "bur"}, {"na", "nau"}, {"nb", "nob"}, {"nd", "nde"}, {"ne", "nep"},
    {"ng", "ndo"}, {"nl", "dut"}, {"nn", "nno"}, {"no", "nor"}, {"nr", "nbl"}, {"nv", "nav"},
    {"ny", "nya"}, {"oc", "oci"}, {"oj", "oji"}, {"om", "orm"}, {"or", "ori"}, {"os", "oss"},
    {"pa", "pan"}, {"pi", "pli"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"},
    {"rm", "roh"}, {"rn", "run"}, {"ro", "rum"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"},
    {"sc", "srd"}, {"sd", "snd"}, {"se", "sme"}, {"sg", "sag"}, {"si", "sin"}, {"sk", "slo"},
    {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"}, {"so", "som"}, {"sq", "alb"}, {"sr", "srp"},
    {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"},
    {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"}, {"tl", "tgl"},
    {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"}, {"tw", "twi"},
    {"ty", "tah"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"},
    {"vi", "vie"}, {"vo", "vol"}, {"wa", "wln"}, {"wo", "wol"}, {"xh", "xho"}, {"yi", "yid"},
    {"yo", "yor"}, {"za", "zha"}, {"zh", "chi"}, {"zu", "zul"},
}};

// The terminological ISO 639-2 codes that have a bibliographic form of
// their own. Sorted by the first code.
constexpr std::array<Pair, 20> kTerminological = {{
    {"bod", "tib"}, {"ces", "cze"}, {"cym", "wel"}, {"deu", "ger"}, {"ell", "gre"},
    {"eus", "baq"}, {"fas", "per"}, {"fra", "fre"}, {"hye", "arm"}, {"isl", "ice"},
    {"kat", "geo"}, {"mkd", "mac"}, {"mri", "mao"}, {"msa", "may"}, {"mya", "bur"},
    {"nld", "dut"}, {"ron", "rum"}, {"slk", "slo"}, {"sqi", "alb"}, {"zho", "chi"},
}};

// The table must be sorted by first code and have no unfilled entries: an array declared longer
// than its rows would end in empty strings, which break the order the search depends on. The view
// returned points into a string literal, so it stays valid after the call.
std::optional<std::string_view> look_up(std::span<const Pair> table, std::string_view code) {
    const auto it = std::lower_bound(table.begin(), table.end(), code,
                                     [](const Pair& p, std::string_view c) { return p.first < c; });
    // lower_bound gives the first entry not below the code, which need not be the code itself:
    // "xx" lands on "yi", and "zz" on the end, which must not be dereferenced.
    if (it == table.end() || it->first != code)
        return std::nullopt;
    return it->second;
}

// Expects lowered text, since capitals fail. Empty text passes, so the caller has to rule it out
// by length.
bool all_letters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::optional<std::string> iso639_2_language(std::string_view tag) {
    const std::string lower = text::ascii_lower(text::trim_white_space(tag));
    // Without a separator find_first_of gives npos and substr keeps the whole text. The result is
    // a view into `lower`, which therefore has to outlive it; "en-US" leaves "en", and "-en"
    // leaves an empty view.
    const std::string_view primary = std::string_view(lower).substr(0, lower.find_first_of("-_"));
    // Only the first subtag is tested, so the digits of "es-419" do no harm, while "e1" is turned
    // down here.
    if (!all_letters(primary))
        return std::nullopt;
    // A two-letter code missing from the table gives nothing, as there is no three-letter form to
    // fall back on.
    if (primary.size() == 2) {
        if (const auto code = look_up(kTwoLetter, primary))
            return std::string(*code);
        return std::nullopt;
    }
    // This also drops the empty subtag and single letters such as the "i" of "i-klingon". "und" is
    // the standard's code for an undetermined language, so it counts as no language.
    if (primary.size() != 3 || primary == "und")
        return std::nullopt;
    // "deu" becomes "ger" here, the same result as "de" gives above. "ger" itself isn't a key and
    // falls through.
    if (const auto code = look_up(kTerminological, primary))
        return std::string(*code);
    // Three letters are not checked against a list of known codes, so "qqq" comes back as it is.
    return std::string(primary);
}

}  // namespace rurov::media
