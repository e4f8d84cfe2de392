// The typed reading layer. Messages and their positions follow the standard
// reader's conventions:
//  - a wrong or out-of-range scalar is reported just after the scalar, a wrong
//    array or object just before it;
//  - a missing field or too short an array just after the closing bracket;
//  - a duplicate key just after the key;
//  - an error that arose without a position (inside a tagged record's buffered
//    fields) gets the position of the end of the field value that holds it;
//    at the top level it stays without one.
// Approximations, all about positions only: the whole text is parsed before any
// record is read, so a syntax error anywhere wins over a record error earlier in
// the text; where the streaming reader would have skipped white space after a
// value before reporting, the position is the value's end.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "json_internal.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"

namespace rurov::json {

namespace {

// An offending value or name from the input, as every reader shows outside
// text: cut to a few dozen characters, control and bidi characters escaped.
// The input may hold a string of megabytes, and the message goes to the user.
std::string quote_value(std::string_view s) {
    return text::quoted(s);
}

std::string quote_name(std::string_view name) {
    return "`" + text::shown(name) + "`";
}

// How each kind of expectation is named: in the standard reader's words
// (none for the kinds whose words vary) and in the user's.
struct KindWords {
    // The first goes into Error::message by way of Expected::of(), the second into user_text().
    // Where the first is empty, the caller supplies the words.
    std::string_view english;
    std::string_view russian;
};
// Indexed by the numeric value of Expected::Kind, so the rows must stand in the order of the
// enumerators. The assertion below compares only the number of rows with the last kind.
constexpr std::array<KindWords, 12> kKindWords = {{
    {"", "объект"},  // record: "struct Selection", "internally tagged enum Protection"
    {"a string", "текст в кавычках"},
    {"u64", "целое число от 0 до 18446744073709551615"},
    {"u32", "целое число от 0 до 4294967295"},
    {"i64", "целое число"},
    {"f64", "число"},
    {"a boolean", "true или false"},
    {"unit", "null"},
    {"a sequence", "список"},
    {"a tuple of size 2", "список из двух текстов"},
    {"map with a single key", "объект с одним ключом"},
    {"", "объект"},  // variant_index without a count
}};
static_assert(kKindWords.size() == static_cast<std::size_t>(Expected::Kind::variant_index) + 1);

const KindWords& kind_words(Expected::Kind kind) {
    return kKindWords[static_cast<std::size_t>(kind)];
}

std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Where the reader reports a wrong value: before an array or object, after a scalar.
std::size_t type_offset(const Value& v) {
    // In '{"a": "x"}' the string spans offsets 6 to 9 and is reported at 9; an array starting in
    // the same place would be reported at 6.
    return v.is_array() || v.is_object() ? v.begin_offset() : v.end_offset();
}

// Names are compared byte for byte and the first match wins. The index returned is the caller's
// case number, so the order of the names carries meaning.
std::optional<std::size_t> find_name(std::string_view name,
                                     std::span<const std::string_view> names) {
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name)
            return k;
    }
    return std::nullopt;
}

// How a found value is named: in the standard reader's words ("integer
// `5`", "map"), or in the user's (`user`: "число 5", "объект").
std::string found_words(const Value& v, bool user) {
    // Joins the kind's word and the value: the user's form is bare, as in 'число 5', the other
    // puts the value in backquotes.
    const auto scalar = [user](std::string_view english, std::string_view russian,
                               const std::string& text) {
        return user ? std::string(russian) + " " + text : std::string(english) + " `" + text + "`";
    };
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return user ? (*v.as_bool() ? "true" : "false")
                        : (*v.as_bool() ? "boolean `true`" : "boolean `false`");
        case Kind::unsigned_integer:
            return scalar("integer", "число", std::to_string(*v.as_u64()));
        case Kind::negative_integer:
            return scalar("integer", "число", std::to_string(*v.as_negative()));
        case Kind::floating: {
            const double d = *v.as_double();
            // The text parser refuses numbers that come out infinite, so a non-finite double here
            // belongs to a Value made in some other way.
            if (std::isfinite(d))
                return scalar("floating point", "число", format_double(d));
            if (user)
                return "число вне диапазона";
            return scalar("floating point", "", std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf"));
        }
        case Kind::string:
            return (user ? "текст " : "string ") + quote_value(*v.as_string());
        case Kind::array:
            return user ? "список" : "sequence";
        case Kind::object:
            return user ? "объект" : "map";
    }
    return "null";
}

