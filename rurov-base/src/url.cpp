// The basic URL parser state machine, host parsing and serialisation.
//
// The parser works on UTF-8 bytes. Every state decides on ASCII characters
// only, and every byte at or above 0x80 belongs to every percent-encode set,
// so percent-encoding byte by byte gives the same result as encoding whole
// code points. Invalid UTF-8 in the input is first replaced by U+FFFD, as a
// browser decoding the text would.

#include <algorithm>
#include <charconv>

#include "rurov/base/url.hpp"
#include "url_internal.hpp"

namespace rurov::url {

using namespace detail;

// --- addresses ---------------------------------------------------------------

std::array<std::uint8_t, 4> Ipv4::bytes() const {
    // The casts drop the higher bits, so the bytes come out most significant first: 0x7F000001
    // gives 127, 0, 0, 1.
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Ipv4 Ipv4::from_bytes(std::span<const std::uint8_t, 4> b) {
    // Each byte is widened to 32 unsigned bits before the shift. A plain uint8_t would be promoted
    // to signed int, and a first byte of 128 or more shifted by 24 would not fit in it.
    return Ipv4{(std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]}};
}

std::array<std::uint8_t, 16> Ipv6::bytes() const {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte of a piece goes first (network order), whatever the byte order of the
        // machine: 0x2001 becomes 0x20, 0x01.
        out[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
    }
    return out;
}

Ipv6 Ipv6::from_bytes(std::span<const std::uint8_t, 16> b) {
    Ipv6 out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.pieces[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    }
    return out;
}

// The length alone picks the address family. Any length other than 4 or 16, including an empty
// span, gives nothing, and a 16-byte value stays IPv6 even if it embeds an IPv4 address.
std::optional<IpAddress> ip_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 4)
        return Ipv4::from_bytes(bytes.first<4>());
    if (bytes.size() == 16)
        return Ipv6::from_bytes(bytes.first<16>());
    return std::nullopt;
}

std::string serialize_ipv4(Ipv4 address) {
    std::string out;
    auto b = address.bytes();
    for (std::size_t i = 0; i < 4; ++i) {
        if (i)
            out += '.';
        out += std::to_string(b[i]);
    }
    return out;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t compress = 8, best = 1;
    // `best` starts at 1, so a lone zero piece is never compressed, and the strict comparison
    // below keeps the first of two equally long runs. If no run qualifies, `compress` stays 8, an
    // index the output loop never reaches.
    for (std::size_t i = 0; i < 8;) {
        if (address.pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address.pieces[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        // Continues after the run just measured. `j` is at least i + 1 here because pieces[i] was
        // zero, so the scan always advances.
        i = j;
    }
    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < 8; ++i) {
        // The piece before the run has already written its own colon, so one more completes "::";
        // at index 0 both are needed. For 2001:db8:0:0:0:0:0:1, compress is 2 and best is 5: the
        // output is "2001:db8:" plus ":", i moves to 6, the loop steps to 7 and "1" follows. An
        // all-zero address gives just "::".
        if (i == compress) {
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        // A 16-bit piece needs at most four hex digits, so the 8-byte buffer is large enough and
        // the error code need not be checked. to_chars writes lower case without leading zeros.
        auto r = std::to_chars(hex, hex + sizeof hex, address.pieces[i], 16);
        out.append(hex, r.ptr);
        if (i != 7)
            out += ':';
    }
    return out;
}

std::string serialize_ip(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4>(&address))
        return serialize_ipv4(*v4);
    return serialize_ipv6(std::get<Ipv6>(address));
}

std::string serialize_host(const Host& host) {
    struct Visitor {
        std::string operator()(const Domain& d) const { return d.name; }
        std::string operator()(Ipv4 a) const { return serialize_ipv4(a); }
        // Brackets are added here and not in serialize_ipv6, so serialize_ip yields the bare
        // address while a URL host can be followed by ":port" without ambiguity.
        std::string operator()(const Ipv6& a) const { return "[" + serialize_ipv6(a) + "]"; }
        std::string operator()(const OpaqueHost& h) const { return h.text; }
        std::string operator()(EmptyHost) const { return {}; }
    };
    return std::visit(Visitor{}, host);
}

// --- IPv4 ----------------------------------------------------------------------

namespace {

// The cap also keeps the arithmetic in range: 2^40 * 16 + 15 is far below 2^64, so the
// multiplication cannot wrap before std::min is applied, however many digits follow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1}
                                         << 40;  // anything above 2^32 fails anyway

// The IPv4 number parser: nothing on failure. Values saturate at kIpv4NumberCap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    // The prefix selects the radix: "0x7f" is 127, "017" is octal 15. A single "0" is too short
    // for either prefix and is read as decimal zero.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" or "0X" gets here empty, and it counts as zero.
    if (input.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (radix == 16 && is_hex_digit(c)) {
            digit = hex_value(c);
        } else {
            return std::nullopt;
        }
        // Catches 8 and 9 in an octal number, so "08" is a failure and not the number 8.
        if (digit >= radix)
            return std::nullopt;
        // Saturating instead of returning early lets the loop go on to look at the remaining
        // characters, so a long number with a bad digit at its end is still reported as
        // non-numeric.
        value =
            std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kIpv4NumberCap);
    }
    return value;
}

