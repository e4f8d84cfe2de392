#pragma once

// Strict JSON: a parser that keeps object members in document order (duplicates
// included) with their source positions, a typed record-reading layer on top of
// it whose refusals use the standard reader messages ("missing field `title`",
// "invalid type: string \"5\", expected u64", ...), and a compact writer.
//
// Reading modes. The same record can be read from a value that was parsed from
// command arguments (Mode::value: no positions in messages) or straight from
// stored text (Mode::text: messages end in " at line {} column {}"). Inside a
// tagged record the case's fields are read in Mode::content, which accepts a
// few extra enumeration forms and never carries positions of its own.
//
// Duplicate keys are refused by the record readers in every mode (the parser
// keeps them so that they can be).
//
// A record reader, as the consumers write them:
//
//   Result<Item> read_item(const Value& v, const Context& cx) {
//       Item item;
//       auto st = read_struct(v, cx, "struct Item",
//                             {field("id", item.id),                 // required text
//                              field("size", item.size),             //
//                              std::optional<std::uint64_t> field("kind", item.kind, read_kind), //
//                              own reader optional_field("box", item.box, read_box)});
//       if (!st) return rurov::fail(std::move(st.error()));
//       return item;
//   }
//   ... read_text<Item>(text, read_item)      // stored text, positions in messages
//   ... read_item(argument, Context::of_value())  // parsed command argument
//
// Everything here is pure and thread-compatible: values are plain data, and
// reading never changes them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::json {

// What a refusal is about. The reader's standard message is English and
// stays what the code and its tests compare; user_text() words the same
// refusal for the user from these parts.
enum class Fault : std::uint8_t {
    other,  // built from a message alone
    // The text is not JSON.
    eof_value,
    eof_list,
    eof_object,
    eof_string,
    expected_value,
    expected_ident,
    expected_list_separator,    // "expected `,` or `]`"
    expected_object_separator,  // "expected `,` or `}`"
    expected_colon,
    key_not_string,
    trailing_comma,
    trailing_characters,
    invalid_number,
    number_out_of_range,
    invalid_escape,
    invalid_unicode,  // invalid UTF-8 or a lone surrogate
    control_character,
    too_deep,
    // The JSON does not fit the record.
    missing_field,
    duplicate_field,
    invalid_type,
    invalid_value,
    invalid_length,
    unknown_variant,
};

// What a reader expected where it refused a value: its kind, from which the
// user's message is worded, and the standard reader's English words for it,
// which its own message shows.
struct Expected {
    enum class Kind : std::uint8_t {
        record,  // a record ("struct Selection") or any other value named by its words
        string,  // "a string", "variant identifier", "string or map"
        u64,
        u32,
        i64,
        f64,
        boolean,         // "a boolean"
        null,            // "unit", "unit variant"
        sequence,        // "a sequence"
        string_pair,     // "a tuple of size 2"
        single_key_map,  // "map with a single key"
        variant_index,   // "variant index 0 <= i < {count}"
    };
    Kind kind = Kind::record;
    std::string words{};
    // variant_index: how many variants there are; a record read from an
    // array: how many elements it has; 0 otherwise.
    std::size_t count = 0;

    Expected() = default;
    // A record (or another value that only its words name): "struct MediaInfo".
    Expected(std::string_view record_words) : words(record_words) {}
    Expected(const char* record_words) : words(record_words) {}
    Expected(Kind k, std::string_view w, std::size_t n = 0) : kind(k), words(w), count(n) {}

    // One of the reader's own kinds with the standard words for it ("a
    // string", "u64", "unit", "a sequence", "a tuple of size 2", "map with a
    // single key"); `record` and `variant_index` have no words of their own.
    [[nodiscard]] static Expected of(Kind kind);

    bool operator==(const Expected&) const = default;
};

