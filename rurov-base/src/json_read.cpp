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
#include <cmath>
#include <limits>

#include "json_internal.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"

namespace rurov::json {

namespace {

constexpr std::string_view kTuple2 = "a tuple of size 2";

// The most of an offending text a message quotes: the input may hold a
// string of megabytes, and the message goes to the user whole.
constexpr std::size_t kQuotedCodePoints = 60;

// A text as the standard reader quotes it in messages: in double quotes with
// backslash escapes for quotes, backslashes and control characters (C0, DEL,
// C1). Other non-printing code points (format characters, unassigned ones) are
// kept as they are, where the standard reader would escape them as well.
std::string debug_quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t k = 0; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        switch (c) {
            case 0:
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10)
                out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            out += "}";
        } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[k + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            const auto cp = static_cast<unsigned char>(s[k + 1]);
            out += "\\u{";
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
            out += "}";
            ++k;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

// `s` quoted as debug_quote does, cut after kQuotedCodePoints code points
// (never inside a UTF-8 sequence) with "…" inside the quotes when cut.
std::string quote_value(std::string_view s) {
    const std::string_view kept = text::first_code_points(s, kQuotedCodePoints);
    std::string out = debug_quote(kept);
    if (kept.size() < s.size())
        out.insert(out.size() - 1, "…");
    return out;
}

// A name from the input in backquotes, cut as quote_value cuts.
std::string quote_name(std::string_view name) {
    const std::string_view kept = text::first_code_points(name, kQuotedCodePoints);
    return "`" + std::string(kept) + (kept.size() < name.size() ? "…`" : "`");
}

std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Where the reader reports a wrong value: before an array or object, after a scalar.
std::size_t type_offset(const Value& v) {
    return v.is_array() || v.is_object() ? v.begin_offset() : v.end_offset();
}

std::optional<std::size_t> find_name(std::string_view name,
                                     std::span<const std::string_view> names) {
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name)
            return k;
    }
    return std::nullopt;
}

// A case or variant name given as a JSON string.
Result<std::size_t> read_identifier(const Value& v, const Context& cx,
                                    std::span<const std::string_view> names) {
    const auto* s = v.as_string();
    if (s == nullptr)
        return rurov::fail(wrong_type(cx, v, "variant identifier"));
    if (auto k = find_name(*s, names))
        return *k;
    return rurov::fail(error_at(cx, unknown_variant(*s, names), v.end_offset()));
}

}  // namespace

Error error_at(const Context& cx, std::string message, std::size_t offset) {
    if (cx.mode == Mode::text)
        return detail::positioned(std::move(message), cx.source, offset);
    return Error{std::move(message)};
}

Error fix_position(const Context& cx, Error e, std::size_t offset) {
    if (cx.mode != Mode::text || e.has_position())
        return e;
    return detail::positioned(std::move(e.message), cx.source, offset);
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
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
            return "integer `" + std::to_string(*v.as_u64()) + "`";
        case Kind::negative_integer:
            return "integer `" + std::to_string(*v.as_negative()) + "`";
        case Kind::floating: {
            const double d = *v.as_double();
            std::string text = format_double(d);
            if (!std::isfinite(d))
                text = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
            return "floating point `" + text + "`";
        }
        case Kind::string:
            return "string " + quote_value(*v.as_string());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "null";
}

Error wrong_type(const Context& cx, const Value& v, std::string_view expected) {
    return error_at(cx, invalid_type(unexpected(v), expected), type_offset(v));
}

Error surplus_elements(const Context& cx, const Value& array, std::size_t used) {
    const auto* items = array.as_array();
    const std::size_t total = items == nullptr ? 0 : items->size();
    switch (cx.mode) {
        case Mode::text: {
            // The streaming reader stops at the first element it has no use for.
            const std::size_t at = items != nullptr && used < total
                                       ? (*items)[used].begin_offset() + 1
                                       : array.end_offset();
            return detail::positioned("trailing characters", cx.source, at);
        }
        case Mode::value:
            return Error{invalid_length(total, "fewer elements in array")};
        case Mode::content:
            return Error{invalid_length(total, elements(used) + " in sequence")};
    }
    return Error{"trailing characters"};
}

Result<std::string> read_string(const Value& v, const Context& cx) {
    if (const auto* s = v.as_string())
        return *s;
    return rurov::fail(wrong_type(cx, v, "a string"));
}

Result<std::uint64_t> read_u64(const Value& v, const Context& cx) {
    if (const auto* n = v.as_u64())
        return *n;
    if (v.as_negative() != nullptr) {
        return rurov::fail(error_at(cx, invalid_value(unexpected(v), "u64"), v.end_offset()));
    }
    return rurov::fail(wrong_type(cx, v, "u64"));
}