// The result has at least one element, even for empty text, so callers may use back() without a
// check. Empty parts are kept: "a..b." gives "a", "", "b", "". The parts are views into `text`, so
// the caller's characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// Whether the host parser must treat the (ASCII) domain as an IPv4 address.
bool ends_in_a_number(std::string_view input) {
    auto parts = split(input, '.');
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4". Input without any dot and
    // without text is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

}  // namespace

namespace {

// Accepts one to four parts, each in decimal, octal or hex, and reports the first rule that is
// broken. Both parse_ipv4 and host_or_reason rely on it.
Result<Ipv4, ParseError> ipv4_or_reason(std::string_view input) {
    auto parts = split(input, '.');
    // Drops the part made by one trailing dot. The size check keeps the single empty part of an
    // empty input, which then fails below as non-numeric.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // The limit of four also keeps the shift counts further down valid, since they are computed
    // from 5 - size and 3 - i.
    if (parts.size() > 4)
        return fail(ParseError::ipv4_too_many_parts);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return fail(ParseError::ipv4_non_numeric_part);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return fail(ParseError::ipv4_out_of_range_part);
    }
    // The last number fills all bytes the earlier parts leave over: with k parts it has 5 - k
    // bytes. For "1.2.3" the limit is 2^16; for a single number it is 2^32. Values saturated at
    // kIpv4NumberCap are above each of these limits and fail here.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return fail(ParseError::ipv4_out_of_range_part);
    std::uint64_t ipv4 = numbers.back();
    // Earlier parts take the bytes from the top. "1.2.3" becomes 3 + (1 << 24) + (2 << 16), which
    // is 1.2.0.3. The range checks above guarantee that the parts do not overlap.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return Ipv4{static_cast<std::uint32_t>(ipv4)};
}

}  // namespace

// Keeps the address and drops the reason for a failure. It parses the input as IPv4 directly,
// without the ends_in_a_number test that host_or_reason makes first.
std::optional<Ipv4> parse_ipv4(std::string_view input) {
    auto address = ipv4_or_reason(input);
    return address ? std::optional<Ipv4>(*address) : std::nullopt;
}

// --- IPv6 ----------------------------------------------------------------------

namespace {

// Expects the text without brackets. `piece_index` is the next slot to fill, and `compress`
// remembers the slot just after a "::"; pieces are stored from the front and moved to their final
// places at the end.
Result<Ipv6, ParseError> ipv6_or_reason(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Returns -1 past the end, so the code can look ahead without bounds checks. The cast to
    // unsigned char keeps bytes from 0x80 up positive and distinct from that marker.
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };

    // A leading colon is valid only as part of "::". Advancing piece_index leaves slot 0 zero, so
    // the compression stands for at least one zero piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail(ParseError::ipv6_invalid_compression);
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        // Tested before anything is stored, so address[piece_index] below stays within the eight
        // slots.
        if (piece_index == 8)
            return fail(ParseError::ipv6_too_many_pieces);
        // The separator after a piece is consumed further down, so a colon at this point is the
        // second one of a "::". It uses up a slot of its own, which is why eight written pieces
        // plus a "::" are too many.
        if (at(p) == ':') {
            if (compress)
                return fail(ParseError::ipv6_multiple_compression);
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits. In "12345" the fifth digit is then neither a colon, a dot nor
        // the end, and is refused as an invalid code point.
        while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A dot means the digits just read as hex were really the first decimal number of an
        // embedded IPv4 address. The position goes back by `length` so that they are read again in
        // base 10.
        if (at(p) == '.') {
            if (length == 0)
                return fail(ParseError::ipv4_in_ipv6_invalid_code_point);
            p -= length;
            // The IPv4 part fills two pieces, so it can start at slot 6 at the latest.
            if (piece_index > 6)
                return fail(ParseError::ipv4_in_ipv6_too_many_pieces);
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail(ParseError::ipv4_in_ipv6_invalid_code_point);
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p))))
                    return fail(ParseError::ipv4_in_ipv6_invalid_code_point);
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail(ParseError::ipv4_in_ipv6_invalid_code_point);
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so the value never grows beyond four decimal
                    // digits and cannot overflow.
                    if (*ipv4_piece > 255)
                        return fail(ParseError::ipv4_in_ipv6_out_of_range_part);
                    ++p;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return fail(ParseError::ipv4_in_ipv6_too_few_parts);
            // The inner loop ran to the end of the input, so the dotted form can only come last.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the very end, as in "1:2:", has no piece after it. "1::" passes,
            // because after the first colon another one follows.
            if (at(p) == -1)
                return fail(ParseError::ipv6_invalid_code_point);
        } else if (at(p) != -1) {
            return fail(ParseError::ipv6_invalid_code_point);
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces written after "::" to the end, last one first, leaving zeros in the
        // gap. For "1::2" the array is 1, 0, 2 with compress 2 and piece_index 3, so one swap
        // takes the 2 from slot 2 to slot 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces must be written out; too many have already been refused
        // inside the loop.
        return fail(ParseError::ipv6_too_few_pieces);
    }
    return Ipv6{address};
}

}  // namespace

std::optional<Ipv6> parse_ipv6(std::string_view input) {
    auto address = ipv6_or_reason(input);
    return address ? std::optional<Ipv6>(*address) : std::nullopt;
}

// --- hosts -----------------------------------------------------------------------

namespace {

// '%' is left out on purpose of this list: opaque hosts keep their percent escapes as text. The
// domain check below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Applied to a domain after percent-decoding, so a '%' still present was itself escaped: "a%25b"
// decodes to "a%b" and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<Host, ParseError> parse_opaque_host(std::string_view input) {
    for (unsigned char c : input) {
        if (is_forbidden_host_code_point(c))
            return fail(ParseError::host_invalid_code_point);
    }
    std::string out;
    percent_encode_append(out, input, EncodeSet::c0_control);
    return OpaqueHost{std::move(out)};
}

}  // namespace

namespace {

// Decides the kind of host in a fixed order: a leading bracket means IPv6 for any scheme, then
// non-special schemes get an opaque host, and what remains becomes an IPv4 address or a domain.
// The inner reason for a failure is passed on unchanged.
Result<Host, ParseError> host_or_reason(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return fail(ParseError::ipv6_unclosed);
        auto address = ipv6_or_reason(input.substr(1, input.size() - 2));
        if (!address)
            return fail(address.error());
        return Host{*address};
    }
    if (!special)
        return parse_opaque_host(input);
    if (input.empty())
        return fail(ParseError::host_missing);
    // Percent escapes can decode to bytes that are not valid UTF-8, even though the parser's input
    // was cleaned earlier, so the replacement has to be repeated before the domain conversion.
    std::string domain = replace_invalid_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return fail(ParseError::domain_to_ascii);
    // Checked on the converted name and not on the input, because decoding can produce delimiters:
    // "a%2Fb" becomes "a/b" and must not pass as a host.
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c))
            return fail(ParseError::domain_invalid_code_point);
    }
    // Once the last label looks numeric there is no way back to a domain: "example.1" fails with
    // ipv4_non_numeric_part instead of becoming a name.
    if (ends_in_a_number(*ascii)) {
        auto address = ipv4_or_reason(*ascii);
        if (!address)
            return fail(address.error());
        return Host{*address};
    }
    return Host{Domain{std::move(*ascii)}};
}

}  // namespace

std::optional<Host> parse_host(std::string_view input, bool special) {
    auto host = host_or_reason(input, special);
    return host ? std::optional<Host>(std::move(*host)) : std::nullopt;
}

// --- schemes ---------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Expects a lower-case scheme, as the parser stores it. "file" is special but has no default port,
// so it gets nothing, like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// --- the parser ------------------------------------------------------------------

