/*
 * Checks the layer that turns JSON values into C++ records and words its refusals. A small family
 * of records has readers built from read_struct, read_enum and read_tagged; each takes a value and
 * a context and returns a result or an error, which the enclosing reader passes on. The same
 * readers run in two ways: through read_value() on an already parsed value, where errors carry no
 * position, and through json::read_text() on raw text, where they usually do and where some
 * wordings differ. The last tests turn such errors into Russian with user_text() and compare whole
 * sentences.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rurov/base/json.hpp"

namespace json = rurov::json;

namespace {

// A small record family exercising every reader: scalars, an optional
// nested record, an enumeration, a list of pairs and a tagged record.
enum class Color { red, green, blue_sky };
// In the order of Color: read_color casts the index of the matched name straight to the
// enumeration, so "blueSky" at index 2 becomes blue_sky. Reordering one list without the other
// would silently change the colours read. Matching is exact, and "Red" is refused.
constexpr std::string_view kColorNames[] = {"red", "green", "blueSky"};

json::Result<Color> read_color(const json::Value& v, const json::Context& cx) {
    auto k = json::read_enum(v, cx, kColorNames);
    if (!k)
        return rurov::fail(k.error());
    return static_cast<Color>(*k);
}

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Lets the tests compare a whole optional<Size> with an expected value.
    bool operator==(const Size&) const = default;
};

// The pattern shared by the record readers here: a local with defaults, fields bound to its
// members by reference, and read_struct writing through them. On a refusal the half-filled local
// is dropped and just the error goes on.
json::Result<Size> read_size(const json::Value& v, const json::Context& cx) {
    Size s;
    // The string "struct Size" goes into messages as what was expected. The order of the fields
    // matters too: a record may be written as an array, and [1920,1080] fills width and then
    // height.
    auto st = json::read_struct(v, cx, "struct Size",
                                {json::field("width", s.width), json::field("height", s.height)});
    if (!st)
        return rurov::fail(st.error());
    return s;
}

// bytes and size may be missing or null and are then empty; the other members must be given,
// whatever their defaults here.
struct Rec {
    std::string name;
    std::optional<std::uint64_t> bytes;
    double ratio = 0;
    bool on = false;
    Color color = Color::red;
    std::optional<Size> size;
    std::vector<std::pair<std::string, std::string>> pairs;
};

json::Result<Rec> read_rec(const json::Value& v, const json::Context& cx) {
    Rec r;
    // The field order serves both the array form and the messages: of several missing fields the
    // first listed is reported, so {} complains about name. Fields of the program's own types take
    // their reader as a third argument; size uses optional_field so that read_size itself has to
    // deal with neither absence nor null.
    auto st = json::read_struct(
        v, cx, "struct Rec",
        {json::field("name", r.name), json::field("bytes", r.bytes), json::field("ratio", r.ratio),
         json::field("on", r.on), json::field("color", r.color, read_color),
         json::optional_field("size", r.size, read_size), json::field("pairs", r.pairs)});
    if (!st)
        return rurov::fail(st.error());
    return r;
}

// A case without fields: read_shape picks it by its tag alone.
struct Dot {};
struct Box {
    Color color = Color::red;
    std::uint32_t side = 0;
};
using Shape = std::variant<Dot, Box>;
// The order ties three things together: the index given to the callback in read_shape, the
// alternatives of Shape, and the index() values the tests expect.
constexpr std::string_view kShapeNames[] = {"dot", "box"};

// read_tagged finds the member "type", looks its value up in kShapeNames and calls back with the
// index and the remaining content. The callback stores its result in out and returns only a
// status.
json::Result<Shape> read_shape(const json::Value& v, const json::Context& cx) {
    Shape out;
    auto st = json::read_tagged(
        v, cx, "internally tagged enum Shape", "type", kShapeNames,
        [&](std::size_t index, const json::Value& rest, const json::Context& c) -> json::Status {
            // The rest is not looked at, so a dot may carry members that would be wrong for a box,
            // such as "side":"x".
            if (index == 0) {
                out = Dot{};
                return {};
            }
            // Filled locally and moved into out only after all fields were read.
            Box b;
            // The context c from the callback is passed on, not the outer cx, and it changes what
            // is accepted: under it a colour may be given by number, so "color":1 is green,
            // whereas read_color under of_value() refuses a number.
            auto s = json::read_struct(
                rest, c, "struct variant Shape::Box",
                {json::field("color", b.color, read_color), json::field("side", b.side)});
            if (!s)
                return s;
            out = b;
            return {};
        });
    if (!st)
        return rurov::fail(st.error());
    return out;
}

// Puts a Shape inside another record, which the position test needs because errors of nested
// tagged records are placed differently from top-level ones.
json::Result<Shape> read_holder(const json::Value& v, const json::Context& cx) {
    Shape shape;
    auto st = json::read_struct(v, cx, "struct Holder", {json::field("shape", shape, read_shape)});
    if (!st)
        return rurov::fail(st.error());
    return shape;
}

// Parses first and then reads, the way without positions. The text must be valid JSON, since just
// the reader's refusals are of interest. EXPECT is used because the fatal ASSERT macros need a
// function returning void.
template <class F>
auto read_value(const std::string& text, F reader) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return reader(v.value(), json::Context::of_value());
}

// The required members of Rec except name; bytes and size are left out as well. A test adds name
// and whatever it wants to spoil.
const std::string kBaseTail = R"("ratio":1,"on":true,"color":"red","pairs":[])";

// The given members come before the tail, so a fault in them is met before anything in the tail.
// They must not be empty, or the object would begin with a comma.
std::string with(const std::string& members) {
    return "{" + members + "," + kBaseTail + "}";
}

// For text mode the message includes the position, for value mode it is the bare sentence.
struct MessageCase {
    std::string text;
    std::string message;
};

TEST(JsonRead, RecordRefusalsInValueMode) {
    // Members are judged in document order and missing fields after them. So {"name":5,"name":"a"}
    // reports the wrong type and not the duplicate, and {"name":"a","ratio":"x"} reports ratio
    // although other fields are absent. A null still counts as given: bytes null and then 1 is a
    // duplicate. An integer outside the range is an "invalid value", but 5.0 or 1e3 for u64 is an
    // "invalid type", whole or not. Arrays that are too short and too long are worded differently.
    const MessageCase cases[] = {
        {"{" + kBaseTail + "}", "missing field `name`"},
        {R"({"name":"a","on":true,"color":"red","pairs":[]})", "missing field `ratio`"},
        {"{}", "missing field `name`"},
        {with(R"("name":"a","name":"b")"), "duplicate field `name`"},
        {with(R"("name":"a","bytes":null,"bytes":1)"), "duplicate field `bytes`"},
        {R"({"name":5,"name":"a"})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"a","name":"a"})", "duplicate field `name`"},
        {with(R"("name":"a","bytes":"5")"), "invalid type: string \"5\", expected u64"},
        {with(R"("name":"a","bytes":5.0)"), "invalid type: floating point `5.0`, expected u64"},
        {with(R"("name":"a","bytes":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("name":"a","bytes":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
        {with(R"("name":"a","bytes":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {with(R"("name":"a","bytes":-0)"), "invalid type: floating point `-0.0`, expected u64"},
        {with(R"("name":"a","bytes":true)"), "invalid type: boolean `true`, expected u64"},
        {with(R"("name":"a","size":{"width":4294967296,"height":1})"),
         "invalid value: integer `4294967296`, expected u32"},
        {with(R"("name":"a","size":{"width":-5,"height":1})"),
         "invalid value: integer `-5`, expected u32"},
        {with(R"("name":"a","size":{"width":1})"), "missing field `height`"},
        {with(R"("name":"a","size":[1])"),
         "invalid length 1, expected struct Size with 2 elements"},
        {with(R"("name":"a","size":"1x1")"), "invalid type: string \"1x1\", expected struct Size"},
        {R"({"name":"a","ratio":"x"})", "invalid type: string \"x\", expected f64"},
        {R"({"name":"a","ratio":null})", "invalid type: null, expected f64"},
        {R"({"name":"a","ratio":"a\"b\\\n\u0001\u007f"})",
         R"(invalid type: string "a\"b\\\n\u{1}\u{7f}", expected f64)"},
        {R"({"name":"a","ratio":1,"on":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"name":"a","ratio":1,"on":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string"},
        {R"({"name":{}})", "invalid type: map, expected a string"},
        {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"name":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"name":"a","color":"Red"})",
         "unknown variant `Red`, expected one of `red`, `green`, `blueSky`"},
        {R"({"name":"a","color":""})",
         "unknown variant ``, expected one of `red`, `green`, `blueSky`"},
        {R"({"name":"a","color":{"green":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"name":"a","color":{"green":{}}})", "invalid type: map, expected unit"},
        {R"({"name":"a","color":{}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","color":{"red":null,"green":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"a","color":{"Green":null}})",
         "unknown variant `Green`, expected one of `red`, `green`, `blueSky`"},
        {R"({"name":"a","color":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"name":"a","color":null})", "invalid type: null, expected string or map"},
        {R"({"name":"a","color":["red"]})", "invalid type: sequence, expected string or map"},
        {R"({"name":"a","pairs":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"a","pairs":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"name":"a","pairs":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"name":"a","pairs":[[]]})", "invalid length 0, expected a tuple of size 2"},
        {R"({"name":"a","pairs":[["a","b","c"]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"name":"a","pairs":[["a",1]]})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","pairs":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec"},
        {"null", "invalid type: null, expected struct Rec"},
        {"7", "invalid type: integer `7`, expected struct Rec"},
        {R"(["a",null,1.5,false,"blueSky",null])",
         "invalid length 6, expected struct Rec with 7 elements"},
        {R"(["a",null,1.5,false,"blueSky",null,[],1])",
         "invalid length 8, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct Rec with 7 elements"},
    };
    for (const auto& c : cases) {
        auto r = read_value(c.text, read_rec);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        // A parsed value is read without its text, so there is no line or column to report.
        EXPECT_FALSE(r.error().has_position()) << c.text;
    }
}

TEST(JsonRead, RecordAcceptsObjectAndPositionalForms) {
    // Everything a record tolerates at once: an unknown member with nested content, members in
    // another order, size as an array, a colour as an object with one null member, an integer for
    // a double, and the largest uint64.
    auto r =
        read_value(R"({"zz":[1,{"x":[]}],"pairs":[["Referer","https://a/"],["X","1"],["X","2"]],)"
                   R"("size":[1920,1080],"color":{"blueSky":null},"on":false,"ratio":-3,)"
                   R"("bytes":18446744073709551615,"name":"Привет"})",
                   read_rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->name, "Привет");
    EXPECT_EQ(r->bytes, 18446744073709551615u);
    EXPECT_EQ(r->ratio, -3.0);
    EXPECT_EQ(r->color, Color::blue_sky);
    EXPECT_EQ(r->size, (Size{1920, 1080}));
    ASSERT_EQ(r->pairs.size(), 3u);
    // The list of pairs keeps the repeated first text "X" and its order; it is not treated as a
    // map.
    EXPECT_EQ(r->pairs[2], (std::pair<std::string, std::string>{"X", "2"}));

    // An empty name is a name, while null for the two optional fields means absent.
    auto absent = read_value(with(R"("name":"","size":null,"bytes":null)"), read_rec);
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_FALSE(absent->bytes.has_value());
    EXPECT_FALSE(absent->size.has_value());

    // Zero must be told apart from absent, so the optional has to hold a value.
    auto zero = read_value(with(R"("name":"a","bytes":0)"), read_rec);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->bytes, 0u);

    // Array and object forms mix freely: the outer record is positional while size is an object,
    // here with height first to show that its names decide and not its order.
    auto positional =
        read_value(R"(["a",null,1.5,true,"green",{"height":2,"width":1},[]])", read_rec);
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_EQ(positional->color, Color::green);
    EXPECT_EQ(positional->size, (Size{1, 2}));
    EXPECT_FALSE(positional->bytes.has_value());
}

// Gives the offset just past the needle. Offsets count from 0 and columns from 1, so the same
// number is the column of the needle's last byte: a needle at offsets 7 to 9 gives 10. The
// parameter from skips earlier matches.
std::size_t after(const std::string& text, const std::string& needle, std::size_t from = 0) {
    const auto p = text.find(needle, from);
    EXPECT_NE(p, std::string::npos) << needle;
    return p + needle.size();
}

TEST(JsonRead, TextModeMessagesCarryPositions) {
    std::vector<MessageCase> cases;
    auto add = [&](const std::string& text, const std::string& message, std::size_t column) {
        cases.push_back({text, message + " at line 1 column " + std::to_string(column)});
    };
    {
        const std::string t = "{" + kBaseTail + "}";
        // A missing field is known only once the record closes, so the column is that of the
        // closing brace, the last byte of the text.
        add(t, "missing field `name`", t.size());
    }
    {
        const std::string t = with(R"("name":"a","name":"b")");
        // The search starts at 2 to pass over the first key, which begins at offset 1. The
        // duplicate is reported at the end of the second key, before its value is read.
        add(t, "duplicate field `name`", after(t, "\"name\"", 2));
    }
    {
        const std::string t = with(R"("name":"a","bytes":"5")");
        // A wrong scalar is reported at its last byte, here the closing quote.
        add(t, "invalid type: string \"5\", expected u64", after(t, "\"5\""));
    }
    {
        const std::string t = with(R"("name":"a","bytes":-1)");
        add(t, "invalid value: integer `-1`, expected u64", after(t, "-1"));
    }
    {
        const std::string t = with(R"("name":"a","bytes":null,"ratio":null)");
        // The needle includes the key because a null for bytes comes earlier and is accepted. The
        // second ratio in the tail is not reached.
        add(t, "invalid type: null, expected f64", after(t, "\"ratio\":null"));
    }
    {
        const std::string t = with(R"("name":[1])");
        // find() gives the offset of the bracket, which as a column is the byte before it, the
        // colon: a list is refused before its bracket is consumed, unlike a scalar.
        add(t, "invalid type: sequence, expected a string", t.find("[1]"));
    }
    {
        const std::string t = R"({"name":"a","color":"Red"})";
        add(t, "unknown variant `Red`, expected one of `red`, `green`, `blueSky`",
            after(t, "\"Red\""));
    }
    {
        const std::string t = R"({"name":"a","color":{"Green":null}})";
        // The unknown name is refused at the end of the key, so the null after it is not reached.
        add(t, "unknown variant `Green`, expected one of `red`, `green`, `blueSky`",
            after(t, "\"Green\""));
    }
    {
        // The streaming reader names nothing but a string or an object for an
        // enumeration, and refuses an object that is not {"name":null}.
        const std::string t = R"({"name":"a","color":5})";
        add(t, "expected value", after(t, "5"));
        const std::string e = R"({"name":"a","color":{}})";
        add(e, "expected value", after(e, "{}"));
        const std::string two = R"({"name":"a","color":{"red":null,"green":null}})";
        // The refusal falls on the end of the first member: a comma follows where the closing
        // brace has to come.
        add(two, "expected value", after(two, "\"red\":null"));
    }
    {
        const std::string t = R"({"name":"a","pairs":[["a","b","c"]]})";
        // The extra 1 turns the offset into the column of the quote that opens the third text.
        // Value mode says "expected fewer elements in array" for the same input; here reading
        // stops at the first surplus byte.
        add(t, "trailing characters", t.find("\"c\"") + 1);
    }
    {
        const std::string t = R"(["a",null,1.5,false,"blueSky",null,[],1])";
        // The surplus 1 stands just before the closing bracket, so its column is the length less
        // one. The short array below is reported at its closing bracket, where its length becomes
        // known.
        add(t, "trailing characters", t.size() - 1);
        const std::string s = R"(["a",null,1.5,false,"blueSky",null])";
        add(s, "invalid length 6, expected struct Rec with 7 elements", s.size());
    }
    {
        const std::string t = with(R"("name":"a","size":{"width":1})");
        // The brace that closes the inner record is meant, not the end of the whole text.
        add(t, "missing field `height`", after(t, "{\"width\":1}"));
    }
    for (const auto& c : cases) {
        auto r = json::read_text<Rec>(c.text, read_rec);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }

    // The third line is "bytes":-1}, where the key takes 7 bytes, the colon is the 8th and the
    // number ends at 10. The error carries line and column as numbers besides the message.
    auto multi = json::read_text<Rec>("{\n\"name\":\"a\",\n\"bytes\":-1}", read_rec);
    ASSERT_FALSE(multi.has_value());
    EXPECT_EQ(multi.error().message,
              "invalid value: integer `-1`, expected u64 at line 3 column 10");
    EXPECT_EQ(multi.error().line, 3u);
    EXPECT_EQ(multi.error().column, 10u);

    // The record itself is complete and valid; the text after it is what gets refused.
    auto trailing = json::read_text<Rec>(with(R"("name":"a")") + " x", read_rec);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_TRUE(trailing.error().message.starts_with("trailing characters at line 1 column "));

    // Blanks, tabs and line ends around the record are allowed.
    auto ok = json::read_text<Rec>(" \n" + with(R"("name":"a")") + "\r\n\t ", read_rec);
    EXPECT_TRUE(ok.has_value());
}

// Covers both the choice of a case by its tag and the looser rules for the fields read after it.
TEST(JsonRead, TaggedRecords) {
    struct Ok {
        std::string text;
        std::size_t index;
        Color color;
        std::uint32_t side;
    };
    // The tag may stand anywhere in an object, even last, but comes first in an array, with the
    // fields of the case after it. A colour may be written as {"blueSky":{}}, where the empty
    // object passes for null; the plain record test above refuses that form.
    const Ok oks[] = {
        {R"({"type":"dot"})", 0, Color::red, 0},
        {R"({"type":"dot","side":"x","color":5})", 0, Color::red, 0},
        {R"({"side":3,"color":"green","type":"box"})", 1, Color::green, 3},
        {R"({"type":"box","color":1,"side":1})", 1, Color::green, 1},
        {R"({"type":"box","color":{"blueSky":{}},"side":1})", 1, Color::blue_sky, 1},
        {R"({"type":"box","color":{"blueSky":null},"side":1,"other":[1]})", 1, Color::blue_sky, 1},
        {R"(["box","green",4])", 1, Color::green, 4},
        {R"(["dot",1,2])", 0, Color::red, 0},
    };
    for (const auto& c : oks) {
        auto r = read_value(c.text, read_shape);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        ASSERT_EQ(r->index(), c.index) << c.text;
        // A dot has no colour or side, and std::get<Box> would throw on it; for the dot rows those
        // columns are fillers.
        if (c.index == 1) {
            EXPECT_EQ(std::get<Box>(*r).color, c.color) << c.text;
            EXPECT_EQ(std::get<Box>(*r).side, c.side) << c.text;
        }
    }

    // The tag is judged as soon as it is met, so an unknown "Dot" is reported before the second
    // "type". In arrays the length leaves out the tag: ["box","red"] has length 1 and
    // ["box","red",3,4] has 3. A colour number must be below 3, and a negative one is not taken as
    // an index at all but refused as a wrong type.
    const MessageCase refusals[] = {
        {R"({"type":"box","color":"red"})", "missing field `side`"},
        {R"({})", "missing field `type`"},
        {R"({"color":"red"})", "missing field `type`"},
        {R"({"type":"dot","type":"dot"})", "duplicate field `type`"},
        {R"({"type":"Dot","type":"dot"})", "unknown variant `Dot`, expected `dot` or `box`"},
        {R"({"type":"Dot"})", "unknown variant `Dot`, expected `dot` or `box`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"(["box","red"])",
         "invalid length 1, expected struct variant Shape::Box with 2 elements"},
        {R"(["box","red",3,4])", "invalid length 3, expected 2 elements in sequence"},
        {R"([])", "missing field `type`"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"box","color":3,"side":1})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"type":"box","color":-1,"side":1})",
         "invalid type: integer `-1`, expected string or map"},
        {R"({"type":"box","color":{"red":1},"side":1})",
         "invalid type: integer `1`, expected unit"},
        {R"({"type":"box","color":"red","side":1,"side":2})", "duplicate field `side`"},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum Shape"},
        {"null", "invalid type: null, expected internally tagged enum Shape"},
    };
    for (const auto& c : refusals) {
        auto r = read_value(c.text, read_shape);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(JsonRead, TaggedRecordPositionsInText) {
    // Fields of the case are read after the record was taken in whole: at the
    // top level their refusals carry no position, inside another record the
    // position of the tagged record's end.
    auto top = json::read_text<Shape>(R"({"type":"box","color":"red"})", read_shape);
    ASSERT_FALSE(top.has_value());
    // The comparison is exact, so it also proves that no position was appended.
    EXPECT_EQ(top.error().message, "missing field `side`");

    const std::string nested = R"({"shape":{"type":"box","color":"red"}})";
    auto in_record = json::read_text<Shape>(nested, read_holder);
    ASSERT_FALSE(in_record.has_value());
    // The text ends with two closing braces; the length less one is the column of the inner one,
    // which closes the tagged record.
    EXPECT_EQ(in_record.error().message,
              "missing field `side` at line 1 column " + std::to_string(nested.size() - 1));

    // Faults of the tag itself do carry positions, since they are found while the text is being
    // read: 13 is the end of "Box", 20 the end of the second "type" key. A missing tag is reported
    // where the record closes, at 7 for {"a":1}.
    const MessageCase tag_cases[] = {
        {R"({"type":"Box"})", "unknown variant `Box`, expected `dot` or `box` at line 1 column 13"},
        {R"({"a":1})", "missing field `type` at line 1 column 7"},
        {R"({"type":"dot","type":"box"})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"dot"} x)", "trailing characters at line 1 column 16"},
        {R"([])", "missing field `type` at line 1 column 2"},
    };
    for (const auto& c : tag_cases) {
        auto r = json::read_text<Shape>(c.text, read_shape);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

// The list of names changes its form with its length: one stands alone, two are joined by "or",
// and three or more take "one of", as the colour messages above show.
TEST(JsonRead, MessageHelpers) {
    constexpr std::string_view kOne[] = {"a"};
    constexpr std::string_view kTwo[] = {"a", "b"};
    EXPECT_EQ(json::unknown_variant("x", kOne), "unknown variant `x`, expected `a`");
    EXPECT_EQ(json::unknown_variant("x", kTwo), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(json::unexpected(json::Value(0.5)), "floating point `0.5`");
    EXPECT_EQ(json::unexpected(json::Value(std::int64_t{-7})), "integer `-7`");
}

// A refused value of megabytes is quoted by its first 60 characters only,
// cut between two UTF-8 sequences, never inside one.
TEST(JsonRead, ALongOffendingValueIsQuotedShort) {
    std::string cyrillic;
    for (int i = 0; i < 100'000; ++i)
        cyrillic += "я";
    // The letter takes two bytes in UTF-8, so 60 characters are 120 bytes. A limit counted in
    // bytes would give a quote half as long and fail here.
    const std::string sixty_ya = cyrillic.substr(0, 120);
    // Takes the reader chosen by type, Reader<std::uint64_t>, and hands it a value built in code,
    // so no parsing is involved.
    auto refused =
        json::Reader<std::uint64_t>::read(json::Value(cyrillic), json::Context::of_value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid type: string \"" + sixty_ya + "…\", expected u64");
    // Exactly 60 characters are quoted whole; 61 are cut.
    EXPECT_EQ(json::unexpected(json::Value(std::string(60, 'a'))),
              "string \"" + std::string(60, 'a') + "\"");
    EXPECT_EQ(json::unexpected(json::Value(std::string(61, 'a'))),
              "string \"" + std::string(60, 'a') + "…\"");
    constexpr std::string_view kOne[] = {"a"};
    // A refused name is shortened by the same rule as a refused value, with the ellipsis inside
    // the quotes, while the permitted names follow in full.
    EXPECT_EQ(json::unknown_variant(std::string(5'000'000, 'x'), kOne),
              "unknown variant `" + std::string(60, 'x') + "…`, expected `a`");
}

// Every refusal is worded for the user in Russian from its parts: what is
// wrong, the member by its key as written, and the line and column; the
// reader's English stays out.
TEST(JsonRead, RefusalsReadInRussianWithTheFieldAndThePlace) {
    struct Entry {
        std::string name;
        std::optional<std::uint32_t> size;
    };
    // Returns a one-element vector instead of a bare Entry, and spells out the result type on both
    // paths because a lambda's returns must agree in type.
    const auto read_entry = [](const json::Value& v, const json::Context& cx) {
        Entry e;
        auto st = json::read_struct(v, cx, "struct Entry",
                                    {json::field("name", e.name), json::field("size", e.size)});
        if (!st)
            return json::Result<std::vector<Entry>>(rurov::fail(std::move(st.error())));
        return json::Result<std::vector<Entry>>(std::vector<Entry>{e});
    };
    // read_vector collects what read_entry gives for each element, hence the vector of vectors
    // that read_text is asked for below.
    const auto read_list = [&](const json::Value& v, const json::Context& cx) {
        return json::read_vector<std::vector<Entry>>(v, cx, read_entry);
    };
    struct Case {
        std::string text;
        std::string russian;
    };
    // Syntax faults and refused fields go through the same wording. The field is named where its
    // value was refused, and the range comes from its type: size is a uint32, so 0 to 4294967295.
    // For an object in place of the list the refusal comes before the first byte is consumed;
    // there is no column to name, and the sentence says "at its beginning" instead.
    const Case cases[] = {
        {R"([{"name":"a)", "данные обрываются внутри текста в кавычках (строка 1, столбец 11)"},
        {R"([{"name":12345}])",
         "поле «name»: ожидается текст в кавычках, а стоит число 12345 (строка 1, столбец 14)"},
        {"[\n{\"size\":1}]", "нет обязательного поля «name» (строка 2, столбец 10)"},
        {R"([{"name":"a","size":1e999}])", "число слишком велико (строка 1, столбец 25)"},
        {R"([{"name":"a","size":-1}])",
         "поле «size»: ожидается целое число от 0 до 4294967295, а стоит число -1 (строка 1, "
         "столбец 22)"},
        {R"([{"name":"a","name":"b"}])", "поле «name» указано дважды (строка 1, столбец 19)"},
        {R"([["a"]])", "в списке неверное число элементов: 1, а нужно 2 (строка 1, столбец 6)"},
        {R"({"name":"a"})", "ожидается список, а стоит объект (строка 1, в её начале)"},
        {R"([{"name":"a"}] x)", "лишние знаки после конца данных (строка 1, столбец 16)"},
        {R"([{"name":"a",}])", "лишняя запятая перед закрывающей скобкой (строка 1, столбец 14)"},
    };
    for (const auto& c : cases) {
        auto refused = json::read_text<std::vector<std::vector<Entry>>>(c.text, read_list);
        ASSERT_FALSE(refused) << c.text;
        // On a mismatch the English message is printed as well, which shows whether the reader or
        // the translation went astray.
        EXPECT_EQ(json::user_text(refused.error()), c.russian)
            << c.text << " (" << refused.error().message << ")";
    }
    // Read from a parsed argument, without positions.
    constexpr std::string_view kNames[] = {"mp4", "mkv"};
    // Without a position the sentence simply ends, with no brackets after it, and the permitted
    // names are listed in their given order.
    auto variant = json::read_enum(json::Value("avi"), json::Context::of_value(), kNames);
    ASSERT_FALSE(variant);
    EXPECT_EQ(json::user_text(variant.error()), "неизвестное значение «avi», допустимы: mp4, mkv");
}

// What each reader expected is worded for the user from its kind: a value of
// the wrong kind given to every reader, read from a parsed argument.
TEST(JsonRead, EveryExpectationIsWordedForTheUser) {
    const json::Context value = json::Context::of_value();
    // The mode under which an enumeration may be given by its number; the one case using it below
    // expects a number from 0 to 1, as there are two names.
    const json::Context content{json::Mode::content, {}};
    constexpr std::string_view kNames[] = {"mp4", "mkv"};
    // Generic because the readers return different result types. If a reader accepts its value,
    // the marker "<read>" fails the comparison instead of error() being called on a success.
    const auto text = [](const auto& refused) {
        return refused ? std::string("<read>") : json::user_text(refused.error());
    };
    // The two strings exist just to be bound to fields. Only the status leaves the lambda, so no
    // reference to them outlives the call.
    const auto record = [&](const json::Value& v) {
        std::string name;
        std::string kind;
        return json::read_struct(v, value, "struct Entry",
                                 {json::field("name", name), json::field("kind", kind)});
    };
    // The callback accepts whatever it gets, so a refusal can come only from read_tagged itself,
    // over the shape of the record or its tag.
    const auto tagged = [&](const json::Value& v) {
        return json::read_tagged(
            v, value, "internally tagged enum Shape", "type", kNames,
            [](std::size_t, const json::Value&, const json::Context&) { return json::Status{}; });
    };
    // Both keys are valid names, which leaves their number as the single thing wrong.
    json::Value two_keys = json::Value::object();
    two_keys.set("mp4", json::Value());
    two_keys.set("mkv", json::Value());
    json::Value wrong_tag = json::Value::object();
    wrong_tag.set("type", json::Value(std::uint64_t{1}));
    // Serves twice as an array that is one element short: for a pair of texts and for a record of
    // two fields. The record's message adds how many are needed, the pair's does not.
    const json::Value one_name = json::Value::array({json::Value("a")});
    // The readers run while this table is being built; the loop below merely compares the finished
    // sentences. Each value is wrong in one way for its reader: 5000000000, for instance, is a
    // fine integer but exceeds 4294967295, the largest uint32.
    const struct {
        std::string what;
        std::string russian;
    } cases[] = {
        {text(json::read_string(json::Value(true), value)),
         "ожидается текст в кавычках, а стоит true"},
        {text(json::read_u64(json::Value("5"), value)),
         "ожидается целое число от 0 до 18446744073709551615, а стоит текст \"5\""},
        {text(json::read_u32(json::Value(std::uint64_t{5'000'000'000}), value)),
         "ожидается целое число от 0 до 4294967295, а стоит число 5000000000"},
        {text(json::read_f64(json::Value("5"), value)), "ожидается число, а стоит текст \"5\""},
        {text(json::read_bool(json::Value("yes"), value)),
         "ожидается true или false, а стоит текст \"yes\""},
        {text(json::read_unit(json::Value(false), value)), "ожидается null, а стоит false"},
        {text(json::read_vector<int>(
             json::Value("x"), value,
             [](const json::Value&, const json::Context&) { return json::Result<int>(0); })),
         "ожидается список, а стоит текст \"x\""},
        {text(json::read_string_pair(json::Value("x"), value)),
         "ожидается список из двух текстов, а стоит текст \"x\""},
        {text(json::read_string_pair(one_name, value)), "в списке неверное число элементов: 1"},
        {text(json::read_enum(two_keys, value, kNames)),
         "ожидается объект с одним ключом, а стоит объект"},
        {text(json::read_enum(json::Value(std::uint64_t{7}), content, kNames)),
         "ожидается номер от 0 до 1, а стоит число 7"},
        {text(json::read_enum(json::Value(true), value, kNames)),
         "ожидается текст в кавычках, а стоит true"},
        {text(tagged(wrong_tag)), "ожидается текст в кавычках, а стоит число 1"},
        {text(tagged(json::Value(true))), "ожидается объект, а стоит true"},
        {text(record(json::Value(true))), "ожидается объект, а стоит true"},
        {text(record(one_name)), "в списке неверное число элементов: 1, а нужно 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.what, c.russian);
}

}  // namespace