Result<std::uint32_t> read_u32(const Value& v, const Context& cx) {
    if (const auto* n = v.as_u64()) {
        if (*n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(*n);
    }
    if (v.as_u64() != nullptr || v.as_negative() != nullptr) {
        return rurov::fail(error_at(cx, invalid_value(unexpected(v), "u32"), v.end_offset()));
    }
    return rurov::fail(wrong_type(cx, v, "u32"));
}

Result<double> read_f64(const Value& v, const Context& cx) {
    if (auto d = v.number())
        return *d;
    return rurov::fail(wrong_type(cx, v, "f64"));
}

Result<bool> read_bool(const Value& v, const Context& cx) {
    if (const auto* b = v.as_bool())
        return *b;
    return rurov::fail(wrong_type(cx, v, "a boolean"));
}

Status read_unit(const Value& v, const Context& cx) {
    if (v.is_null())
        return {};
    return rurov::fail(wrong_type(cx, v, "unit"));
}

Result<std::pair<std::string, std::string>> read_string_pair(const Value& v, const Context& cx) {
    const auto* items = v.as_array();
    if (items == nullptr)
        return rurov::fail(wrong_type(cx, v, kTuple2));
    std::pair<std::string, std::string> out;
    std::string* slots[] = {&out.first, &out.second};
    for (std::size_t k = 0; k < 2; ++k) {
        if (k >= items->size()) {
            return rurov::fail(error_at(cx, invalid_length(k, kTuple2), v.end_offset()));
        }
        auto s = read_string((*items)[k], cx);
        if (!s)
            return rurov::fail(std::move(s.error()));
        *slots[k] = std::move(*s);
    }
    if (items->size() > 2)
        return rurov::fail(surplus_elements(cx, v, 2));
    return out;
}

Result<std::size_t> read_enum(const Value& v, const Context& cx,
                              std::span<const std::string_view> names) {
    if (v.is_string())
        return read_identifier(v, cx, names);

    if (const auto* members = v.as_object()) {
        if (cx.mode == Mode::text) {
            // The streaming reader takes the first key as the name, its value
            // as the (empty) payload, and then wants the closing brace.
            if (members->empty())
                return rurov::fail(error_at(cx, "expected value", v.end_offset()));
            const Member& m = members->front();
            auto k = find_name(m.key, names);
            if (!k)
                return rurov::fail(error_at(cx, unknown_variant(m.key, names), m.key_end));
            if (auto st = read_unit(m.value, cx); !st)
                return rurov::fail(std::move(st.error()));
            if (members->size() > 1) {
                return rurov::fail(error_at(cx, "expected value", m.value.end_offset()));
            }
            return *k;
        }
        if (members->size() != 1) {
            return rurov::fail(Error{invalid_value("map", "map with a single key")});
        }
        const Member& m = members->front();
        auto k = find_name(m.key, names);
        if (!k)
            return rurov::fail(Error{unknown_variant(m.key, names)});
        const auto* payload = m.value.as_object();
        const bool empty_object = payload != nullptr && payload->empty();
        if (!(cx.mode == Mode::content && empty_object)) {
            if (auto st = read_unit(m.value, cx); !st)
                return rurov::fail(std::move(st.error()));
        }
        return *k;
    }

    if (cx.mode == Mode::content) {
        if (const auto* n = v.as_u64()) {
            if (*n < names.size())
                return static_cast<std::size_t>(*n);
            return rurov::fail(Error{invalid_value(
                unexpected(v), "variant index 0 <= i < " + std::to_string(names.size()))});
        }
    }
    if (cx.mode == Mode::text) {
        // The streaming reader wants a string or an object here and names
        // nothing else.
        return rurov::fail(error_at(cx, "expected value", v.begin_offset() + 1));
    }
    return rurov::fail(Error{invalid_type(unexpected(v), "string or map")});
}

Status read_struct(const Value& v, const Context& cx, std::string_view expecting,
                   std::span<const Field> fields) {
    if (const auto* members = v.as_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : *members) {
            std::size_t k = 0;
            while (k < fields.size() && fields[k].name != m.key)
                ++k;
            if (k == fields.size())
                continue;  // not a field: skipped
            if (seen[k])
                return rurov::fail(error_at(cx, duplicate_field(m.key), m.key_end));
            seen[k] = true;
            if (auto st = fields[k].read(m.value, cx); !st) {
                return rurov::fail(fix_position(cx, std::move(st.error()), m.value.end_offset()));
            }
        }
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && fields[k].required) {
                return rurov::fail(error_at(cx, missing_field(fields[k].name), v.end_offset()));
            }
        }
        return {};
    }
    if (const auto* items = v.as_array()) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (k >= items->size()) {
                const std::string what =
                    std::string(expecting) + " with " + elements(fields.size());
                return rurov::fail(error_at(cx, invalid_length(k, what), v.end_offset()));
            }
            const Value& item = (*items)[k];
            if (auto st = fields[k].read(item, cx); !st) {
                return rurov::fail(fix_position(cx, std::move(st.error()), item.end_offset()));
            }
        }
        if (items->size() > fields.size())
            return rurov::fail(surplus_elements(cx, v, fields.size()));
        return {};
    }
    return rurov::fail(wrong_type(cx, v, expecting));
}

Status read_tagged(const Value& v, const Context& cx, std::string_view expecting,
                   std::string_view tag, std::span<const std::string_view> cases,
                   const CaseReader& read_case) {
    const Context content{Mode::content, {}};
    if (const auto* members = v.as_object()) {
        std::optional<std::size_t> index;
        Value::Object rest;
        for (const Member& m : *members) {
            if (m.key != tag) {
                rest.push_back(m);
                continue;
            }
            if (index)
                return rurov::fail(error_at(cx, duplicate_field(tag), m.key_end));
            auto k = read_identifier(m.value, cx, cases);
            if (!k)
                return rurov::fail(std::move(k.error()));
            index = *k;
        }
        if (!index)
            return rurov::fail(error_at(cx, missing_field(tag), v.end_offset()));
        return read_case(*index, Value(std::move(rest)), content);
    }
    if (const auto* items = v.as_array()) {
        if (items->empty())
            return rurov::fail(error_at(cx, missing_field(tag), v.end_offset()));
        auto k = read_identifier(items->front(), cx, cases);
        if (!k)
            return rurov::fail(std::move(k.error()));
        return read_case(*k, Value(Value::Array(items->begin() + 1, items->end())), content);
    }
    return rurov::fail(wrong_type(cx, v, expecting));
}

}  // namespace rurov::json