namespace detail {

namespace {

// Also accepts the old '|' spelling. The path state rewrites it to ':', which is the form
// shorten_path and the base path checks look for.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter pair must be a whole segment: "c|/x" and "c|" qualify, "c|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

using text::ascii_iequal;

bool is_single_dot_segment(std::string_view s) {
    return s == "." || ascii_iequal(s, "%2e");
}

// Path segments are not percent-decoded, so the escaped spellings of a dot have to be matched as
// text; the comparison ignores case to cover both "%2e" and "%2E".
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") ||
           ascii_iequal(s, "%2e%2e");
}

// The input after the standard's pre-processing: leading and trailing C0
// controls and spaces stripped, every tab and newline removed.
std::string preprocess(std::string_view input) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
    // below 0x20 and be stripped from the ends of non-ASCII text.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return replace_invalid_utf8(std::move(out));
}

}  // namespace

// Holds the state machine as static functions; the working state lives in locals of run, so
// separate parses share nothing. It writes directly to the members of Url.
class Parser {
  public:
    static Result<Url, ParseError> run(std::string_view raw_input, const Url* base);

  private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 &&
            is_normalized_windows_drive_letter(url.path_[0])) {
            return;
        }
        if (!url.path_.empty())
            url.path_.pop_back();
    }
};