// A refusal of the reader. `message` is the whole text, position included when
// the input was text; `line` and `column` are 1-based line and byte column
// (column 0 means "at the start of the line"), both 0 when there is no position.
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    Fault fault = Fault::other;
    // The key, as written in the input, of the innermost member whose value
    // is refused, or the missing or repeated key; empty when the refusal is
    // about no member (a syntax fault, the top-level value).
    std::string field{};
    // invalid_type and invalid_value: what was found, in Russian ("число
    // 12345"); invalid_length: the count found; unknown_variant: the name.
    std::string found{};
    // invalid_type, invalid_value, invalid_length: what was expected, its
    // words as the standard message names it ("a string", "u64", "struct
    // Selection with 3 elements"); unknown_variant: a record whose words are
    // the valid names, separated by ", ".
    Expected expected{};

    [[nodiscard]] bool has_position() const { return line != 0; }
    bool operator==(const Error&) const = default;
};

// The refusal in Russian, for the user: what is wrong, the field by its key
// as written in the input, and where (line and column) when the input was
// text. No English of the reader's reaches it.
[[nodiscard]] std::string user_text(const Error& e);

template <class T>
using Result = rurov::Result<T, Error>;
using Status = rurov::Status<Error>;

// The deepest nesting of arrays and objects that parse() accepts.
inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // a number without fraction or exponent, 0..2^64-1
    negative_integer,  // a number without fraction or exponent, -2^63..-1
    floating,          // every other number, -0 and integers beyond the ranges above included
    string,
    array,
    object,
};

struct Member;

