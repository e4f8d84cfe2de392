// The refusals of the manifest and playlist readers quote what they refuse,
// and what they refuse may be megabytes long: every refusal stays a few
// hundred bytes, and a bidi override in the quoted value comes out as an
// escape, never as the character that would reorder the row showing it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "rurov/providers/hls.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "rurov/testing/outside_values.hpp"

namespace rurov::providers {
namespace {

using rurov::testing::kOverride;
using rurov::testing::kOverrideShown;

// The most bytes a refusal may take: its own words and a few dozen
// characters of the value.
constexpr std::size_t kMostBytes = 1000;

// A thousand times kMostBytes, so a refusal that quoted such a value whole could not pass the size
// check.
constexpr std::size_t kMillion = 1'000'000;

// A million-character number with an override after its first digit.
const std::string kDigits = "1" + std::string(kOverride) + std::string(kMillion, '9');
// A million-character name (of an element, attribute or entity).
const std::string kName = "n" + std::string(kOverride) + std::string(kMillion, 'a');

// Dereferenced during static initialisation, which is fine as long as the literals parse. Both
// serve as the base address handed to the readers.
const url::Url kManifestUrl = *url::Url::parse("https://cdn.example/v/a.mpd");
const url::Url kPlaylistUrl = *url::Url::parse("https://cdn.example/v/index.m3u8");

// Text that unexpectedly parses yields a marker in angle brackets. The marker contains none of the
// phrases the rows look for, so the row fails and prints it.
std::string mpd_refusal(const std::string& text) {
    auto read = parse_mpd(kManifestUrl, text);
    return read ? std::string("<read>") : read.error().text();
}

// A manifest of one video Representation `rep` (its attributes and
// children), inside an AdaptationSet whose own attributes are `set`.
std::string manifest(const std::string& rep, const std::string& set = {},
                     const std::string& mpd = {}) {
    // `set` and `mpd` are pasted straight after a name or a closing quote, so a non-empty value
    // must begin with a space. `rep` may hold more than the Representation: some rows put a
    // SegmentTemplate in front of it.
    return "<MPD" + mpd + "><Period><AdaptationSet mimeType=\"video/mp4\"" + set + ">" + rep +
           "</AdaptationSet></Period></MPD>";
}

// The refusal of expanding `id` in a manifest that reads.
std::string segments_refusal(const std::string& text, const std::string& id) {
    // Two stages can refuse here. A failure to parse gets its own prefix and is cut to 200 bytes,
    // so it is not mistaken for the refusal of expand_segments that the row is after.
    auto read = parse_mpd(kManifestUrl, text);
    if (!read)
        return "<not read> " + read.error().text().substr(0, 200);
    auto expanded = expand_segments(*read, id);
    return expanded ? std::string("<expanded>") : expanded.error().text();
}

std::string playlist_refusal(const std::string& text) {
    auto read = parse_playlist(text, kPlaylistUrl);
    return read ? std::string("<read>") : read.error().text();
}

// Checks keys in two steps: the playlist has to read, and as a media playlist, before its keys go
// to check_hls_encryption. The markers tell a text that failed the first step from one whose keys
// were accepted.
std::string encryption_refusal(const std::string& text) {
    auto read = parse_playlist(text, kPlaylistUrl);
    if (!read || !std::holds_alternative<HlsMedia>(*read))
        return "<not a media playlist>";
    auto checked = check_hls_encryption(std::get<HlsMedia>(*read).keys);
    return checked ? std::string("<accepted>") : checked.error().text();
}

// The text is a single variant: the attributes go on the STREAM-INF line, and the address line
// that must follow it is supplied here.
std::string master(const std::string& stream_inf) {
    return "#EXTM3U\n#EXT-X-STREAM-INF:" + stream_inf + "\nv.m3u8\n";
}

// `lines` must end with a newline, because the ENDLIST tag is appended directly and would
// otherwise join the last line.
std::string media(const std::string& lines) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:4\n" + lines + "#EXT-X-ENDLIST\n";
}

// Each row plants one oversized value in an otherwise small document and returns the refusal it
// causes. The rows differ in where the value sits; the checks in the loop at the end are the same
// for all of them.
TEST(ReaderRefusals, QuoteAFewDozenCharactersAndShowABidiOverrideAsAnEscape) {
    // Starts with a space and closes the element, so a row can write "<SegmentTemplate", add
    // attributes of its own and then append this.
    const std::string template_tail = " timescale=\"1\" duration=\"2\" media=\"$Number$.m4s\"/>";
    struct Row {
        std::string what;
        std::string_view names;  // what the refusal is about, in its words
        // Deferred so that the megabyte texts are built one row at a time inside the loop, not all
        // together with the table.
        std::function<std::string()> refusal;
    };
    const Row rows[] = {
        {"DASH number attribute", "presentationTimeOffset: значение",
         [&] {
             return mpd_refusal(manifest("<SegmentTemplate presentationTimeOffset=\"" + kDigits +
                                         "\"" + template_tail + "<Representation id=\"v\"/>"));
         }},
        {"DASH entity name", "неизвестная ссылка",
         [&] {
             // The name stands between & and ; and is none of XML's predefined entities. The two
             // rows that follow vary this: a numeric reference with a non-digit inside, and a
             // reference with no closing semicolon.
             return mpd_refusal(manifest("<Representation id=\"v\" codecs=\"&" + kName + ";\"/>"));
         }},
        {"DASH character reference", "не на допустимый знак",
         [&] {
             return mpd_refusal(
                 manifest("<Representation id=\"v\" codecs=\"&#" + kDigits + ";\"/>"));
         }},
        {"DASH reference never closed", "не закрыта",
         [&] {
             return mpd_refusal(manifest("<Representation id=\"v\" codecs=\"&" + kName + "\"/>"));
         }},
        {"DASH repeated attribute name", "указан дважды",
         [&] {
             return mpd_refusal(
                 manifest("<Representation id=\"v\" " + kName + "=\"1\" " + kName + "=\"2\"/>"));
         }},
        {"DASH element name", "нет атрибута id",
         [&] { return mpd_refusal(manifest("<" + kName + ":Representation/>")); }},
        {"DASH list item under two prefixes inside a long-named element", "второй такой элемент",
         [&] {
             // The two Representations differ in prefix, none and x. The oversized name is the
             // prefix of the enclosing AdaptationSet, so it is the parent that the refusal has to
             // shorten.
             return mpd_refusal("<MPD><Period><" + kName +
                                ":AdaptationSet><Representation id=\"1\"/><x:Representation "
                                "id=\"2\"/></" +
                                kName + ":AdaptationSet></Period></MPD>");
         }},
        {"DASH element inside a BaseURL", "внутри стоит элемент",
         [&] {
             return mpd_refusal(manifest("<Representation id=\"v\"><BaseURL>a<" + kName +
                                         "/></BaseURL></Representation>"));
         }},
        {"DASH text before the root", "перед корневым элементом",
         [&] { return mpd_refusal(kName + manifest("<Representation id=\"v\"/>")); }},
        {"DASH BaseURL that does not join", "BaseURL «http://[",
         [&] {
             return mpd_refusal(manifest("<Representation id=\"v\"><BaseURL>http://[" + kName +
                                         "</BaseURL></Representation>"));
         }},
        {"DASH template identifier", "формат в шаблоне",
         [&] {
             // The format width is the oversized part, and the manifest itself must read, since
             // the refusal is expected from the expansion. A length of 10 s with 2 s segments
             // gives the template a finite number of segments, 5.
             return segments_refusal(
                 manifest(
                     "<Representation id=\"v\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
                     "media=\"$Number%0" +
                         kDigits + "d$.m4s\"/></Representation>",
                     {}, " mediaPresentationDuration=\"PT10S\""),
                 "v");
         }},
        {"DASH length in no fixed seconds", "Длительность «P1Y",
         [&] {
             // A year has no fixed number of seconds, so P1Y cannot be turned into a length. The
             // expected phrase includes the start of the value, which shows that the cut keeps its
             // beginning.
             return segments_refusal(
                 manifest("<SegmentTemplate" + template_tail + "<Representation id=\"v\"/>", {},
                          " mediaPresentationDuration=\"P1Y" + kName + "\""),
                 "v");
         }},
        {"DASH representation asked for that is not there", "не найдено",
         [&] { return segments_refusal(manifest("<Representation id=\"v\"/>"), kName); }},
        {"DASH representation without segments", "нет ни BaseURL",
         [&] {
             // The id is the long name and the same name is asked for, so the lookup succeeds and
             // the refusal is about the absent segments. The row before it asks for a name that is
             // not there.
             return segments_refusal(manifest("<Representation id=\"" + kName + "\"/>"), kName);
         }},
        {"HLS BANDWIDTH", "некорректный BANDWIDTH",
         [&] { return playlist_refusal(master("BANDWIDTH=" + kDigits)); }},
        {"HLS AVERAGE-BANDWIDTH", "AVERAGE-BANDWIDTH",
         [&] { return playlist_refusal(master("BANDWIDTH=1,AVERAGE-BANDWIDTH=" + kDigits)); }},
        {"HLS RESOLUTION", "RESOLUTION",
         [&] { return playlist_refusal(master("BANDWIDTH=1,RESOLUTION=" + kDigits)); }},
        {"HLS media sequence", "MEDIA-SEQUENCE",
         [&] { return playlist_refusal(media("#EXT-X-MEDIA-SEQUENCE:" + kDigits + "\n")); }},
        {"HLS segment duration", "#EXTINF",
         [&] { return playlist_refusal(media("#EXTINF:" + kDigits + ",\na.ts\n")); }},
        {"HLS byte range", "#EXT-X-BYTERANGE",
         [&] {
             // The EXTINF before it is valid, leaving the byte range as the value to refuse.
             return playlist_refusal(media("#EXTINF:4,\n#EXT-X-BYTERANGE:" + kDigits + "\na.ts\n"));
         }},
        {"HLS map byte range", "#EXT-X-MAP",
         [&] {
             return playlist_refusal(media("#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"" + kDigits +
                                           "\"\n#EXTINF:4,\na.ts\n"));
         }},
        {"HLS segment address", "Некорректная ссылка",
         [&] { return playlist_refusal(media("#EXTINF:4,\nhttp://[" + kName + "\n")); }},
        {"HLS key IV", "IV ключа",
         [&] {
             // The name begins with n, which is not a hexadecimal digit, so the IV is malformed as
             // well as far too long.
             return playlist_refusal(media("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x" + kName +
                                           "\n#EXTINF:4,\na.ts\n"));
         }},
        {"HLS key method", "METHOD=",
         [&] {
             // The parser has to let an unknown method through, because the refusal is expected
             // from the encryption check; a parse failure would return a marker without "METHOD=".
             return encryption_refusal(
                 media("#EXT-X-KEY:METHOD=" + kName + ",URI=\"k.bin\"\n#EXTINF:4,\na.ts\n"));
         }},
    };
    for (const auto& row : rows) {
        // Failure messages print only the first 300 bytes, so a refusal that did quote the whole
        // value would not flood the log.
        const std::string text = row.refusal();
        // Ties the refusal to the intended cause: a document rejected for some other reason could
        // also be short and would otherwise pass the size check.
        EXPECT_NE(text.find(row.names), std::string::npos)
            << row.what << ": " << text.substr(0, 300);
        // Counted in bytes, not characters: a Cyrillic letter takes two in UTF-8, so Russian
        // wording uses up the allowance twice as fast as ASCII.
        EXPECT_LE(text.size(), kMostBytes) << row.what << ": " << text.substr(0, 300);
        // The override is the second character of each planted value, so its escape shows both
        // that the start of the value was quoted and that it was escaped. The next check rules out
        // the raw character anywhere in the text.
        EXPECT_NE(text.find(kOverrideShown), std::string::npos)
            << row.what << ": " << text.substr(0, 300);
        EXPECT_EQ(text.find(kOverride), std::string::npos)
            << row.what << ": " << text.substr(0, 300);
        // The ellipsis marks the cut, so a reader can tell that the quoted value went on.
        EXPECT_NE(text.find("…"), std::string::npos) << row.what << ": " << text.substr(0, 300);
    }
}

}  // namespace
}  // namespace rurov::providers