// Handles one byte per pass and returns at the first failure. A state that wants the same byte
// seen by the next state steps `pointer` back, which the loop's increment undoes; one that
// consumes a lookahead byte steps it forward. `base` may be null and is only read: what the result
// needs from it is copied.
Result<Url, ParseError> Parser::run(std::string_view raw_input, const Url* base) {
    const std::string input = preprocess(raw_input);
    const std::size_t n = input.size();
    constexpr int kEof = -1;

    Url url;
    State state = State::scheme_start;
    // Shared by several states, each of which must clear it before handing over. The one exception
    // is a drive letter found in file_host, which is left for the path state.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;  // whether url's scheme is special, kept in step with url.scheme_

    // `pointer` may step to -1 ("start over") and to n (EOF); signed on purpose.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        // Going through unsigned char keeps byte 0xFF at 255, so it cannot be mistaken for kEof.
        const int c = pointer >= 0 && static_cast<std::size_t>(pointer) < n
                          ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                          : kEof;
        auto remaining = [&]() -> std::string_view {
            auto next = static_cast<std::size_t>(pointer + 1);
            return next <= n ? std::string_view(input).substr(next) : std::string_view{};
        };
        // Unlike `remaining`, this includes the current byte. It is used to test for a drive
        // letter that starts right here.
        auto rest_from_pointer = [&]() -> std::string_view {
            auto at = static_cast<std::size_t>(pointer);
            return at <= n ? std::string_view(input).substr(at) : std::string_view{};
        };
        // Captures by reference, so it follows changes made to `special` earlier in the same
        // state, as `relative` needs.
        auto is_special_slash = [&] { return special && c == '\\'; };

        switch (state) {
            case State::scheme_start:
                if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --pointer;
                }
                break;

            case State::scheme:
                if (c != kEof &&
                    (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme_ = std::move(buffer);
                    buffer.clear();
                    special = is_special_scheme(url.scheme_);
                    // "file" is tested before the other special schemes because it has its own
                    // states for missing hosts and drive letters.
                    if (url.scheme_ == "file") {
                        state = State::file;
                    } else if (special && base && base->scheme_ == url.scheme_) {
                        // With a base of the same scheme, "http:foo" may be a relative reference;
                        // the next state looks for "//" to decide.
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (remaining().starts_with('/')) {
                        state = State::path_or_authority;
                        ++pointer;
                    } else {
                        url.opaque_path_ = true;
                        // An opaque path is exactly one string. The opaque_path state and
                        // pathname() use path_[0] and depend on this element being there.
                        url.path_.assign(1, std::string{});
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // The text so far was no scheme, as in "foo/bar" or plain "foo", so parsing
                    // starts again. The loop increment turns -1 into 0, the first byte.
                    pointer = -1;
                }
                break;

            case State::no_scheme:
                if (!base)
                    return fail(ParseError::missing_scheme_non_relative_url);
                // An opaque base such as "mailto:a" has no segments to resolve against, so the
                // only reference it accepts is one starting with '#'. That keeps the base's path
                // and query and replaces the fragment.
                if (base->opaque_path_ && c != '#')
                    return fail(ParseError::missing_scheme_opaque_base);
                if (base->opaque_path_ && c == '#') {
                    url.scheme_ = base->scheme_;
                    special = is_special_scheme(url.scheme_);
                    url.path_ = base->path_;
                    url.opaque_path_ = true;
                    url.query_ = base->query_;
                    url.fragment_ = std::string{};
                    state = State::fragment;
                } else if (base->scheme_ != "file") {
                    state = State::relative;
                    --pointer;
                } else {
                    state = State::file;
                    --pointer;
                }
                break;

            case State::special_relative_or_authority:
                // Two slashes after a matching scheme start a new authority. Anything less is
                // resolved against the base, so "http:/x" keeps the base's host.
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++pointer;
                } else {
                    state = State::relative;
                    --pointer;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::relative:
                // `base` is not null here: both states that lead to this one have checked it.
                // `special` must be updated before is_special_slash() is called, or a backslash
                // would be misjudged when the input had no scheme.
                url.scheme_ = base->scheme_;
                special = is_special_scheme(url.scheme_);
                if (c == '/' || is_special_slash()) {
                    state = State::relative_slash;
                } else {
                    // Takes everything but the fragment from the base, then the branches below
                    // discard what the reference replaces. An empty reference changes nothing more
                    // and so yields the base without its fragment.
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string{};
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string{};
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query_.reset();
                        // Drops the base's last segment before reading the new one: "c" against a
                        // path of /a/b gives /a/c.
                        shorten_path(url);
                        state = State::path;
                        --pointer;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username_ = base->username_;
                    url.password_ = base->password_;
                    url.host_ = base->host_;
                    url.port_ = base->port_;
                    state = State::path;
                    --pointer;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                // Both branches lead to the same state, so missing slashes are tolerated:
                // "http:example.com" has the host example.com when there is no base with that
                // scheme.
                if (c == '/' && remaining().starts_with('/')) {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // The previous '@' turned out to belong to the credentials and is put back in
                    // escaped form. For "a@b@h" the first '@' stores "a", the second adds "%40b",
                    // and the user name becomes "a%40b".
                    if (at_sign_seen)
                        buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates name from password and is dropped; later ones
                        // are part of the password. The flag outlives this loop, so text after a
                        // further '@' is still added to the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_append(password_token_seen ? url.password_ : url.username_,
                                              std::string_view(&b, 1), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_slash()) {
                    if (at_sign_seen && buffer.empty())
                        return fail(ParseError::host_missing);
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // Inside brackets a colon belongs to an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty())
                        return fail(ParseError::host_missing);
                    auto host = host_or_reason(buffer, special);
                    if (!host)
                        return fail(host.error());
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_slash()) {
                    // Steps back so that path_start sees the delimiter itself, or the end of input
                    // again.
                    --pointer;
                    if (special && buffer.empty())
                        return fail(ParseError::host_missing);
                    auto host = host_or_reason(buffer, special);
                    if (!host)
                        return fail(host.error());
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_slash()) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so a long run of digits cannot overflow
                            // the 32-bit value. Leading zeros do no harm: "00080" is 80.
                            if (port > 65535)
                                return fail(ParseError::port_out_of_range);
                        }
                        auto dflt = default_port(url.scheme_);
                        if (dflt && *dflt == port) {
                            url.port_.reset();
                        } else {
                            url.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return fail(ParseError::port_invalid);
                }
                break;

            case State::file:
                url.scheme_ = "file";
                special = true;
                url.host_ = EmptyHost{};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string{};
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string{};
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query_.reset();
                        if (!starts_with_windows_drive_letter(rest_from_pointer())) {
                            shorten_path(url);
                        } else {
                            url.path_.clear();
                        }
                        state = State::path;
                        --pointer;
                    }
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme_ == "file") {
                        url.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                            !base->path_.empty() &&
                            is_normalized_windows_drive_letter(base->path_[0])) {
                            url.path_.push_back(base->path_[0]);
                        }
                    }
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_ = EmptyHost{};
                        state = State::path_start;
                    } else {
                        // Passes true because "file" is special, so the host is decoded and
                        // checked as a domain or IPv4 address.
                        auto host = host_or_reason(buffer, true);
                        if (!host)
                            return fail(host.error());
                        if (const auto* d = std::get_if<Domain>(&*host);
                            d && d->name == "localhost") {
                            host = EmptyHost{};
                        }
                        url.host_ = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\')
                        --pointer;
                } else if (c == '?') {
                    url.query_ = std::string{};
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = std::string{};
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    // A slash is consumed here as the separator before the first segment; any
                    // other byte already belongs to that segment and is read again.
                    if (c != '/')
                        --pointer;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || is_special_slash() || c == '?' || c == '#') {
                    const bool slash = c == '/' || is_special_slash();
                    // When ".." ends the path, an empty segment is added so that the result keeps
                    // its final slash: "/a/b/.." pops "b" and yields "/a/". If a slash follows,
                    // the next segment takes that place. The single dot works alike, without
                    // removing anything.
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        if (!slash)
                            url.path_.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash)
                            url.path_.emplace_back();
                    } else {
                        // Only the first segment of a file path can be a drive letter. Storing it
                        // as "C:" is what lets shorten_path recognise and protect it later.
                        if (url.scheme_ == "file" && url.path_.empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path_.push_back(std::move(buffer));
                    }
                    // Needed after the move above too, since a moved-from string has no guaranteed
                    // content.
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = std::string{};
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = std::string{};
                        state = State::fragment;
                    }
                } else {
                    char b = static_cast<char>(c);
                    percent_encode_append(buffer, std::string_view(&b, 1), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query_ = std::string{};
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = std::string{};
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so that
                    // the path never ends in a bare space.
                    auto rest = remaining();
                    // Looks just one byte ahead, so in "a  ?" the last space alone becomes "%20".
                    // A space at the end of the whole input cannot occur, because preprocess has
                    // stripped it.
                    url.path_[0] += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
                } else if (c != kEof) {
                    char b = static_cast<char>(c);
                    percent_encode_append(url.path_[0], std::string_view(&b, 1),
                                          EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == kEof) {
                    // The query is collected raw and encoded once it is complete. query_ holds a
                    // value here because each state that switches to `query` sets it to an empty
                    // string first; fragment_ is prepared in the same way for the state below.
                    percent_encode_append(*url.query_, buffer,
                                          special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment_ = std::string{};
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                // Nothing ends a fragment but the end of input, so a further '#' or '?' is part of
                // it.
                if (c != kEof) {
                    char b = static_cast<char>(c);
                    percent_encode_append(*url.fragment_, std::string_view(&b, 1),
                                          EncodeSet::fragment);
                }
                break;
        }
        // The end of input is itself passed to a state, as kEof. If that state stepped back,
        // pointer is n - 1 and the loop runs once more, so the next state sees the end as well.
        // The comparison is signed because pointer can be -1 here, as it is for empty input.
        if (pointer >= static_cast<std::ptrdiff_t>(n))
            break;
    }
    return url;
}

}  // namespace detail

