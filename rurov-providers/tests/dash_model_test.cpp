// Reading manifest text into the XMpd record tree.

#include <gtest/gtest.h>

#include <string>

#include "rurov/providers/dash_model.hpp"

namespace rurov::providers {
namespace {

// A failed read is recorded with its error text, but the test goes on with an empty XMpd. The
// message operand is evaluated only when the check fails, so error() is not touched on a good
// result.
XMpd read_ok(const std::string& text) {
    auto r = read_mpd_records(text);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(XMpd{});
}

// An unexpected success is recorded and gives an empty string. The caller's comparison with the
// expected text then fails too, and shows which input was accepted.
std::string read_error(const std::string& text) {
    auto r = read_mpd_records(text);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error();
}

// One AdaptationSet around the given Representation content.
std::string in_adaptation(const std::string& inner) {
    // The wrapper stays on one line and is 28 characters long (5 + 8 + 15), so `inner` begins at
    // column 29. The columns in the expected errors below count from there, and a change to this
    // text shifts them all.
    return "<MPD><Period><AdaptationSet>" + inner + "</AdaptationSet></Period></MPD>";
}

// One manifest sets the records' fields with distinct values where it can, so a value stored in
// the wrong field shows up as a mismatch.
TEST(DashModel, ReadsTheWholeTree) {
    const auto mpd = read_ok(R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S">
  <BaseURL>http://a/</BaseURL>
  <Period duration="PT10S" id="p0">
    <BaseURL> b/ </BaseURL>
    <SegmentList><Initialization sourceURL="i.mp4" range="0-99"/><SegmentURL media="s1" mediaRange="100-199"/></SegmentList>
    <AdaptationSet mimeType="video/mp4" contentType="video" lang="en" codecs="avc1" width="1280" height="720">
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>
      <SegmentTemplate media="$Number$.m4s" initialization="init.mp4" startNumber="0" timescale="90000"
                       duration="180000" presentationTimeOffset="5">
        <SegmentTimeline><S t="0" d="10" r="-1"/><S d="20"/></SegmentTimeline>
      </SegmentTemplate>
      <Representation id="v1" bandwidth="500000" width="640" height="360" codecs="avc1.42" mimeType="video/mp4">
        <BaseURL>v1/</BaseURL>
        <ContentProtection/>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>)");
    EXPECT_EQ(mpd.type, "static");
    EXPECT_EQ(mpd.media_presentation_duration, "PT10S");
    EXPECT_EQ(mpd.base_urls, std::vector<std::string>{"http://a/"});
    ASSERT_EQ(mpd.periods.size(), 1u);
    const auto& p = mpd.periods[0];
    EXPECT_EQ(p.duration, "PT10S");
    // The spaces around the address survive reading. Trimming, if it is wanted, is left to whoever
    // uses the record.
    EXPECT_EQ(p.base_urls, std::vector<std::string>{" b/ "});
    ASSERT_TRUE(p.segment_list);
    EXPECT_EQ(p.segment_list->initialization, (XInit{"i.mp4", "0-99"}));
    EXPECT_EQ(p.segment_list->segment_urls, (std::vector<XSegmentUrl>{{"s1", "100-199"}}));
    ASSERT_EQ(p.adaptation_sets.size(), 1u);
    const auto& a = p.adaptation_sets[0];
    EXPECT_EQ(a.mime_type, "video/mp4");
    EXPECT_EQ(a.content_type, "video");
    EXPECT_EQ(a.lang, "en");
    EXPECT_EQ(a.codecs, "avc1");
    EXPECT_EQ(a.width, 1280u);
    EXPECT_EQ(a.height, 720u);
    // The expected record is built from the scheme alone, so equality also shows that value="cenc"
    // leaves no trace in it.
    EXPECT_EQ(a.content_protections,
              (std::vector<XProtection>{{"urn:mpeg:dash:mp4protection:2011"}}));
    ASSERT_TRUE(a.segment_template);
    // The values are given by position, so reordering the record's fields would silently change
    // what is expected here. startNumber="0" must come out as a present 0, not as absent, and the
    // second S, which has just d, must show its other two values as absent rather than as 0.
    XTemplate expected_template{"$Number$.m4s",
                                "init.mp4",
                                0,
                                90000,
                                180000,
                                5,
                                XTimeline{{XS{0, 10, -1}, XS{std::nullopt, 20, std::nullopt}}}};
    EXPECT_EQ(*a.segment_template, expected_template);
    ASSERT_EQ(a.representations.size(), 1u);
    const auto& r = a.representations[0];
    EXPECT_EQ(r.id, "v1");
    EXPECT_EQ(r.bandwidth, 500000u);
    // The set's 1280x720 and the Representation's 640x360 both stay where they were written.
    // Reading does not merge one level into the other.
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 360u);
    EXPECT_EQ(r.codecs, "avc1.42");
    EXPECT_EQ(r.mime_type, "video/mp4");
    EXPECT_EQ(r.base_urls, std::vector<std::string>{"v1/"});
    // A ContentProtection without schemeIdUri still makes an entry, with an empty scheme. Dropping
    // it would hide that the element was there at all.
    EXPECT_EQ(r.content_protections, (std::vector<XProtection>{{""}}));
}

// Absent and empty are different results: an item that is not written is absent, while an element
// written without content is present with empty lists.
TEST(DashModel, EmptyElementsGiveAbsentItemsAndEmptyLists) {
    const auto mpd = read_ok(in_adaptation(""));
    const auto& a = mpd.periods.at(0).adaptation_sets.at(0);
    EXPECT_EQ(a, XAdaptation{});
    EXPECT_FALSE(mpd.type);
    const auto t = read_ok(in_adaptation("<SegmentTemplate><SegmentTimeline/></SegmentTemplate>"));
    const auto& tpl = t.periods[0].adaptation_sets[0].segment_template;
    ASSERT_TRUE(tpl);
    // The timeline must be present although it holds no S. A template with an empty timeline can
    // then be told from one that has no timeline.
    ASSERT_TRUE(tpl->segment_timeline);
    EXPECT_TRUE(tpl->segment_timeline->s.empty());
    // No default start number is filled in at this level, so later code can still see that the
    // attribute was missing.
    EXPECT_FALSE(tpl->start_number);
}

// The prefixes here are bound to different namespaces, and x: is bound to a foreign one, yet
// x:AdaptationSet and x:type are read like the plain names. The cenc attribute and child element
// match no field and are passed over.
TEST(DashModel, NamesMatchByLocalNameWhateverThePrefix) {
    const auto mpd = read_ok(
        R"(<dash:MPD xmlns:dash="urn:mpeg:dash:schema:mpd:2011" xmlns:cenc="urn:mpeg:cenc:2013"
        xmlns:x="urn:other" x:type="static">
      <dash:Period><x:AdaptationSet xml:lang="de" dash:lang="en">
        <dash:ContentProtection schemeIdUri="urn:a" cenc:default_KID="1234"><cenc:pssh>AAAA</cenc:pssh></dash:ContentProtection>
        <dash:Representation id="r"><dash:BaseURL>u</dash:BaseURL></dash:Representation>
      </x:AdaptationSet></dash:Period></dash:MPD>)");
    EXPECT_EQ(mpd.type, "static");
    const auto& a = mpd.periods.at(0).adaptation_sets.at(0);
    EXPECT_EQ(a.lang, "en");  // xml:lang never fills lang
    EXPECT_EQ(a.content_protections, (std::vector<XProtection>{{"urn:a"}}));
    EXPECT_EQ(a.representations.at(0).base_urls, std::vector<std::string>{"u"});

    // In the manifest above, lang="en" could also win merely by standing after xml:lang. With
    // xml:lang alone, an absent lang proves that it is ignored rather than overwritten.
    const auto only_xml_lang =
        read_ok(R"(<MPD><Period><AdaptationSet xml:lang="de"/></Period></MPD>)");
    EXPECT_FALSE(only_xml_lang.periods.at(0).adaptation_sets.at(0).lang);
}

// A template and an unknown Label stand between the Representations. Neither ends the list: all
// three are gathered in document order, and the template between them is still read.
TEST(DashModel, ListsGatherAcrossInterleavedSiblings) {
    const auto mpd = read_ok(in_adaptation(
        R"(<Representation id="a"/><SegmentTemplate media="m"/><Representation id="b"/><Label>x</Label><Representation id="c"/>)"));
    const auto& a = mpd.periods[0].adaptation_sets[0];
    ASSERT_EQ(a.representations.size(), 3u);
    EXPECT_EQ(a.representations[0].id, "a");
    EXPECT_EQ(a.representations[1].id, "b");
    EXPECT_EQ(a.representations[2].id, "c");
    EXPECT_EQ(a.segment_template->media, "m");
}

// An element that may occur once is refused at its second occurrence, and the error gives the
// position of that second one, its name as written and the parent it stands in.
TEST(DashModel, RepeatsAreRefused) {
    struct Case {
        const char* inner;
        const char* error;
    };
    // Columns are 29 plus whatever precedes the repeat: in the first case 23 characters of the
    // Representation tag and 18 of the first SegmentTemplate give 70. A list takes elements
    // written with the same prefix as its first, so dash:Representation after a plain
    // Representation counts as a second item and not as a continuation. An unprefixed nil="true"
    // does not make a template absent, so the later template there is a repeat.
    const Case cases[] = {
        {R"(<Representation id="a"><SegmentTemplate/><SegmentTemplate/></Representation>)",
         "элемент SegmentTemplate (строка 1, столбец 70): второй такой элемент внутри "
         "Representation не допускается"},
        {R"(<SegmentList/><SegmentList/>)",
         "элемент SegmentList (строка 1, столбец 43): второй такой элемент внутри AdaptationSet "
         "не допускается"},
        {R"(<SegmentList><Initialization/><Initialization/></SegmentList>)",
         "элемент Initialization (строка 1, столбец 59): второй такой элемент внутри SegmentList "
         "не допускается"},
        {R"(<SegmentTemplate><SegmentTimeline/><SegmentTimeline/></SegmentTemplate>)",
         "элемент SegmentTimeline (строка 1, столбец 64): второй такой элемент внутри "
         "SegmentTemplate не допускается"},
        {R"(<Representation id="a" x:width="1" y:width="2" xmlns:x="u:x" xmlns:y="u:y"/>)",
         "элемент Representation (строка 1, столбец 29): атрибут width указан дважды (с разными "
         "префиксами)"},
        {R"(<Representation id="a"/><dash:Representation id="b" xmlns:dash="u"/>)",
         "элемент dash:Representation (строка 1, столбец 53): второй такой элемент внутри "
         "AdaptationSet не допускается"},
        // A second template set aside behind a list is read after the list.
        {R"(<SegmentTemplate nil="true"/><Representation id="a"/><SegmentTemplate/>)",
         "элемент SegmentTemplate (строка 1, столбец 82): второй такой элемент внутри "
         "AdaptationSet не допускается"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(in_adaptation(c.inner)), c.error) << c.inner;
}

// The repeated template stands at column 71 (29 + 24 + 18) and the Representation without an id at
// 89. A reader that reported faults strictly in document order would name column 71.
TEST(DashModel, ListsAreReadBeforeSiblingsSetAsideBehindThem) {
    // The bad Representation comes later in the document than the repeated
    // template but belongs to the list opened first, so its failure wins.
    EXPECT_EQ(
        read_error(in_adaptation(
            R"(<Representation id="a"/><SegmentTemplate/><SegmentTemplate/><Representation/>)")),
        "элемент Representation (строка 1, столбец 89): нет атрибута id");
}

// A manifest of 3,000 adaptation sets over four lines each, written with
// CRLF line ends and indented, read whole; a fault in its last set, or in
// the middle one, is named at its own line and column (the element's "<",
// columns counted in bytes).
TEST(DashModel, AFaultDeepInALargeManifestNamesItsLineAndColumn) {
    // The manifest has to be large for this test: a position that drifts with each line end or
    // each element would still look right in a short text.
    constexpr int kSets = 3000;
    const std::string head = "<MPD>\r\n  <Period>\r\n";
    // Set `k` starts at line 3 + 4k; its Representation on the third line
    // of it, after six spaces.
    const auto set = [](int k, const std::string& representation) {
        // The index k goes into the width as well as into the default id, so the whole read can
        // check that every set came out in its place.
        return "    <AdaptationSet mimeType=\"video/mp4\"\r\n"
               "        width=\"" +
               std::to_string(k) + "\">\r\n      " + representation +
               "\r\n    </AdaptationSet>\r\n";
    };
    // Set number `faulty` gets `fault` in place of its normal Representation. An index of -1
    // matches no k and gives an intact manifest.
    const auto manifest = [&](int faulty, const std::string& fault) {
        std::string text = head;
        for (int k = 0; k < kSets; ++k)
            text += set(k, k == faulty ? fault
                                       : "<Representation id=\"r" + std::to_string(k) +
                                             "\" bandwidth=\"1\"/>");
        return text + "  </Period>\r\n</MPD>\r\n";
    };

    const XMpd whole = read_ok(manifest(-1, ""));
    ASSERT_EQ(whole.periods.size(), 1u);
    const auto& sets = whole.periods[0].adaptation_sets;
    ASSERT_EQ(sets.size(), static_cast<std::size_t>(kSets));
    // Comparing both width and id with k catches a set that was lost, doubled or swapped, which
    // the count alone would miss.
    for (int k = 0; k < kSets; ++k) {
        EXPECT_EQ(sets[k].width, static_cast<std::uint32_t>(k));
        ASSERT_EQ(sets[k].representations.size(), 1u);
        EXPECT_EQ(sets[k].representations[0].id, "r" + std::to_string(k));
    }

    struct Case {
        // Index of the set that carries the fault, counted from 0.
        int set;
        std::string fault;
        std::string error;  // after "элемент Representation (строка L, столбец 7)"
    };
    // The faults sit in the last, the middle and the first set. An error about an attribute's
    // value goes on with a comma and the attribute's name, while a missing or doubled attribute
    // follows a colon.
    const Case cases[] = {
        {kSets - 1, R"(<Representation id="x" bandwidth="fast"/>)",
         R"(, атрибут bandwidth: значение "fast" - не целое число от 0 до 18446744073709551615)"},
        {kSets / 2, R"(<Representation bandwidth="1"/>)", ": нет атрибута id"},
        {kSets - 1, R"(<Representation id="a" id="b"/>)", ": атрибут id указан дважды"},
        {0, R"(<Representation id="&bad;"/>)", R"(, атрибут id: неизвестная ссылка &bad;)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const int line = 3 + 4 * c.set + 2;
        EXPECT_EQ(
            read_error(manifest(c.set, c.fault)),
            "элемент Representation (строка " + std::to_string(line) + ", столбец 7)" + c.error);
    }
}

// Unlike other names, the nil marker is tied to its namespace: it counts when its prefix is bound
// to the XMLSchema-instance address.
TEST(DashModel, NilMarkerLeavesTheItemAbsent) {
    const std::string xsi = R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")";
    // The template always has media="m", so an absent result can come only from the marker in
    // `attrs`. The value is returned as a copy, since the manifest it was read from ends with the
    // call.
    auto tpl = [&](const std::string& attrs) {
        auto mpd =
            read_ok("<MPD" + xsi +
                    R"( xmlns:o="urn:other"><Period><AdaptationSet><SegmentTemplate media="m" )" +
                    attrs + "/></AdaptationSet></Period></MPD>");
        return mpd.periods.at(0).adaptation_sets.at(0).segment_template;
    };
    // The accepted values are exactly "true" and "1". "True" in another case, a nil from another
    // namespace and a nil without a prefix all leave the template present.
    EXPECT_FALSE(tpl(R"(xsi:nil="true")"));
    EXPECT_FALSE(tpl(R"(xsi:nil="1")"));
    EXPECT_TRUE(tpl(R"(xsi:nil="false")"));
    EXPECT_TRUE(tpl(R"(xsi:nil="True")"));
    EXPECT_TRUE(tpl(R"(o:nil="true")"));
    EXPECT_TRUE(tpl(R"(nil="true")"));
    // A nil element is passed over with its content, however broken.
    auto mpd = read_ok("<MPD" + xsi +
                       R"(><Period><SegmentList xsi:nil="true"><SegmentURL media="a"/>)"
                       R"(<Initialization/><Initialization/></SegmentList></Period></MPD>)");
    // Without the marker, the two Initialization elements would be refused as a repeat, so a
    // successful read shows that the content was skipped.
    EXPECT_FALSE(mpd.periods.at(0).segment_list);
}

// Both errors name the element that lacks the attribute. The S stands at column 63: 29 plus 17
// characters each for the SegmentTemplate and SegmentTimeline tags.
TEST(DashModel, MissingRequiredItems) {
    EXPECT_EQ(read_error(in_adaptation("<Representation bandwidth=\"1\"/>")),
              "элемент Representation (строка 1, столбец 29): нет атрибута id");
    EXPECT_EQ(
        read_error(in_adaptation(
            "<SegmentTemplate><SegmentTimeline><S t=\"1\"/></SegmentTimeline></SegmentTemplate>")),
        "элемент S (строка 1, столбец 63): нет атрибута d");
    // An id that is written but empty satisfies the requirement, so the check is for presence and
    // not for content.
    const auto mpd = read_ok(in_adaptation("<Representation id=\"\"/>"));
    EXPECT_EQ(mpd.periods[0].adaptation_sets[0].representations.at(0).id, "");
}

TEST(DashModel, Numbers) {
    struct Case {
        const char* attr;
        // The expected value when `error` is null. In the failing cases it is not looked at.
        std::optional<std::uint32_t> width;
        const char* error;
    };
    // Accepted are surrounding white space, also when written as character references, one leading
    // plus and leading zeros, up to 4294967295, the 32-bit maximum. One more, a sign without
    // digits, a unit, a fraction, hex or an exponent is refused. In the last case the message
    // escapes the quote, the backslash and the control character DEL, so the value it quotes stays
    // readable.
    const Case cases[] = {
        {R"(width=" 1280 ")", 1280, nullptr},
        {R"(width="+1280")", 1280, nullptr},
        {R"(width="001280")", 1280, nullptr},
        {R"(width="&#9;1280&#10;")", 1280, nullptr},
        {R"(width="4294967295")", 4294967295u, nullptr},
        {R"(width="")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "" - не целое число от 0 до 4294967295)"},
        {R"(width="4294967296")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "4294967296" - не целое число от 0 до 4294967295)"},
        {R"(width="1280px")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "1280px" - не целое число от 0 до 4294967295)"},
        {R"(width="-1")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "-1" - не целое число от 0 до 4294967295)"},
        {R"(width="+")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "+" - не целое число от 0 до 4294967295)"},
        {R"(width="1.0")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "1.0" - не целое число от 0 до 4294967295)"},
        {R"(width="0x10")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "0x10" - не целое число от 0 до 4294967295)"},
        {R"(width="1e3")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "1e3" - не целое число от 0 до 4294967295)"},
        {R"(width="a&quot;b\&#x7F;")", std::nullopt,
         R"(элемент Representation (строка 1, столбец 29), атрибут width: значение "a\"b\\\u{7f}" - не целое число от 0 до 4294967295)"},
    };
    for (const auto& c : cases) {
        const auto text = in_adaptation(std::string("<Representation id=\"r\" ") + c.attr + "/>");
        if (c.error) {
            EXPECT_EQ(read_error(text), c.error) << c.attr;
        } else {
            EXPECT_EQ(read_ok(text).periods[0].adaptation_sets[0].representations.at(0).width,
                      c.width)
                << c.attr;
        }
    }
    // bandwidth is read as 64 bits, so its error names a higher limit than width's does.
    EXPECT_EQ(
        read_error(in_adaptation(R"(<Representation id="r" bandwidth="-5"/>)")),
        R"(элемент Representation (строка 1, столбец 29), атрибут bandwidth: значение "-5" - не целое число от 0 до 18446744073709551615)");
    EXPECT_EQ(
        read_error(in_adaptation(R"(<SegmentTemplate duration="2.5"/>)")),
        R"(элемент SegmentTemplate (строка 1, столбец 29), атрибут duration: значение "2.5" - не целое число от 0 до 18446744073709551615)");
    // Builds a single S with the given r, the one signed number tested here, since -1 is a legal
    // repeat count.
    auto s = [&](const char* r) {
        return in_adaptation(std::string("<SegmentTemplate><SegmentTimeline><S d=\"1\" r=\"") + r +
                             "\"/></SegmentTimeline></SegmentTemplate>");
    };
    EXPECT_EQ(read_ok(s("-1"))
                  .periods[0]
                  .adaptation_sets[0]
                  .segment_template->segment_timeline->s.at(0)
                  .r,
              -1);
    // The lowest 64-bit value has no positive counterpart, so a reader that parsed the digits
    // first and then negated them would refuse it.
    EXPECT_EQ(read_ok(s("-9223372036854775808"))
                  .periods[0]
                  .adaptation_sets[0]
                  .segment_template->segment_timeline->s.at(0)
                  .r,
              std::numeric_limits<std::int64_t>::min());
    // One above the signed maximum. The error gives the signed range, not the unsigned one used
    // for the other numbers.
    EXPECT_EQ(
        read_error(s("9223372036854775808")),
        R"(элемент S (строка 1, столбец 63), атрибут r: значение "9223372036854775808" - не целое число от -9223372036854775808 до 9223372036854775807)");
    // The unsigned 64-bit maximum must pass. Reading it through a signed or floating type would
    // lose it.
    EXPECT_EQ(read_ok(in_adaptation(R"(<SegmentTemplate timescale="18446744073709551615"/>)"))
                  .periods[0]
                  .adaptation_sets[0]
                  .segment_template->timescale,
              18446744073709551615ull);
}

// The mimeType keeps its capitals and its trailing space, so code that compares types has to allow
// for both.
TEST(DashModel, TextsAreTakenAsWritten) {
    const auto mpd = read_ok(
        in_adaptation("<Representation id=\"r\" mimeType=\"Video/MP4 \" "
                      "codecs=\"a\tb\r\nc\rd&#9;e&#10;&amp;&lt;&gt;&apos;&quot;&#x41;\"/>"));
    const auto& r = mpd.periods[0].adaptation_sets[0].representations.at(0);
    EXPECT_EQ(r.mime_type, "Video/MP4 ");
    // Literal white space in an attribute becomes spaces, with CR LF giving one space and not two.
    // A tab or line feed written as a character reference stays itself, as XML's attribute rules
    // require.
    EXPECT_EQ(r.codecs, "a b c d\te\n&<>'\"A");
}

// The text is joined across the comment and the CDATA section. &amp; is resolved in plain text but
// kept literally inside CDATA, and unlike in an attribute the CR LF becomes one line feed. An
// empty BaseURL still adds an empty entry.
TEST(DashModel, BaseUrlText) {
    const auto mpd = read_ok(
        "<MPD><BaseURL a=\"1\">x&amp;<!-- c "
        "-->y<![CDATA[<&amp;>]]>\r\nz</BaseURL><BaseURL/></MPD>");
    EXPECT_EQ(mpd.base_urls, (std::vector<std::string>{"x&y<&amp;>\nz", ""}));
    // The position is that of the BaseURL (column 6, after <MPD>), not that of the child element
    // found in it.
    EXPECT_EQ(read_error("<MPD><BaseURL>a<b>c</b></BaseURL></MPD>"),
              "элемент BaseURL (строка 1, столбец 6): внутри стоит элемент <b>, а ожидается только "
              "адрес");
}

TEST(DashModel, ReferencesAndMalformedDocuments) {
    // In attributes that are read, an undefined entity, the character 0, a lone surrogate and a
    // bare ampersand each make the whole read fail.
    EXPECT_FALSE(read_mpd_records(in_adaptation(R"(<Representation id="&foo;"/>)")));
    EXPECT_FALSE(read_mpd_records(in_adaptation(R"(<Representation id="&#0;"/>)")));
    EXPECT_FALSE(read_mpd_records(in_adaptation(R"(<Representation id="&#xD800;"/>)")));
    EXPECT_FALSE(read_mpd_records(in_adaptation(R"(<Representation id="a&b"/>)")));
    // nbsp is an HTML entity. XML predefines just amp, lt, gt, apos and quot, so it is unknown
    // here.
    EXPECT_FALSE(read_mpd_records("<MPD><BaseURL>&nbsp;</BaseURL></MPD>"));
    EXPECT_FALSE(read_mpd_records("<MPD><Period></MPD>"));
    // A doubled attribute is refused even though `a` is not one the reader takes. A bad reference
    // in such an attribute, by contrast, is let through below.
    EXPECT_FALSE(read_mpd_records("<MPD a=\"1\" a=\"2\"/>"));
    EXPECT_FALSE(read_mpd_records(""));
    // Unread attributes and skipped elements are not looked into.
    const auto mpd =
        read_ok(in_adaptation(R"(<Representation id="r" foo="&bar;"/><Label x="&y;">&z;</Label>)"));
    EXPECT_EQ(mpd.periods[0].adaptation_sets[0].representations.size(), 1u);
}

// XML 1.0 forbids the character 1 even as a reference and XML 1.1 allows it, so the version in the
// declaration has to reach the code that resolves references.
TEST(DashModel, CharacterReferenceValidityFollowsTheXmlVersion) {
    EXPECT_FALSE(read_mpd_records(R"(<?xml version="1.0"?><MPD type="&#1;"/>)"));
    EXPECT_EQ(read_ok(R"(<?xml version="1.1"?><MPD type="&#1;"/>)").type, std::string("\x01"));
    // Under 1.1, NEL and LINE SEPARATOR are line ends too.
    EXPECT_EQ(read_ok("<?xml version=\"1.1\"?><MPD type=\"a\r\xC2\x85"
                      "b\xE2\x80\xA8"
                      "c\"/>")
                  .type,
              "a b c");
    // Without a declaration the 1.0 rules hold: NEL is an ordinary character, and its two UTF-8
    // bytes pass through unchanged.
    EXPECT_EQ(read_ok("<MPD type=\"a\xC2\x85"
                      "b\"/>")
                  .type,
              "a\xC2\x85"
              "b");
}

// The root's name is not checked, so <Foo> is read like <MPD>. Text before the root is an error
// that quotes the text, while a declaration, comments and a DOCTYPE with an internal subset are
// skipped.
TEST(DashModel, Root) {
    EXPECT_EQ(read_ok("<Foo type=\"static\"/>").type, "static");
    EXPECT_EQ(read_error("junk <MPD/>"), R"(перед корневым элементом стоит текст "junk")");
    EXPECT_TRUE(read_mpd_records(
        "<?xml version=\"1.0\"?>\n<!-- a --><!DOCTYPE MPD [<!ENTITY x \"y\">]>\n<MPD/>"));
}

}  // namespace
}  // namespace rurov::providers