std::string found_text(const Value& v) {
    return found_words(v, true);
}

// Carries no position; read_enum() adds one through error_at().
Error expected_value() {
    Error e{"expected value"};
    e.fault = Fault::expected_value;
    return e;
}

// A refusal of a member's value, named after the member unless an inner
// member is named already.
Error in_field(Error e, std::string_view key) {
    // The innermost name wins. For a fault in 'b' inside 'a', the inner read_struct() sets the
    // field to 'b' and the outer one leaves it. A missing or duplicate field already carries its
    // own name. An error of kind Fault::other gets no name.
    if (e.field.empty() && e.fault != Fault::other)
        e.field = key;
    return e;
}

// A case or variant name given as a JSON string.
Result<std::size_t> read_identifier(const Value& v, const Context& cx,
                                    std::span<const std::string_view> names) {
    // Shared by read_enum() and read_tagged(). A value that is no string is a type error; a string
    // outside the names is a variant error, placed after the string as for other scalars.
    const auto* s = v.as_string();
    if (s == nullptr)
        return rurov::fail(wrong_type(cx, v, {Expected::Kind::string, "variant identifier"}));
    if (auto k = find_name(*s, names))
        return *k;
    return rurov::fail(error_at(cx, variant_error(*s, names), v.end_offset()));
}

}  // namespace

Expected Expected::of(Kind kind) {
    // The count is not given here. The kinds record and variant_index have no fixed English words,
    // so for them the readers build an Expected with words and a count themselves.
    return {kind, kind_words(kind).english};
}

Error error_at(const Context& cx, std::string message, std::size_t offset) {
    return error_at(cx, Error{std::move(message)}, offset);
}

Error error_at(const Context& cx, Error e, std::size_t offset) {
    // Only text mode has a source to count lines in. In the other modes the error goes up without
    // a position, and a read_struct() further out that works in text mode may add one with
    // fix_position().
    if (cx.mode == Mode::text)
        return detail::positioned(std::move(e), cx.source, offset);
    return e;
}

Error fix_position(const Context& cx, Error e, std::size_t offset) {
    // An error that has a position keeps it, since the inner place is the more exact one and a
    // second call to positioned() would append another ' at line' to the message.
    if (cx.mode != Mode::text || e.has_position())
        return e;
    return detail::positioned(std::move(e), cx.source, offset);
}

namespace {

// A refusal with its parts (see Error).
Error refusal(std::string message, Fault fault, std::string_view field, std::string found,
              const Expected& expected) {
    Error e{std::move(message)};
    e.fault = fault;
    e.field = field;
    e.found = std::move(found);
    e.expected = expected;
    return e;
}

}  // namespace

// The functions from here on make an Error in two forms at once: the finished English message, and
// the separate parts from which user_text() builds its own sentence. They give no position; that
// is left to error_at().
Error missing_field_error(std::string_view name) {
    return refusal(missing_field(name), Fault::missing_field, name, {}, {});
}

Error duplicate_field_error(std::string_view name) {
    return refusal(duplicate_field(name), Fault::duplicate_field, name, {}, {});
}

Error type_error(const Value& found, const Expected& expected) {
    return refusal(invalid_type(unexpected(found), expected.words), Fault::invalid_type, {},
                   found_text(found), expected);
}

Error value_error(const Value& found, const Expected& expected) {
    return refusal(invalid_value(unexpected(found), expected.words), Fault::invalid_value, {},
                   found_text(found), expected);
}

Error length_error(std::size_t n, const Expected& expected) {
    // The length found is also kept as text, because user_text() prints the found part without
    // knowing whether it was a value or a count.
    return refusal(invalid_length(n, expected.words), Fault::invalid_length, {}, std::to_string(n),
                   expected);
}