// --- Url -------------------------------------------------------------------------

std::string_view parse_error_name(ParseError error) {
    // Two enumerators share the first name, so the name cannot be mapped back to a unique
    // ParseError. The results are string literals and stay valid for the life of the program.
    switch (error) {
        case ParseError::missing_scheme_non_relative_url:
        case ParseError::missing_scheme_opaque_base:
            return "missing-scheme-non-relative-URL";
        case ParseError::host_missing:
            return "host-missing";
        case ParseError::port_invalid:
            return "port-invalid";
        case ParseError::port_out_of_range:
            return "port-out-of-range";
        case ParseError::domain_to_ascii:
            return "domain-to-ASCII";
        case ParseError::domain_invalid_code_point:
            return "domain-invalid-code-point";
        case ParseError::host_invalid_code_point:
            return "host-invalid-code-point";
        case ParseError::ipv4_too_many_parts:
            return "IPv4-too-many-parts";
        case ParseError::ipv4_non_numeric_part:
            return "IPv4-non-numeric-part";
        case ParseError::ipv4_out_of_range_part:
            return "IPv4-out-of-range-part";
        case ParseError::ipv6_unclosed:
            return "IPv6-unclosed";
        case ParseError::ipv6_invalid_compression:
            return "IPv6-invalid-compression";
        case ParseError::ipv6_too_many_pieces:
            return "IPv6-too-many-pieces";
        case ParseError::ipv6_multiple_compression:
            return "IPv6-multiple-compression";
        case ParseError::ipv6_invalid_code_point:
            return "IPv6-invalid-code-point";
        case ParseError::ipv6_too_few_pieces:
            return "IPv6-too-few-pieces";
        case ParseError::ipv4_in_ipv6_too_many_pieces:
            return "IPv4-in-IPv6-too-many-pieces";
        case ParseError::ipv4_in_ipv6_invalid_code_point:
            return "IPv4-in-IPv6-invalid-code-point";
        case ParseError::ipv4_in_ipv6_out_of_range_part:
            return "IPv4-in-IPv6-out-of-range-part";
        case ParseError::ipv4_in_ipv6_too_few_parts:
            return "IPv4-in-IPv6-too-few-parts";
    }
    // Reached only with a value outside the enumerators. Without a default case, compilers that
    // check switches can warn when a new error is not handled.
    return {};
}