// One JSON value. Objects keep their members in document order, duplicates
// included, so that readers can refuse them. Values made by parse() remember
// where they stood in the text (byte offsets); values built in code have 0.
class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    Value();  // null
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::uint64_t n);
    Value(std::uint32_t n);
    Value(std::int64_t n);  // non-negative numbers are stored as unsigned
    Value(int n);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    [[nodiscard]] static Value array(Array items = {});
    // Two overloads rather than a default argument: clang instantiates the
    // default while Member is still incomplete.
    [[nodiscard]] static Value object();
    [[nodiscard]] static Value object(Object members);

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::boolean; }
    [[nodiscard]] bool is_number() const;
    [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::object; }

    // Accessors; each returns nullptr when the value is of another kind.
    [[nodiscard]] const bool* as_bool() const;
    [[nodiscard]] const std::uint64_t* as_u64() const;
    [[nodiscard]] const std::int64_t* as_negative() const;
    [[nodiscard]] const double* as_double() const;
    [[nodiscard]] const std::string* as_string() const;
    [[nodiscard]] const Array* as_array() const;
    [[nodiscard]] const Object* as_object() const;
    [[nodiscard]] Array* as_array();
    [[nodiscard]] Object* as_object();

    // Any number as a double (integers converted); nullopt for other kinds.
    [[nodiscard]] std::optional<double> number() const;

    // The first member named `key`, or nullptr (also when this is no object).
    [[nodiscard]] const Value* find(std::string_view key) const;

    // Appends a member to an object (a null value becomes an empty object first).
    Value& set(std::string key, Value value);
    // Appends an element to an array (a null value becomes an empty array first).
    Value& push(Value value);

    // Byte offsets in the parsed text: of the first character and just past the
    // last one. Both 0 for values built in code.
    [[nodiscard]] std::size_t begin_offset() const { return begin_; }
    [[nodiscard]] std::size_t end_offset() const { return end_; }
    void set_offsets(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
    }

    // Structural equality: same kinds, same scalars, same members in the same
    // order; source offsets are ignored.
    bool operator==(const Value& other) const;

  private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct Member {
    std::string key;
    Value value;
    std::size_t key_end = 0;  // byte offset just past the key's closing quote

    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Deviations from strict JSON that a reader of one outside source accepts.
struct ParseOptions {
    // A "\uD83D" escape with no partner (a tool cut a string in the middle
    // of a character) reads as U+FFFD instead of failing the whole text.
    bool lone_surrogates_as_replacement = false;
};

// Parses one JSON text: exactly one value, optionally surrounded by white
// space (space, tab, line feed, carriage return). Duplicate keys are kept (the
// record readers refuse them); everything else that is not strict JSON is
// refused here: invalid UTF-8, control characters and (unless `options` say
// otherwise) lone surrogates in strings, nesting deeper than max_depth,
// trailing characters. Messages carry the position.
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

// Called with each element of a streamed array, in order; nullptr for an
// element of more values than the bound (it was checked, not kept).
using ElementFn = std::function<void(const Value* element)>;
// Parses `text` as parse() does (the same refusals at the same positions),
// but keeps no more than one element of a top-level array in memory: each
// goes to `on_element` as soon as it is complete and is dropped after. An
// element is kept only while it holds at most `max_element_values` values
// (itself, its members' values and its items, at every depth), so that no
// element's tree takes many times its text. The result is the top-level
// value without its contents (an empty array, or an empty object for an
// object, which is checked but not kept), with its offsets. For long lists
// of records from outside, whose whole tree would take tens of times the
// text.
[[nodiscard]] Result<Value> parse_elements(std::string_view text, std::size_t max_element_values,
                                           const ElementFn& on_element, ParseOptions options = {});

// ---------------------------------------------------------------------------
// Writing

// Builds JSON text. Compact by default; with an indent > 0 each element and
// member goes on its own line, indented by that many spaces per level, with
// ": " after keys (empty arrays and objects stay "[]" and "{}").
// Calls must form one well-nested value; the writer does not check them.
class Writer {
  public:
    explicit Writer(int indent = 0) : indent_(indent) {}

    Writer& null();
    Writer& boolean(bool b);
    Writer& u64(std::uint64_t n);
    Writer& i64(std::int64_t n);
    // Shortest text that reads back as the same double, whole numbers with
    // ".0"; NaN and the infinities are written as null.
    Writer& f64(double d);
    // Strings and keys are always written as well-formed UTF-8: each
    // ill-formed part becomes U+FFFD, so the strict reader takes them back.
    Writer& string(std::string_view s);
    Writer& value(const Value& v);

    Writer& begin_object();
    Writer& key(std::string_view k);
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();

    // Convenience for optional fields: null when absent.
    Writer& optional_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
    Writer& optional_u64(std::optional<std::uint64_t> n) { return n ? u64(*n) : null(); }
    Writer& optional_u32(std::optional<std::uint32_t> n) { return n ? u64(*n) : null(); }
    Writer& optional_f64(std::optional<double> d) { return d ? f64(*d) : null(); }

    [[nodiscard]] const std::string& text() const& { return out_; }
    [[nodiscard]] std::string take() && { return std::move(out_); }

  private:
    void before_value();
    void newline();

    std::string out_;
    int indent_ = 0;
    // One entry per open array/object: whether it already holds an element.
    std::vector<bool> open_;
    bool after_key_ = false;
};

// A value as text (see Writer for the indent).
[[nodiscard]] std::string write(const Value& v, int indent = 0);
// A JSON string literal with the standard escapes (quotes included).
[[nodiscard]] std::string quote(std::string_view s);
// The shortest round-trip text of a finite double, whole numbers with ".0",
// large and small magnitudes with an exponent ("1e300", "1.5e-7").
[[nodiscard]] std::string format_double(double d);

// ---------------------------------------------------------------------------
// Typed reading

enum class Mode : std::uint8_t {
    value,    // a value parsed from command arguments: no positions
    text,     // a value parsed from `Context::source`: positions in messages
    content,  // fields buffered inside a tagged record: no positions, extra enum forms
};

struct Context {
    Mode mode = Mode::value;
    std::string_view source;  // the parsed text in Mode::text, else empty

    [[nodiscard]] static Context of_value() { return {}; }
    [[nodiscard]] static Context of_text(std::string_view text) { return {Mode::text, text}; }
};

// Error construction, for readers written on top of this layer.
// A message positioned at `offset` in text mode, without position otherwise.
[[nodiscard]] Error error_at(const Context& cx, std::string message, std::size_t offset);
[[nodiscard]] Error error_at(const Context& cx, Error e, std::size_t offset);
// The standard refusals with their parts (see Error), without position.
[[nodiscard]] Error missing_field_error(std::string_view name);
[[nodiscard]] Error duplicate_field_error(std::string_view name);
[[nodiscard]] Error type_error(const Value& found, const Expected& expected);
[[nodiscard]] Error value_error(const Value& found, const Expected& expected);
[[nodiscard]] Error length_error(std::size_t n, const Expected& expected);
[[nodiscard]] Error variant_error(std::string_view name,
                                  std::span<const std::string_view> expected);
// Adds the position of `offset` to an error that has none, in text mode only.
[[nodiscard]] Error fix_position(const Context& cx, Error e, std::size_t offset);
// The standard messages. `found` describes what was found: see unexpected().
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t n, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);
[[nodiscard]] std::string unknown_variant(std::string_view name,
                                          std::span<const std::string_view> expected);