// The names are joined twice: for 'a' and 'b' the message says 'expected `a` or `b`', while the
// Expected holds 'a, b' for user_text() to list. Its words stay empty when there are no names.
Error variant_error(std::string_view name, std::span<const std::string_view> expected) {
    std::string names;
    for (std::size_t k = 0; k < expected.size(); ++k)
        names += (k > 0 ? ", " : "") + std::string(expected[k]);
    return refusal(unknown_variant(name, expected), Fault::unknown_variant, {}, text::shown(name),
                   Expected(names));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

// The wording depends on the number of names: none at all, one alone, two with 'or', and from
// three on a list after 'one of'.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown variant " + quote_name(name) + ", expected ";
    if (expected.empty())
        return "unknown variant " + quote_name(name) + ", there are no variants";
    if (expected.size() == 1)
        return out + "`" + std::string(expected[0]) + "`";
    if (expected.size() == 2) {
        return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    }
    out += "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (k > 0)
            out += ", ";
        out += "`" + std::string(expected[k]) + "`";
    }
    return out;
}

std::string unexpected(const Value& v) {
    return found_words(v, false);
}

// The usual refusal when a value is of the wrong kind: type_error() makes the words, type_offset()
// picks the side of the value, and the mode decides whether that offset is used.
Error wrong_type(const Context& cx, const Value& v, const Expected& expected) {
    return error_at(cx, type_error(v, expected), type_offset(v));
}

// For an array that was read up to 'used' elements and has more. Each mode has its own answer:
// text names the first unused element, value gives the total length, content the total and the
// number wanted.
Error surplus_elements(const Context& cx, const Value& array, std::size_t used) {
    const auto* items = array.as_array();
    const std::size_t total = items == nullptr ? 0 : items->size();
    switch (cx.mode) {
        case Mode::text: {
            // The streaming reader stops at the first element it has no use for.
            const std::size_t at = items != nullptr && used < total
                                       ? (*items)[used].begin_offset() + 1
                                       : array.end_offset();
            Error e{"trailing characters"};
            e.fault = Fault::trailing_characters;
            return detail::positioned(std::move(e), cx.source, at);
        }
        case Mode::value:
            return length_error(total, "fewer elements in array");
        case Mode::content:
            return length_error(total, Expected(elements(used) + " in sequence"));
    }
    return length_error(total, "fewer elements in array");
}

Result<std::string> read_string(const Value& v, const Context& cx) {
    if (const auto* s = v.as_string())
        return *s;
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::string)));
}

Result<std::uint64_t> read_u64(const Value& v, const Context& cx) {
    if (const auto* n = v.as_u64())
        return *n;
    // A negative integer is of the right type but out of range, hence an invalid value. Text such
    // as '5.0' is held as a double and falls through to the type error below.
    if (v.as_negative() != nullptr) {
        return rurov::fail(
            error_at(cx, value_error(v, Expected::of(Expected::Kind::u64)), v.end_offset()));
    }
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::u64)));
}

Result<std::uint32_t> read_u32(const Value& v, const Context& cx) {
    if (const auto* n = v.as_u64()) {
        // 4294967295 is the last number accepted. A larger one leaves this block without returning
        // and is refused by the next test together with the negative ones, as an invalid value.
        if (*n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(*n);
    }
    if (v.as_u64() != nullptr || v.as_negative() != nullptr) {
        return rurov::fail(
            error_at(cx, value_error(v, Expected::of(Expected::Kind::u32)), v.end_offset()));
    }
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::u32)));
}

Result<double> read_f64(const Value& v, const Context& cx) {
    if (auto d = v.number())
        return *d;
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::f64)));
}

Result<bool> read_bool(const Value& v, const Context& cx) {
    if (const auto* b = v.as_bool())
        return *b;
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::boolean)));
}

Status read_unit(const Value& v, const Context& cx) {
    if (v.is_null())
        return {};
    return rurov::fail(wrong_type(cx, v, Expected::of(Expected::Kind::null)));
}