std::string_view describe_parse_error(ParseError error) {
    // Groups the errors more coarsely than parse_error_name: all IPv4 reasons share one Russian
    // message, and so do all IPv6 reasons, including those about an embedded IPv4 part.
    switch (error) {
        case ParseError::missing_scheme_non_relative_url:
            return "относительный адрес без базового";
        case ParseError::missing_scheme_opaque_base:
            return "относительный адрес при базовом, к которому его нельзя присоединить";
        case ParseError::host_missing:
            return "в адресе нет имени сервера";
        case ParseError::port_invalid:
        case ParseError::port_out_of_range:
            return "неверный номер порта";
        case ParseError::domain_to_ascii:
            return "неверное международное имя сервера";
        case ParseError::domain_invalid_code_point:
        case ParseError::host_invalid_code_point:
            return "недопустимый знак в имени сервера";
        case ParseError::ipv4_too_many_parts:
        case ParseError::ipv4_non_numeric_part:
        case ParseError::ipv4_out_of_range_part:
            return "неверный адрес IPv4";
        case ParseError::ipv6_unclosed:
        case ParseError::ipv6_invalid_compression:
        case ParseError::ipv6_too_many_pieces:
        case ParseError::ipv6_multiple_compression:
        case ParseError::ipv6_invalid_code_point:
        case ParseError::ipv6_too_few_pieces:
        case ParseError::ipv4_in_ipv6_too_many_pieces:
        case ParseError::ipv4_in_ipv6_invalid_code_point:
        case ParseError::ipv4_in_ipv6_out_of_range_part:
        case ParseError::ipv4_in_ipv6_too_few_parts:
            return "неверный адрес IPv6";
    }
    return {};
}

Result<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}

// Uses this URL as the base; an input with a scheme of its own can still replace it entirely.
Result<Url, ParseError> Url::join(std::string_view relative) const {
    return parse(relative, this);
}

std::string Url::href() const {
    std::string out = scheme_;
    out += ':';
    if (host_) {
        out += "//";
        // A password without a user name is still written, as ":secret@" would be, so that parsing
        // the result restores both fields.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += serialize_host(*host_);
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without this a path starting with an empty segment would read back as a host.
        out += "/.";
    }
    out += pathname();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::protocol() const {
    return scheme_ + ":";
}

// The port appears just when one is stored, which leaves out the scheme's default because the
// parser drops it. IPv6 addresses keep their brackets.
std::string Url::host() const {
    if (!host_)
        return {};
    std::string out = serialize_host(*host_);
    if (port_) {
        out += ':';
        out += std::to_string(*port_);
    }
    return out;
}

std::string Url::hostname() const {
    return host_ ? serialize_host(*host_) : std::string{};
}

std::string Url::port() const {
    return port_ ? std::to_string(*port_) : std::string{};
}

std::string Url::pathname() const {
    // An opaque path is returned without a leading slash. The check for an empty vector covers a
    // Url that was not filled by the parser.
    if (opaque_path_)
        return path_.empty() ? std::string{} : path_[0];
    std::string out;
    // The slash goes before each segment, so a list with one empty segment gives "/" and an empty
    // list gives "".
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

// An absent and an empty query both give an empty string, unlike in href(), which tells them
// apart. hash() treats the fragment the same way.
std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string{};
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{};
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

// Restores the default port the parser left out. The result is still empty for schemes without
// one, such as "file", so callers must check it before connecting.
std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_)
        return port_;
    return default_port(scheme_);
}

}  // namespace rurov::url
