// The JSON text parser. Its refusals, and the positions they carry, are those
// of the standard streaming reader: `error` reports the position after the last
// consumed byte, `peek_error` the position of the byte looked at (see
// position_of()).

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json_internal.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"

namespace rurov::json {

namespace detail {

// An offset past the end counts as the end of the text. For the five bytes '{', line feed, two
// spaces and 'x' with offset 5, the last line feed is at 1, so line_start is 2, the line is 2 and
// the column is 3.
Error positioned(Error e, std::string_view source, std::size_t offset) {
    offset = std::min(offset, source.size());
    const std::string_view before = source.substr(0, offset);
    // The search covers only the bytes before the offset: a line feed standing at the offset still
    // belongs to the line it ends, and an offset right after one gives column 0, which user_text()
    // words separately.
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    // Counting may stop at line_start, since the last line feed of the prefix is at line_start - 1
    // and the bytes after it hold none.
    for (std::size_t k = 0; k < line_start; ++k) {
        if (source[k] == '\n')
            ++line;
    }
    const std::size_t column = offset - line_start;
    e.message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    e.line = line;
    e.column = column;
    return e;
}

Error positioned(std::string message, std::string_view source, std::size_t offset) {
    return positioned(Error{std::move(message)}, source, offset);
}

}  // namespace detail

namespace {

using unicode::append_utf8;

constexpr Fault kEofValue = Fault::eof_value;
constexpr Fault kEofList = Fault::eof_list;
constexpr Fault kEofObject = Fault::eof_object;
constexpr Fault kEofString = Fault::eof_string;

// The standard reader's words for a syntax fault.
std::string_view syntax_message(Fault f) {
    switch (f) {
        case Fault::eof_value:
            return "EOF while parsing a value";
        case Fault::eof_list:
            return "EOF while parsing a list";
        case Fault::eof_object:
            return "EOF while parsing an object";
        case Fault::eof_string:
            return "EOF while parsing a string";
        case Fault::expected_value:
            return "expected value";
        case Fault::expected_ident:
            return "expected ident";
        case Fault::expected_list_separator:
            return "expected `,` or `]`";
        case Fault::expected_object_separator:
            return "expected `,` or `}`";
        case Fault::expected_colon:
            return "expected `:`";
        case Fault::key_not_string:
            return "key must be a string";
        case Fault::trailing_comma:
            return "trailing comma";
        case Fault::trailing_characters:
            return "trailing characters";
        case Fault::invalid_number:
            return "invalid number";
        case Fault::number_out_of_range:
            return "number out of range";
        case Fault::invalid_escape:
            return "invalid escape";
        case Fault::control_character:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Fault::too_deep:
            return "recursion limit exceeded";
        // Fault::invalid_unicode gets its words here, as does a kind without a case above. The
        // surrogate errors in escape() carry the same fault but pass a message of their own.
        default:
            return "invalid unicode code point";
    }
}

// A recursive descent reader with one cursor, i_, shared by its methods. A reading method is
// entered with i_ at or just inside its token and, on success, leaves it right after the token's
// last byte; white space is skipped by whoever looks for the next token. The first failure is
// handed up unchanged through the callers, so its position is the one fixed where it arose. The
// cursor is not reset, so a Parser reads one text once.
class Parser {
  public:
    Parser(std::string_view s, ParseOptions options) : s_(s), options_(options) {}

    Result<Value> document() {
        auto v = value(0);
        if (!v)
            return v;
        // value() stops right after the value, so only white space may remain. For 'nullx' the
        // value reads as null and the 'x' is refused here.
        if (skip_whitespace())
            return rurov::fail(peek_error(Fault::trailing_characters));
        return v;
    }