Result<std::pair<std::string, std::string>> read_string_pair(const Value& v, const Context& cx) {
    const Expected pair = Expected::of(Expected::Kind::string_pair);
    const auto* items = v.as_array();
    if (items == nullptr)
        return rurov::fail(wrong_type(cx, v, pair));
    std::pair<std::string, std::string> out;
    std::string* slots[] = {&out.first, &out.second};
    // The elements are read in order and the length is judged only when one is missing, so [1] is
    // refused for the number in it, while ["a"] gives 'invalid length 1'.
    for (std::size_t k = 0; k < 2; ++k) {
        if (k >= items->size()) {
            return rurov::fail(error_at(cx, length_error(k, pair), v.end_offset()));
        }
        auto s = read_string((*items)[k], cx);
        if (!s)
            return rurov::fail(std::move(s.error()));
        *slots[k] = std::move(*s);
    }
    // Comes last, so a fault in the first two elements is reported ahead of the surplus.
    if (items->size() > 2)
        return rurov::fail(surplus_elements(cx, v, 2));
    return out;
}

// Returns the index of the name. A case may be given as a string or as an object with the name as
// its only key; content mode also takes its number. The order of the checks differs between modes,
// because it decides which of several faults is reported.
Result<std::size_t> read_enum(const Value& v, const Context& cx,
                              std::span<const std::string_view> names) {
    if (v.is_string())
        return read_identifier(v, cx, names);

    if (const auto* members = v.as_object()) {
        if (cx.mode == Mode::text) {
            // The streaming reader takes the first key as the name, its value
            // as the (empty) payload, and then wants the closing brace.
            if (members->empty())
                return rurov::fail(error_at(cx, expected_value(), v.end_offset()));
            const Member& m = members->front();
            auto k = find_name(m.key, names);
            if (!k)
                return rurov::fail(error_at(cx, variant_error(m.key, names), m.key_end));
            if (auto st = read_unit(m.value, cx); !st)
                return rurov::fail(std::move(st.error()));
            if (members->size() > 1) {
                return rurov::fail(error_at(cx, expected_value(), m.value.end_offset()));
            }
            return *k;
        }
        // Outside text mode the object is at hand as a whole, and its size is checked before the
        // name. These errors have no position, so error_at() is not used.
        if (members->size() != 1) {
            return rurov::fail(value_error(v, Expected::of(Expected::Kind::single_key_map)));
        }
        const Member& m = members->front();
        auto k = find_name(m.key, names);
        if (!k)
            return rurov::fail(variant_error(m.key, names));
        const auto* payload = m.value.as_object();
        const bool empty_object = payload != nullptr && payload->empty();
        // Content mode takes an empty object for an empty payload, so {"a":{}} reads like
        // {"a":null}. In value mode, and in text mode above, only null will do.
        if (!(cx.mode == Mode::content && empty_object)) {
            if (auto st = read_unit(m.value, cx); !st)
                return rurov::fail(std::move(st.error()));
        }
        return *k;
    }

    if (cx.mode == Mode::content) {
        if (const auto* n = v.as_u64()) {
            // With three names the indexes 0 to 2 pass. For 3 the message says 'variant index 0 <=
            // i < 3', and the count stored with it lets user_text() say 'номер от 0 до 2'.
            if (*n < names.size())
                return static_cast<std::size_t>(*n);
            return rurov::fail(value_error(
                v, {Expected::Kind::variant_index,
                    "variant index 0 <= i < " + std::to_string(names.size()), names.size()}));
        }
    }
    if (cx.mode == Mode::text) {
        // The streaming reader wants a string or an object here and names
        // nothing else.
        return rurov::fail(error_at(cx, expected_value(), v.begin_offset() + 1));
    }
    return rurov::fail(type_error(v, {Expected::Kind::string, "string or map"}));
}