// How a found value is named in messages: string "x", integer `5`,
// floating point `5.5`, boolean `true`, null, sequence, map.
[[nodiscard]] std::string unexpected(const Value& v);
// A wrong-type refusal of `v` at the place the reader would report it.
[[nodiscard]] Error wrong_type(const Context& cx, const Value& v, const Expected& expected);

// Primitive readers. Expected texts: "a string", "u64", "u32", "f64",
// "a boolean", "unit" (null only).
[[nodiscard]] Result<std::string> read_string(const Value& v, const Context& cx);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& v, const Context& cx);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& v, const Context& cx);
[[nodiscard]] Result<double> read_f64(const Value& v, const Context& cx);
[[nodiscard]] Result<bool> read_bool(const Value& v, const Context& cx);
[[nodiscard]] Status read_unit(const Value& v, const Context& cx);

// A pair of strings given as a two-element array ["name","value"].
[[nodiscard]] Result<std::pair<std::string, std::string>> read_string_pair(const Value& v,
                                                                           const Context& cx);

// Reads an enumeration: the JSON name as a string, or an object with the name as
// its single key and null as value (in Mode::content also an empty object as
// value, or the number 0..names.size()-1). Returns the index into `names`.
[[nodiscard]] Result<std::size_t> read_enum(const Value& v, const Context& cx,
                                            std::span<const std::string_view> names);

// Refusal when an array holds more elements than a reader took (`used`).
[[nodiscard]] Error surplus_elements(const Context& cx, const Value& array, std::size_t used);

template <class T>
using ReadFn = std::function<Result<T>(const Value&, const Context&)>;

// Default readers by target type, so that fields can be declared by target alone.
template <class T>
struct Reader;
template <>
struct Reader<std::string> {
    static Result<std::string> read(const Value& v, const Context& cx) {
        return read_string(v, cx);
    }
};
template <>
struct Reader<std::uint64_t> {
    static Result<std::uint64_t> read(const Value& v, const Context& cx) { return read_u64(v, cx); }
};
template <>
struct Reader<std::uint32_t> {
    static Result<std::uint32_t> read(const Value& v, const Context& cx) { return read_u32(v, cx); }
};
template <>
struct Reader<double> {
    static Result<double> read(const Value& v, const Context& cx) { return read_f64(v, cx); }
};
template <>
struct Reader<bool> {
    static Result<bool> read(const Value& v, const Context& cx) { return read_bool(v, cx); }
};
template <>
struct Reader<std::pair<std::string, std::string>> {
    static Result<std::pair<std::string, std::string>> read(const Value& v, const Context& cx) {
        return read_string_pair(v, cx);
    }
};

// Optional: null is absent, anything else is read by `inner`.
template <class T, class F>
[[nodiscard]] Result<std::optional<T>> read_optional(const Value& v, const Context& cx, F&& inner) {
    if (v.is_null())
        return std::optional<T>{};
    auto r = inner(v, cx);
    if (!r)
        return rurov::fail(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
}

// A list: an array whose every element is read by `inner`. Expected "a sequence".
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_vector(const Value& v, const Context& cx, F&& inner) {
    const auto* items = v.as_array();
    if (items == nullptr)
        return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::sequence)));
    std::vector<T> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        auto r = inner(item, cx);
        if (!r)
            return rurov::fail(fix_position(cx, std::move(r.error()), item.end_offset()));
        out.push_back(std::move(*r));
    }
    return out;
}