    // As document(), but a top-level array hands each element over as soon
    // as it is read and keeps none, and a top-level object is checked and
    // dropped: what stays in memory is one element at a time.
    Result<Value> elements(std::size_t max_values, const ElementFn& on_element) {
        if (!skip_whitespace())
            return rurov::fail(peek_error(kEofValue));
        // Set before document() runs, so that object() drops its members as they are read. The
        // result is then an empty object that still has its offsets. A scalar at the top goes the
        // same way and is returned as it is; in neither case is on_element called.
        if (s_[i_] == '{')
            discard_ = true;
        if (s_[i_] != '[')
            return document();
        // The opening bracket is passed here, not by value(), so the offset is saved by hand for
        // the array returned at the end.
        const std::size_t begin = i_++;
        for (bool first = true;; first = false) {
            auto end = array_step(first);
            if (!end)
                return rurov::fail(std::move(end.error()));
            if (*end)
                break;
            // The count starts anew for each element and includes the element itself. With a bound
            // of 3, [1,2] counts 3 and is kept, while [1,2,3] counts 4 and is reported as null.
            values_ = 0;
            max_values_ = max_values;
            // Depth 1 because the outer array is already open. This gives elements the same
            // nesting limit as document(), where value(0) reaches them through array(1).
            auto item = value(1);
            max_values_ = kKeepAll;
            // Both tests are needed: dropping() runs only after a nested value, so with a bound of
            // 0 a scalar or an empty array counts 1 without having set discard_.
            const bool kept = !discard_ && values_ <= max_values;
            discard_ = false;
            // Elements before the faulty one have been handed over by now, so a caller can see
            // on_element run several times and still get an error.
            if (!item)
                return item;
            // The pointer refers to the loop's local item and is good only during the call; null
            // marks an element that passed the bound. Its syntax was still checked to its end.
            on_element(kept ? &*item : nullptr);
        }
        Value out = Value::array();
        out.set_offsets(begin, i_);
        if (skip_whitespace())
            return rurov::fail(peek_error(Fault::trailing_characters));
        return out;
    }

  private:
    // Skips white space; true when a byte follows.
    bool skip_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return true;
            ++i_;
        }
        return false;
    }

    // For a fault found after the byte at hand was consumed, i_ is already past it, and the
    // position needs no adjustment.
    [[nodiscard]] Error error(Fault fault, std::string_view message = {}) const {
        return at(fault, message, i_);
    }
    [[nodiscard]] Error peek_error(Fault fault) const {
        // The byte looked at is not consumed yet, so one is added, except at the end of the text.
        // In '[1 2]' the '2' is at offset 3 and is reported as column 4.
        return at(fault, {}, std::min(s_.size(), i_ + 1));
    }
    [[nodiscard]] Error at(Fault fault, std::string_view message, std::size_t offset) const {
        Error e{std::string(message.empty() ? syntax_message(fault) : message)};
        e.fault = fault;
        return detail::positioned(std::move(e), s_, offset);
    }

    // The depth is the number of arrays and objects already open around this value. The first byte
    // alone decides which reader runs, and the offsets are set here for every kind at once.
    Result<Value> value(std::size_t depth) {
        if (!skip_whitespace())
            return rurov::fail(peek_error(kEofValue));
        const std::size_t begin = i_;
        // Counted before the contents are read, so a container comes ahead of its items. Object
        // keys are not counted. dropping() compares this count with the bound.
        ++values_;
        Result<Value> out;
        switch (s_[i_]) {
            case 'n':
                out = ident("null", Value());
                break;
            case 't':
                out = ident("true", Value(true));
                break;
            case 'f':
                out = ident("false", Value(false));
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                out = number();
                break;
            case '"': {
                ++i_;
                auto text = string();
                if (!text)
                    return rurov::fail(std::move(text.error()));
                out = Value(std::move(*text));
                break;
            }
            case '[':
                // Checked before the bracket is consumed and before array() is entered: the
                // recursion value(), array(), value() grows the call stack with the input, and
                // this bound is what stops it. Objects are held to the same limit below.
                if (depth + 1 > kMaxDepth)
                    return rurov::fail(peek_error(Fault::too_deep));
                ++i_;
                out = array(depth + 1);
                break;
            case '{':
                if (depth + 1 > kMaxDepth)
                    return rurov::fail(peek_error(Fault::too_deep));
                ++i_;
                out = object(depth + 1);
                break;
            default:
                return rurov::fail(peek_error(Fault::expected_value));
        }
        // The end is where the reader stopped, before any white space that follows. The typed
        // readers turn both offsets into error positions.
        if (out)
            out->set_offsets(begin, i_);
        return out;
    }