// Reads a record given either as an object, matched by name, or as an array, matched by the order
// of the fields. The field readers run as their values are met, so by the time an error is
// returned some of them may have done their work.
Status read_struct(const Value& v, const Context& cx, std::string_view expecting,
                   std::span<const Field> fields) {
    if (const auto* members = v.as_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : *members) {
            std::size_t k = 0;
            while (k < fields.size() && fields[k].name != m.key)
                ++k;
            // Unknown keys are passed over before the duplicate check, so they may also repeat.
            if (k == fields.size())
                continue;  // not a field: skipped
            // Tested before the second value is read, so the field's reader runs at most once, and
            // the duplicate is reported even if its value is faulty too.
            if (seen[k])
                return rurov::fail(error_at(cx, duplicate_field_error(m.key), m.key_end));
            seen[k] = true;
            if (auto st = fields[k].read(m.value, cx); !st) {
                return rurov::fail(
                    fix_position(cx, in_field(std::move(st.error()), m.key), m.value.end_offset()));
            }
        }
        // Only now is it known what is missing. The first required field in the order of the list
        // is named; for an absent optional one the reader is simply not called.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && fields[k].required) {
                return rurov::fail(
                    error_at(cx, missing_field_error(fields[k].name), v.end_offset()));
            }
        }
        return {};
    }
    if (const auto* items = v.as_array()) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // An array has no names to show which field was left out, so it must have an element
            // for every field, and 'required' plays no part. With two fields, [1] gives 'invalid
            // length 1' and 'with 2 elements'.
            if (k >= items->size()) {
                const Expected what{Expected::Kind::record,
                                    std::string(expecting) + " with " + elements(fields.size()),
                                    fields.size()};
                return rurov::fail(error_at(cx, length_error(k, what), v.end_offset()));
            }
            const Value& item = (*items)[k];
            if (auto st = fields[k].read(item, cx); !st) {
                return rurov::fail(fix_position(cx, in_field(std::move(st.error()), fields[k].name),
                                                item.end_offset()));
            }
        }
        if (items->size() > fields.size())
            return rurov::fail(surplus_elements(cx, v, fields.size()));
        return {};
    }
    return rurov::fail(wrong_type(cx, v, expecting));
}

// Reads a record whose tag names the case. The tag may stand anywhere in the object, so the other
// members are first gathered and the case is read from them afterwards. From
// {"w":1,"type":"a","h":2} with the tag 'type', the reader of case 'a' gets an object with 'w' and
// 'h'.
Status read_tagged(const Value& v, const Context& cx, std::string_view expecting,
                   std::string_view tag, std::span<const std::string_view> cases,
                   const CaseReader& read_case) {
    // The gathered fields are read in content mode and without a source, so errors inside the case
    // have no position. The tag itself is read with cx and can have one.
    const Context content{Mode::content, {}};
    if (const auto* members = v.as_object()) {
        std::optional<std::size_t> index;
        Value::Object rest;
        for (const Member& m : *members) {
            if (m.key != tag) {
                // Copied, as the input is const. The order is kept, and so are duplicates, which
                // the reader of the case then meets itself.
                rest.push_back(m);
                continue;
            }
            if (index)
                return rurov::fail(error_at(cx, duplicate_field_error(tag), m.key_end));
            auto k = read_identifier(m.value, cx, cases);
            if (!k)
                return rurov::fail(std::move(k.error()));
            index = *k;
        }
        if (!index)
            return rurov::fail(error_at(cx, missing_field_error(tag), v.end_offset()));
        // The gathered value is a temporary that lives until read_case returns, so a reader must
        // not hold on to references into it.
        return read_case(*index, Value(std::move(rest)), content);
    }
    // In the array form the tag is the first element and the rest are the fields in order. An
    // array with the tag alone passes on an empty array.
    if (const auto* items = v.as_array()) {
        if (items->empty())
            return rurov::fail(error_at(cx, missing_field_error(tag), v.end_offset()));
        auto k = read_identifier(items->front(), cx, cases);
        if (!k)
            return rurov::fail(std::move(k.error()));
        return read_case(*k, Value(Value::Array(items->begin() + 1, items->end())), content);
    }
    return rurov::fail(wrong_type(cx, v, expecting));
}

