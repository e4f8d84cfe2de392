/*
 * Turns values into JSON text, on one line or indented. Writer appends to a single string and
 * keeps a stack with one flag per open container, which tells whether that container already has
 * an element; before_value() and key() use it to place commas and line breaks. write() feeds a
 * whole Value tree through Writer::value(), which calls the same methods a caller can use
 * directly. Inside an object a key() call must come before its value, and each begin call needs
 * its matching end call.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"

namespace rurov::json {

// JSON has no form for infinities and NaN, so they become null. Every finite result contains a
// point or an `e`, which keeps 3.0 distinct from the integer 3.
std::string format_double(double d) {
    if (!std::isfinite(d))
        return "null";
    if (d == 0)
        return std::signbit(d) ? "-0.0" : "0.0";
    // The shortest digits that read back as `d`, then laid out in plain
    // decimal for moderate magnitudes and with an exponent otherwise.
    char buf[64];
    // The shortest form needs at most 17 digits, a sign, a point and an exponent such as `e-308`,
    // 24 characters in all, so the buffer cannot run out and the error code is not checked.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // std::from_chars does not accept a leading plus, which the scientific form writes for
    // exponents of zero and above.
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
    // `k` is the number of zeros to add after the digits to reach the decimal point. For 1500 the
    // digits are "15", exp10 is 3, kk is 4 and k is 2, giving "1500.0". For 12.5 k is -1, so the
    // point falls inside the digits, after the first kk = 2 of them.
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // The value is below 1, and -kk zeros stand between the point and the digits: 0.00123 has
        // exp10 -3 and kk -2, hence two zeros. The smallest power of ten written this way is
        // 0.00001; 0.000001 has kk -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        // A single digit takes no point: 1e16 has kk 17 and is written "1e16".
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits.front();
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// Appends `s` as a JSON string literal: runs of plain bytes are copied in
// one piece, only the bytes that need an escape are written one by one.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the bytes not yet copied. Everything before `run` is already in `out`, so each
    // escape must first flush up to `i` and then move `run` past what it replaced.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // The reader accepts only well-formed UTF-8, so an ill-formed
            // part (a raw byte of a file name, say) is written as U+FFFD.
            const text::Utf8Step step = text::decode_utf8(s.substr(i));
            if (!step.valid) {
                out.append(s.data() + run, i - run);
                out.append(text::kReplacement);
                run = i + step.length;
            }
            // The loop adds the last step itself. A valid three-byte character at 4 moves `i` to 6
            // here and to 7 in the loop header, and stays part of the current run.
            i += step.length - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    // Copies the tail after the last escape, or the whole string if nothing was escaped.
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class N>
void append_integer(std::string& out, N n) {
    // The longest 64-bit results, the smallest signed and the largest unsigned number, take 20
    // characters.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

// Indents by the number of open containers, so the stack must be up to date before the call. With
// an indent of zero or less nothing is written and the output stays on one line.
void Writer::newline() {
    if (indent_ <= 0)
        return;
    out_.push_back('\n');
    out_.append(open_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Runs before every value. After a key there is nothing to separate, as key() has already written
// the comma and line break; at the top level there is no container to track.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (open_.empty())
        return;
    if (open_.back())
        out_.push_back(',');
    open_.back() = true;
    newline();
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
    append_integer(out_, n);
    return *this;
}

Writer& Writer::i64(std::int64_t n) {
    before_value();
    append_integer(out_, n);
    return *this;
}

Writer& Writer::f64(double d) {
    before_value();
    out_ += format_double(d);
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

// Containers recurse through the public methods, so the call depth follows the nesting of `v`. The
// pointers are dereferenced without a check because kind() has just named the alternative held.
Writer& Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return null();
        case Kind::boolean:
            return boolean(*v.as_bool());
        case Kind::unsigned_integer:
            return u64(*v.as_u64());
        case Kind::negative_integer:
            return i64(*v.as_negative());
        case Kind::floating:
            return f64(*v.as_double());
        case Kind::string:
            return string(*v.as_string());
        case Kind::array:
            begin_array();
            for (const Value& item : *v.as_array())
                value(item);
            return end_array();
        case Kind::object:
            begin_object();
            for (const Member& m : *v.as_object()) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    // Pushed only after before_value(), which must still see the flag of the enclosing container.
    open_.push_back(false);
    return *this;
}

// Places the comma and line break for the whole member, then sets after_key_ so that the value
// following it adds neither.
Writer& Writer::key(std::string_view k) {
    if (!open_.empty()) {
        if (open_.back())
            out_.push_back(',');
        open_.back() = true;
    }
    newline();
    append_quoted(out_, k);
    out_ += indent_ > 0 ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::end_object() {
    // Read before the pop, which drops the flag. An empty object skips the line break and stays
    // "{}"; otherwise the pop comes first so that the brace lines up with the line that opened it.
    const bool had_members = !open_.empty() && open_.back();
    if (!open_.empty())
        open_.pop_back();
    if (had_members)
        newline();
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    const bool had_items = !open_.empty() && open_.back();
    if (!open_.empty())
        open_.pop_back();
    if (had_items)
        newline();
    out_.push_back(']');
    return *this;
}

std::string write(const Value& v, int indent) {
    Writer w(indent);
    w.value(v);
    return std::move(w).take();
}

}  // namespace rurov::json