    // The first letter was matched by the switch in value(). Each further byte is consumed before
    // it is compared, so 'nuxl' is refused with the offset 3, just after the 'x'. The byte after
    // the word is left for the caller to judge.
    Result<Value> ident(std::string_view word, Value v) {
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (i_ >= s_.size())
                return rurov::fail(error(kEofValue));
            const char c = s_[i_++];
            if (c != word[k])
                return rurov::fail(error(Fault::expected_ident));
        }
        return v;
    }

    // Walks the number's grammar while summing up the integer part, then picks the type: unsigned
    // for a plain non-negative integer, signed for a negative one that fits, double for the rest.
    // A fraction or an exponent makes it a double even when the value is whole, as in '1e2'.
    Result<Value> number() {
        const std::size_t begin = i_;
        const bool negative = s_[i_] == '-';
        if (negative)
            ++i_;
        if (i_ >= s_.size())
            return rurov::fail(error(kEofValue));
        const char first = s_[i_++];
        if (!text::is_ascii_digit(first))
            return rurov::fail(error(Fault::invalid_number));
        bool overflow = false;
        std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
        // A zero must be the whole integer part: '0' and '0.5' pass, '01' is refused at the '1'.
        if (first == '0') {
            if (i_ < s_.size() && text::is_ascii_digit(s_[i_]))
                return rurov::fail(peek_error(Fault::invalid_number));
        } else {
            while (i_ < s_.size() && text::is_ascii_digit(s_[i_])) {
                const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
                // Tests whether significand * 10 + d would wrap, without computing it. With
                // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum
                // and passes, a 6 sets overflow. The remaining digits are still consumed, and the
                // number is later read as a double.
                if (!overflow &&
                    significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                }
                if (!overflow)
                    significand = significand * 10 + d;
                ++i_;
            }
        }
        bool fractional = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fractional = true;
            ++i_;
            const std::size_t digits_from = i_;
            while (i_ < s_.size() && text::is_ascii_digit(s_[i_]))
                ++i_;
            // A point needs at least one digit after it; '1.' at the end of the text is reported
            // as an early end, '1.x' as an invalid number.
            if (i_ == digits_from) {
                if (i_ < s_.size())
                    return rurov::fail(peek_error(Fault::invalid_number));
                return rurov::fail(peek_error(kEofValue));
            }
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fractional = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (i_ >= s_.size())
                return rurov::fail(error(kEofValue));
            // The byte is consumed before the test, so error() gives the same position that
            // peek_error() gives for a bad byte after the point.
            if (!text::is_ascii_digit(s_[i_++]))
                return rurov::fail(error(Fault::invalid_number));
            while (i_ < s_.size() && text::is_ascii_digit(s_[i_]))
                ++i_;
        }
        if (!fractional && !overflow) {
            if (!negative)
                return Value(significand);
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // For -5 the complement plus one is 2^64 - 5, which converts to -5. Zero is left out
            // because an integer cannot hold the sign of '-0'.
            if (significand != 0 && significand <= kMinMagnitude) {
                // Two's complement: the magnitude 2^63 wraps to the lowest value.
                return Value(static_cast<std::int64_t>(~significand + 1));
            }
            // -0 and magnitudes below -2^63 are read as doubles.
        }
        double d = 0;
        const auto* from = s_.data() + begin;
        const auto* to = s_.data() + i_;
        // Reads the same bytes again, sign included. Their grammar has been checked above, so the
        // range is all from_chars is left to judge.
        const auto res = std::from_chars(from, to, d);
        if (res.ec == std::errc::result_out_of_range) {
            // from_chars leaves the value unset on overflow and underflow;
            // strtod tells them apart (underflow reads as zero or a subnormal).
            const std::string copy(from, to);
            d = std::strtod(copy.c_str(), nullptr);
        } else if (res.ec != std::errc()) {
            return rurov::fail(error(Fault::invalid_number));
        }
        // '1e400' becomes infinite and is refused here, while '1e-400' becomes zero and is
        // accepted.
        if (std::isinf(d))
            return rurov::fail(error(Fault::number_out_of_range));
        return Value(d);
    }

    Result<std::uint16_t> hex4() {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return rurov::fail(error(kEofString));
        }
        int n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = text::hex_digit_value(s_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0)
                ok = false;
            n = n * 16 + (h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!ok)
            return rurov::fail(error(Fault::invalid_escape));
        return static_cast<std::uint16_t>(n);
    }

    // Entered after the backslash; appends the decoded text to out and leaves i_ after the escape.
    // A surrogate pair written as two escapes is consumed in one call.
    Status escape(std::string& out) {
        if (i_ >= s_.size())
            return rurov::fail(error(kEofString));
        const char c = s_[i_++];
        switch (c) {
            case '"':
                out.push_back('"');
                return {};
            case '\\':
                out.push_back('\\');
                return {};
            case '/':
                out.push_back('/');
                return {};
            case 'b':
                out.push_back('\b');
                return {};
            case 'f':
                out.push_back('\f');
                return {};
            case 'n':
                out.push_back('\n');
                return {};
            case 'r':
                out.push_back('\r');
                return {};
            case 't':
                out.push_back('\t');
                return {};
            case 'u':
                break;
            default:
                return rurov::fail(error(Fault::invalid_escape));
        }
        auto n = hex4();
        if (!n)
            return rurov::fail(std::move(n.error()));
        const bool lenient = options_.lone_surrogates_as_replacement;
        // A trailing surrogate that comes first has nothing to pair with, so it is settled before
        // the leading ones are looked at.
        if (*n >= 0xDC00 && *n <= 0xDFFF) {
            if (lenient) {
                out.append(text::kReplacement);
                return {};
            }
            return rurov::fail(
                error(Fault::invalid_unicode, "lone leading surrogate in hex escape"));
        }
        if (*n < 0xD800 || *n > 0xDBFF) {
            append_utf8(out, *n);
            return {};
        }
        if (lenient) {
            // Paired only with a trailing surrogate escape right after it;
            // anything else is read on as it stands.
            const std::size_t after = i_;
            std::optional<std::uint32_t> trailing;
            if (s_.substr(i_, 2) == "\\u") {
                i_ += 2;
                if (auto n2 = hex4(); n2 && *n2 >= 0xDC00 && *n2 <= 0xDFFF)
                    trailing = *n2;
            }
            if (!trailing) {
                i_ = after;
                out.append(text::kReplacement);
                return {};
            }
            // Each half carries ten bits. For D83D and DE00 these are 0x3D and 0x200, so the sum
            // is 0xF600 + 0x10000 = 0x1F600.
            append_utf8(out,
                        ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*trailing - 0xDC00u)) +
                            0x10000);
            return {};
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (const char expected : {'\\', 'u'}) {
            if (i_ >= s_.size())
                return rurov::fail(error(kEofString));
            if (s_[i_++] != expected)
                return rurov::fail(error(Fault::invalid_escape, "unexpected end of hex escape"));
        }
        auto n2 = hex4();
        if (!n2)
            return rurov::fail(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
            return rurov::fail(
                error(Fault::invalid_unicode, "lone leading surrogate in hex escape"));
        }
        // The ranges checked above keep the result between 0x10000, from D800 DC00, and 0x10FFFF,
        // from DBFF DFFF.
        const std::uint32_t cp =
            ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
        append_utf8(out, cp);
        return {};
    }

    // After the opening quote; ends after the closing one.
    Result<std::string> string() {
        std::string out;
        // Start of the bytes not yet copied. Plain text is appended in whole runs, and only at a
        // quote, a backslash or a control character does the loop stop to act.
        std::size_t run = i_;
        for (;;) {
            while (i_ < s_.size()) {
                // Unsigned, because with a signed char the bytes from 0x80 on would be negative
                // and pass for control characters.
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                ++i_;
            }
            if (i_ >= s_.size())
                return rurov::fail(error(kEofString));
            const char c = s_[i_];
            // The run goes in before the escape is decoded, which keeps the order: in 'ab\nc' the
            // 'ab' is appended, then the line feed, and the next run starts at the 'c'.
            out.append(s_.substr(run, i_ - run));
            if (c == '"') {
                ++i_;
                // Raw bytes are checked once the string is complete; escapes
                // only ever produce valid UTF-8.
                if (!text::is_valid_utf8(out)) {
                    return rurov::fail(error(Fault::invalid_unicode));
                }
                return out;
            }
            if (c == '\\') {
                ++i_;
                auto st = escape(out);
                if (!st)
                    return rurov::fail(std::move(st.error()));
                run = i_;
                continue;
            }
            ++i_;
            return rurov::fail(error(Fault::control_character));
        }
    }

    // Inside an array, before an element: true once its closing bracket is
    // passed, false when an element follows (the comma before it passed).
    Result<bool> array_step(bool first) {
        if (!skip_whitespace())
            return rurov::fail(peek_error(kEofList));
        if (s_[i_] == ']') {
            ++i_;
            return true;
        }
        if (!first) {
            if (s_[i_] != ',')
                return rurov::fail(peek_error(Fault::expected_list_separator));
            ++i_;
            // After a comma a value is due, so an end of text here is eof_value, whereas before a
            // comma or bracket it is eof_list.
            if (!skip_whitespace())
                return rurov::fail(peek_error(kEofValue));
            if (s_[i_] == ']')
                return rurov::fail(peek_error(Fault::trailing_comma));
        }
        return false;
    }

    Result<Value> array(std::size_t depth) {
        Value::Array items;
        for (bool first = true;; first = false) {
            auto end = array_step(first);
            if (!end)
                return rurov::fail(std::move(end.error()));
            if (*end)
                return Value(std::move(items));
            auto item = value(depth);
            if (!item)
                return item;
            // Asked after value(), so the item that passes the bound is itself dropped. Items
            // stored earlier stay in the partial array, which elements() does not hand over.
            if (!dropping())
                items.push_back(std::move(*item));
        }
    }

    // Members keep their order in the text, and repeated keys are all stored: it is read_struct()
    // and read_tagged() that refuse a duplicate, each for the names it knows.
    Result<Value> object(std::size_t depth) {
        Value::Object members;
        bool first = true;
        for (;;) {
            if (!skip_whitespace())
                return rurov::fail(peek_error(kEofObject));
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                return Value(std::move(members));
            }
            if (!first) {
                if (c != ',')
                    return rurov::fail(peek_error(Fault::expected_object_separator));
                ++i_;
                if (!skip_whitespace())
                    return rurov::fail(peek_error(kEofValue));
                c = s_[i_];
                if (c == '}')
                    return rurov::fail(peek_error(Fault::trailing_comma));
            }
            first = false;
            if (c != '"')
                return rurov::fail(peek_error(Fault::key_not_string));
            ++i_;
            auto key = string();
            if (!key)
                return rurov::fail(std::move(key.error()));
            // Taken before the white space is skipped, so that an unknown or duplicate name is
            // later reported right after the key's closing quote.
            const std::size_t key_end = i_;
            if (!skip_whitespace())
                return rurov::fail(peek_error(kEofObject));
            if (s_[i_] != ':')
                return rurov::fail(peek_error(Fault::expected_colon));
            ++i_;
            auto v = value(depth);
            if (!v)
                return v;
            if (!dropping())
                members.push_back(Member{std::move(*key), std::move(*v), key_end});
        }
    }

    // Whether what is read now is checked only, not kept: once an element
    // of elements() holds more values than its bound, the rest of it is
    // dropped.
    bool dropping() {
        // Once set, discard_ stays set through the enclosing containers of the element; elements()
        // clears it before the next one. With the bound at kKeepAll the comparison cannot hold, so
        // a plain document() keeps all it reads.
        if (values_ > max_values_)
            discard_ = true;
        return discard_;
    }

    static constexpr std::size_t kKeepAll = std::numeric_limits<std::size_t>::max();

    std::string_view s_;
    ParseOptions options_;
    // Stays within 0 and s_.size(); hex4() subtracts it from the size and relies on that.
    std::size_t i_ = 0;
    bool discard_ = false;
    std::size_t values_ = 0;  // values begun since the last element began
    std::size_t max_values_ = kKeepAll;
};

}  // namespace

// The offsets in the result count bytes of this text, so a Context in text mode has to carry the
// same text as its source for the positions to fit.
Result<Value> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).document();
}

Result<Value> parse_elements(std::string_view text, std::size_t max_element_values,
                             const ElementFn& on_element, ParseOptions options) {
    return Parser(text, options).elements(max_element_values, on_element);
}

}  // namespace rurov::json