namespace {

// An expectation in the user's words.
std::string expected_text(Expected::Kind kind, std::size_t count) {
    // The highest index is one less than the count. Without a count there is no range to give, and
    // the table's general word is used instead.
    if (kind == Expected::Kind::variant_index && count > 0)
        return "номер от 0 до " + std::to_string(count - 1);
    return std::string(kind_words(kind).russian);
}

std::string_view syntax_text(Fault f) {
    switch (f) {
        case Fault::eof_value:
            return "данные обрываются там, где ожидается значение";
        case Fault::eof_list:
            return "данные обрываются внутри списка";
        case Fault::eof_object:
            return "данные обрываются внутри объекта";
        case Fault::eof_string:
            return "данные обрываются внутри текста в кавычках";
        case Fault::expected_value:
            return "ожидается значение";
        case Fault::expected_ident:
            return "ожидается true, false или null";
        case Fault::expected_list_separator:
            return "ожидается «,» или «]»";
        case Fault::expected_object_separator:
            return "ожидается «,» или «}»";
        case Fault::expected_colon:
            return "ожидается «:»";
        case Fault::key_not_string:
            return "ключ объекта должен быть текстом в кавычках";
        case Fault::trailing_comma:
            return "лишняя запятая перед закрывающей скобкой";
        case Fault::trailing_characters:
            return "лишние знаки после конца данных";
        case Fault::invalid_number:
            return "неверно записано число";
        case Fault::number_out_of_range:
            return "число слишком велико";
        case Fault::invalid_escape:
            return "неверная последовательность с «\\» в тексте в кавычках";
        case Fault::invalid_unicode:
            return "в тексте в кавычках неверный знак Unicode";
        case Fault::control_character:
            return "в тексте в кавычках управляющий знак, не записанный через «\\»";
        case Fault::too_deep:
            return "слишком глубокая вложенность списков и объектов";
        default:
            // Kinds that user_text() words in its own cases do not get here through it; what does
            // is an error without a more exact kind.
            return "данные повреждены";
    }
}

}  // namespace

// Built from the parts of the error, not from its English message. A text value in place of a
// number in the field 'w' gives the field's name, 'ожидается число', 'а стоит' with the value
// found, and the position at the end.
std::string user_text(const Error& e) {
    std::string out;
    // Empty when no field is named, as for a fault in the outermost value. The missing and
    // duplicate cases have the name within their own sentence and do not use this prefix.
    const std::string field = e.field.empty() ? std::string() : "поле «" + e.field + "»: ";
    switch (e.fault) {
        case Fault::missing_field:
            out = "нет обязательного поля «" + e.field + "»";
            break;
        case Fault::duplicate_field:
            out = "поле «" + e.field + "» указано дважды";
            break;
        case Fault::invalid_type:
        case Fault::invalid_value:
            out = field + "ожидается " + expected_text(e.expected.kind, e.expected.count) +
                  ", а стоит " + e.found;
            break;
        case Fault::invalid_length: {
            out = field + "в списке неверное число элементов: " + e.found;
            // The count wanted is given only for records. In a length error of another kind just
            // the number found is shown.
            if (e.expected.kind == Expected::Kind::record && e.expected.count > 0)
                out += ", а нужно " + std::to_string(e.expected.count);
            break;
        }
        case Fault::unknown_variant:
            out = field + "неизвестное значение «" + e.found + "»";
            if (!e.expected.words.empty())
                out += ", допустимы: " + e.expected.words;
            break;
        default:
            // Syntax faults from the parser end up here, and so do the 'expected value' and
            // 'trailing characters' errors of the typed readers, the latter possibly with a field
            // named in front.
            out = field + std::string(syntax_text(e.fault));
            break;
    }
    if (e.has_position()) {
        out += " (строка " + std::to_string(e.line) + ", " +
               (e.column == 0 ? std::string("в её начале)")
                              : "столбец " + std::to_string(e.column) + ")");
    }
    return out;
}

}  // namespace rurov::json