template <class T>
struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(const Value& v, const Context& cx) {
        return read_optional<T>(v, cx, &Reader<T>::read);
    }
};
template <class T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& v, const Context& cx) {
        return read_vector<T>(v, cx, &Reader<T>::read);
    }
};

template <class T>
inline constexpr bool kIsOptionalV = false;
template <class T>
inline constexpr bool kIsOptionalV<std::optional<T>> = true;

// One field of a record: its JSON key, whether it must be present, and how its
// value is read and stored into the target.
struct Field {
    std::string_view name;
    bool required = true;
    std::function<Status(const Value&, const Context&)> read;
};

// A field stored into `target` through `reader`; required unless T is optional.
template <class T, class F>
[[nodiscard]] Field field(std::string_view name, T& target, F reader) {
    return Field{name, !kIsOptionalV<T>,
                 [&target, reader](const Value& v, const Context& cx) -> Status {
                     auto r = reader(v, cx);
                     if (!r)
                         return rurov::fail(std::move(r.error()));
                     target = std::move(*r);
                     return {};
                 }};
}
// A field read by the default reader of its target type.
template <class T>
[[nodiscard]] Field field(std::string_view name, T& target) {
    return field(name, target, &Reader<T>::read);
}
// An optional field whose present value is read by `inner` (null is absent).
template <class T, class F>
[[nodiscard]] Field optional_field(std::string_view name, std::optional<T>& target, F inner) {
    return field(name, target, [inner](const Value& v, const Context& cx) {
        return read_optional<T>(v, cx, inner);
    });
}

// Reads a record into the fields' targets.
//
// Object form: members in document order; a key that is no field is skipped,
// a field key seen twice is refused ("duplicate field"), the first failing
// field value ends the read; afterwards the first missing required field in
// declaration order is refused ("missing field"). Missing optional fields are
// left as they are (absent).
// Array form: the values of all fields in declaration order; fewer elements are
// refused with "invalid length {n}, expected {expecting} with {count} elements",
// surplus elements by surplus_elements().
// Any other value: "invalid type: {found}, expected {expecting}".
// `expecting` names the record, as "struct MediaInfo".
[[nodiscard]] Status read_struct(const Value& v, const Context& cx, std::string_view expecting,
                                 std::span<const Field> fields);
[[nodiscard]] inline Status read_struct(const Value& v, const Context& cx,
                                        std::string_view expecting,
                                        std::initializer_list<Field> fields) {
    return read_struct(v, cx, expecting, std::span<const Field>(fields.begin(), fields.size()));
}

// Reads a tagged record: a record with several cases, whose key `tag` (a JSON
// string naming one of `cases`) may stand anywhere among its keys, or which is
// an array whose first element is the case name.
// Calls `read_case(index, rest, content_cx)` where `rest` is an object of the
// other members in document order (object form) or an array of the elements
// after the tag (array form), to be read in Mode::content. The case reader's
// errors get the position of the whole record's end when they are read from
// text inside another record (see fix_position); at the top level they have no
// position, as the standard reader words them.
// `expecting` names the record, as "internally tagged enum Protection".
using CaseReader = std::function<Status(std::size_t index, const Value& rest, const Context& cx)>;
[[nodiscard]] Status read_tagged(const Value& v, const Context& cx, std::string_view expecting,
                                 std::string_view tag, std::span<const std::string_view> cases,
                                 const CaseReader& read_case);

// Parses `text` and reads it with `reader` in Mode::text.
template <class T, class F>
[[nodiscard]] Result<T> read_text(std::string_view text, F&& reader, ParseOptions options = {}) {
    auto parsed = parse(text, options);
    if (!parsed)
        return rurov::fail(std::move(parsed.error()));
    return reader(*parsed, Context::of_text(text));
}

}  // namespace rurov::json
