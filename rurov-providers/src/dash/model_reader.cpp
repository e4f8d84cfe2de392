// Reading a manifest into the XMpd record tree.
//
// pugixml gives us a well-formed element tree but knows nothing of namespaces,
// does not refuse repeated attributes or unknown entities, and cannot tell us
// which list a child belongs to. So it runs with escape and line-end handling
// switched off, and everything a record reads is decoded here: references,
// attribute-value and line-end normalisation, numbers, local-name matching,
// repeats, the xsi:nil marker.

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"
#include "rurov/providers/dash_model.hpp"

namespace rurov::providers {
namespace {

using text::shown;
using unicode::append_utf8;

using Status = rurov::Status<std::string>;

constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Cuts at the first colon, so "mpd:Period" gives "Period" and a name without a colon comes back
// whole. The result is a view into the argument's characters, valid as long as they are.
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Namespace declarations and xml:* attributes keep their whole name and never
// fill an item.
bool is_reserved_attribute(std::string_view name) {
    // Without this test the local name would mislead the matching in read_element: "xml:lang"
    // would fill the "lang" item and "xmlns:media" the "media" item.
    return name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:");
}

// Where a byte offset of the manifest lies, as the user reads it.
std::string position_text(std::string_view text, std::size_t offset) {
    // An offset past the end is clamped to just after the last byte, which keeps substr within its
    // range.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1;
    const std::size_t newline = before.rfind('\n');
    const std::size_t column = offset - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
    return "строка " + std::to_string(line) + ", столбец " + std::to_string(column);
}

// Failures are worded for the user: which element (its name as written, and
// where it stands) and which of its attributes or children is wrong.
class Reader {
  public:
    // Keeps a view of the manifest, not a copy, so the text must outlive the reader. The xml11
    // flag selects the line-end and character rules used in all decoding.
    Reader(bool xml11, std::string_view text) : xml11_(xml11), text_(text) {}

    // "элемент X (строка L, столбец C)" for an element of the manifest.
    std::string element_text_at(pugi::xml_node node) const {
        // The name goes through shown() since it comes straight from the manifest. When pugixml
        // gives no usable offset, the message still names the element and merely lacks the
        // position.
        std::string out = "элемент " + shown(node.name());
        const auto offset = node.offset_debug();
        if (offset > 0) {
            // The offset is that of the name; the position shown is its "<".
            out += " (" + position_text(text_, static_cast<std::size_t>(offset) - 1) + ")";
        }
        return out;
    }

    // Attribute value as the XML rules leave it: references replaced, line ends
    // and tabs written in the value turned into single spaces.
    Result<std::string, std::string> attribute_value(std::string_view raw) const {
        // The true flag turns line ends and tabs into spaces; the same decoder with false leaves
        // tabs alone and turns line ends into "\n".
        return decode(raw, true);
    }

    // Character data: references replaced, line ends normalised to "\n".
    Result<std::string, std::string> text_value(std::string_view raw) const {
        return decode(raw, false);
    }

    // CDATA content: only line ends are normalised.
    std::string cdata_value(std::string_view raw) const {
        std::string out;
        out.reserve(raw.size());
        // line_end moves i by one to three bytes, so a multi-byte line end is taken in one step.
        // References are not looked for: an ampersand in CDATA is an ordinary character.
        for (std::size_t i = 0; i < raw.size();)
            i = line_end(raw, i, false, out);
        return out;
    }

    Status read_mpd(pugi::xml_node node, XMpd& out) const;

  private:
    // Ties an attribute's local name to the action that stores its decoded value. The action holds
    // a reference to the caller's variable, so an item must not outlive the read_element call it
    // was built for.
    struct AttrItem {
        std::string_view name;
        std::function<Status(const std::string&)> read;
    };
    // Says how read_element treats repeats of a child: a list gathers its siblings of the same
    // written name, the other two kinds refuse a second one. With once_nillable, an element marked
    // nil counts as present but is not read.
    enum class ChildKind { once, once_nillable, list };
    // The child counterpart of AttrItem. Its action gets the whole element and usually calls
    // read_element again one level down, which is how the record tree is walked.
    struct ChildItem {
        std::string_view name;
        ChildKind kind;
        std::function<Status(pugi::xml_node)> read;
    };

    // Copies one line-end sequence or character at `i` into `out`, normalised;
    // returns the position after it.
    std::size_t line_end(std::string_view s, std::size_t i, bool attribute,
                         std::string& out) const {
        // The caller guarantees i < s.size(). The separator is the sole difference between
        // attribute values and text, apart from the tab, which is replaced in attributes alone.
        const char sep = attribute ? ' ' : '\n';
        const char c = s[i];
        if (c == '\r') {
            // A pair must be taken as one line end before the lone "\r" case is reached; otherwise
            // "a\r\nb" in an attribute would become "a", two spaces, "b" instead of one space.
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                out += sep;
                return i + 2;
            }
            // XML 1.1 also joins "\r" with a following U+0085. That character takes two bytes in
            // UTF-8, so the step is 1 + 2 = 3.
            if (xml11_ && s.substr(i + 1).starts_with("\xC2\x85")) {
                out += sep;
                return i + 3;
            }
            out += sep;
            return i + 1;
        }
        if (c == '\n' || (attribute && c == '\t')) {
            out += sep;
            return i + 1;
        }
        // XML 1.1 counts U+0085 (two bytes) and U+2028 (three bytes) as line ends of their own.
        // The first byte tells them apart when choosing the step. In a 1.0 document both are
        // copied unchanged.
        if (xml11_ &&
            (s.substr(i).starts_with("\xC2\x85") || s.substr(i).starts_with("\xE2\x80\xA8"))) {
            out += sep;
            return i + (s[i] == '\xC2' ? 2 : 3);
        }
        // Other bytes are copied one by one, so multi-byte UTF-8 characters pass through intact.
        out += c;
        return i + 1;
    }

    // Applied to the code of a numeric reference. Zero, the surrogates D800 to DFFF, and FFFE and
    // FFFF fail under either version. The versions differ on control characters: &#1; is accepted
    // in XML 1.1 and refused in 1.0.
    bool valid_char(std::uint32_t c) const {
        if (c >= 0xE000 && c <= 0xFFFD)
            return true;
        if (c >= 0x10000 && c <= 0x10FFFF)
            return true;
        if (xml11_)
            return c >= 0x1 && c <= 0xD7FF;
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF);
    }

    // One pass from left to right, shared by attribute values and text. Characters produced by a
    // reference go straight to the output and are not examined again, so "&amp;lt;" yields "&lt;",
    // and &#10; in an attribute stays a newline although a literal newline becomes a space.
    Result<std::string, std::string> decode(std::string_view raw, bool attribute) const {
        std::string out;
        out.reserve(raw.size());
        std::size_t i = 0;
        while (i < raw.size()) {
            if (raw[i] != '&') {
                i = line_end(raw, i, attribute, out);
                continue;
            }
            // The reference runs to the next semicolon, wherever that is. A bare ampersand
            // therefore fails either way: "a & b" has no semicolon, and "a & b;" gives the unknown
            // name " b".
            const auto semi = raw.find(';', i + 1);
            if (semi == std::string_view::npos) {
                return fail("ссылка " + text::quoted(raw.substr(i)) + " не закрыта знаком «;»");
            }
            const auto name = raw.substr(i + 1, semi - i - 1);
            if (name.starts_with('#')) {
                // Hexadecimal needs a lower-case x, as XML requires. "#x41" gives digits "41" and
                // code 65; "#X41" is tried as decimal and fails on the X.
                const bool hex = name.size() > 1 && name[1] == 'x';
                const auto digits = name.substr(hex ? 2 : 1);
                std::uint32_t code = 0;
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                       code, hex ? 16 : 10);
                // Each test catches a different fault: no digits at all ("&#;"), a code that does
                // not fit 32 bits or starts with a non-digit, trailing characters ("&#12a;"), and
                // a code XML does not allow.
                if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
                    !valid_char(code)) {
                    return fail("ссылка &" + shown(name) + "; - не на допустимый знак");
                }
                append_utf8(out, static_cast<char32_t>(code));
            } else if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "amp") {
                out += '&';
            } else if (name == "apos") {
                out += '\'';
            } else if (name == "quot") {
                out += '"';
            } else {
                // The five names above are the ones XML predefines. An entity declared in the
                // manifest's own document type is not expanded, so its use ends here as a failure.
                return fail("неизвестная ссылка &" + shown(name) + ";");
            }
            i = semi + 1;
        }
        return out;
    }

    // The namespace a prefix is bound to at `node`, or empty when unbound.
    static std::string_view namespace_of(pugi::xml_node node, std::string_view prefix) {
        // Walks from the node up through its ancestors, so the nearest declaration wins, as XML
        // scoping requires. The document node is not an element and ends the walk. The returned
        // view points into the pugixml document.
        const std::string attr = "xmlns:" + std::string(prefix);
        for (auto n = node; n && n.type() == pugi::node_element; n = n.parent()) {
            if (auto a = n.attribute(attr.c_str()))
                return a.value();
        }
        return {};
    }

    // True when an attribute with local name "nil" has the value "true" or "1" and its prefix is
    // bound to the schema-instance namespace. The prefix text itself does not matter.
    bool is_nil(pugi::xml_node node) const {
        for (auto a : node.attributes()) {
            const std::string_view name = a.name();
            const auto colon = name.find(':');
            // An unprefixed "nil" has no namespace, since a default namespace does not apply to
            // attributes. Skipping reserved names keeps a declaration such as xmlns:nil from
            // passing as the marker.
            if (colon == std::string_view::npos || is_reserved_attribute(name))
                continue;
            if (name.substr(colon + 1) != "nil")
                continue;
            const auto value = attribute_value(a.value());
            // A value that cannot be decoded does not count as nil and is not reported from here.
            // If the element is then read, read_element passes over the attribute unless an item
            // has that name.
            if (!value || (*value != "true" && *value != "1"))
                continue;
            // Declarations are compared as written; an entity in the namespace
            // value would only make the marker not count.
            if (namespace_of(node, name.substr(0, colon)) == kXsiNamespace)
                return true;
        }
        return false;
    }

    // pugixml keeps an attribute written twice; XML refuses it. Sorted rather
    // than compared pairwise, so an element with very many attributes stays cheap.
    Status check_unique_attributes(pugi::xml_node node) const {
        // Compares names as written, so "id" and "x:id" are different here; read_element catches
        // that pair if both would fill one item.
        std::vector<std::string_view> names;
        for (auto a = node.first_attribute(); a; a = a.next_attribute())
            names.emplace_back(a.name());
        if (names.size() < 2)
            return {};
        std::ranges::sort(names);
        // Sorting has put equal names side by side. With several repeated names, the one first in
        // sorted order is reported, not the first in the document.
        const auto twice = std::ranges::adjacent_find(names);
        if (twice != names.end()) {
            return fail(element_text_at(node) + ": атрибут " + shown(*twice) + " указан дважды");
        }
        return {};
    }

    // Drives one record: attributes first, then children in document order,
    // lists gathered across interleaved siblings.
    Status read_element(pugi::xml_node node, const std::vector<AttrItem>& attrs,
                        const std::vector<ChildItem>& children) const {
        // Done before any item is filled, so a repeat is refused even for an attribute that no
        // item reads.
        if (auto st = check_unique_attributes(node); !st)
            return st;
        // Parallel to attrs: attr_seen[k] is set once item k has been matched, whatever prefix the
        // attribute had.
        std::vector<bool> attr_seen(attrs.size(), false);
        for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
            const std::string_view name = a.name();
            if (is_reserved_attribute(name))
                continue;
            const auto local = local_name(name);
            // An attribute that matches no item falls through the loop undecoded, so a bad
            // reference in an unknown attribute does not fail the manifest.
            for (std::size_t k = 0; k < attrs.size(); ++k) {
                if (attrs[k].name != local)
                    continue;
                // Reached by pairs such as "media" and "x:media": the uniqueness check sees two
                // names, but both would be stored in the same place.
                if (attr_seen[k])
                    return fail(element_text_at(node) + ": атрибут " + std::string(local) +
                                " указан дважды (с разными префиксами)");
                // Worded only for a failure: an element's position counts the
                // lines before it, which on every attribute of a large
                // manifest would cost its square.
                const auto failed = [&](const std::string& why) {
                    return fail(element_text_at(node) + ", атрибут " + shown(name) + ": " + why);
                };
                attr_seen[k] = true;
                auto value = attribute_value(a.value());
                if (!value)
                    return failed(value.error());
                // The item's error holds just the reason; the element, its position and the
                // attribute's name are added around it here.
                if (auto st = attrs[k].read(*value); !st)
                    return failed(st.error());
                break;
            }
        }
        // Records without child items stop here, so whatever their elements contain is neither
        // read nor checked.
        if (children.empty())
            return {};

        // Gathering the elements first gives each an index, which the list branch needs to mark
        // siblings it has read ahead of the outer loop. Text directly inside a record is left out.
        std::vector<pugi::xml_node> elements;
        for (auto c = node.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element)
                elements.push_back(c);
        }
        std::vector<bool> consumed(elements.size(), false);
        // consumed is indexed by element, seen by item. An element already consumed by a list is
        // skipped before the seen test, so ordinary list members are not taken for forbidden
        // repeats.
        std::vector<bool> seen(children.size(), false);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (consumed[i])
                continue;
            const std::string_view qname = elements[i].name();
            const auto local = local_name(qname);
            std::size_t k = 0;
            while (k < children.size() && children[k].name != local)
                ++k;
            // An unknown child is passed over with everything below it, so extensions in the
            // manifest do not stop the read.
            if (k == children.size())
                continue;
            const auto& item = children[k];
            // Applies to lists as well. A list takes siblings spelled exactly like its first
            // member, so after "S" has been gathered, a later "p:S" is still unconsumed, matches
            // the same item and is refused.
            if (seen[k])
                return fail(element_text_at(elements[i]) + ": второй такой элемент внутри " +
                            shown(node.name()) + " не допускается");
            seen[k] = true;
            if (item.kind == ChildKind::list) {
                // Reads on to the last sibling at once. For BaseURL, Period, BaseURL both BaseURL
                // elements are read before the Period, each list keeping its document order. As a
                // result, an error in a later list member is reported before one in an element
                // that stands between them. Since seen stops a second pass, the list is scanned
                // once per item.
                for (std::size_t j = i; j < elements.size(); ++j) {
                    if (consumed[j] || qname != elements[j].name())
                        continue;
                    consumed[j] = true;
                    if (auto st = item.read(elements[j]); !st)
                        return st;
                }
                continue;
            }
            // Comes after seen was set, so a nil element followed by a second one of that name is
            // still refused. The optional field stays empty, as if the element were absent.
            if (item.kind == ChildKind::once_nillable && is_nil(elements[i]))
                continue;
            if (auto st = item.read(elements[i]); !st)
                return st;
        }
        return {};
    }

    // Text of a BaseURL-like element: character data and CDATA joined.
    Result<std::string, std::string> element_text(pugi::xml_node node) const {
        // pugixml may split the content into several nodes, for example around a CDATA section, so
        // the pieces are appended in order. Blanks around the address are kept, and an element
        // without content gives an empty string.
        std::string out;
        for (auto c = node.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
                case pugi::node_pcdata: {
                    // References are replaced in character data alone; the CDATA branch must keep
                    // them as written, so the two node types cannot share a call.
                    auto t = text_value(c.value());
                    if (!t)
                        return fail(element_text_at(node) + ": " + t.error());
                    out += *t;
                    break;
                }
                case pugi::node_cdata:
                    out += cdata_value(c.value());
                    break;
                // A nested element is refused instead of skipped, because skipping it would join
                // the text on both sides into one address.
                case pugi::node_element:
                    return fail(element_text_at(node) + ": внутри стоит элемент <" +
                                shown(c.name()) + ">, а ожидается только адрес");
                default:
                    break;
            }
        }
        return out;
    }

    // Rule for numbers: surrounding space/tab/CR/LF dropped, an optional sign,
    // decimal digits only, and the value must fit the item's type.
    template <class T>
    static Result<T, std::string> number(const std::string& value) {
        // Quotes the value as it came in, before blanks and sign are removed, together with the
        // limits of T, so the user sees both what was written and what would fit.
        auto bad = [&] {
            return fail("значение " + text::quoted(value) + " - не целое число от " +
                        std::to_string(std::numeric_limits<T>::min()) + " до " +
                        std::to_string(std::numeric_limits<T>::max()));
        };
        std::string_view s = value;
        auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!s.empty() && is_blank(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && is_blank(s.back()))
            s.remove_suffix(1);
        bool negative = false;
        // Takes at most one sign. For an unsigned T the minus is left in place and then fails the
        // digit test, so even "-0" is refused there; "+-5" fails the same way.
        if (!s.empty() && s.front() == '+') {
            s.remove_prefix(1);
        } else if (!s.empty() && s.front() == '-' && std::numeric_limits<T>::is_signed) {
            negative = true;
            s.remove_prefix(1);
        }
        // Covers an empty value, one made of blanks and a lone sign, which would otherwise pass
        // the digit loop and come out as 0.
        if (s.empty())
            return bad();
        for (char c : s) {
            if (c < '0' || c > '9')
                return bad();
        }
        // Accumulate the magnitude in 64 unsigned bits, then check the range.
        std::uint64_t magnitude = 0;
        for (char c : s) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. The 64-bit
            // maximum is 18446744073709551615: with magnitude 1844674407370955161 a digit 5 equals
            // the limit and passes, while for a digit 6 the limit drops to 1844674407370955160 and
            // the value is refused.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return bad();
            magnitude = magnitude * 10 + digit;
        }
        if constexpr (std::numeric_limits<T>::is_signed) {
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
            if (negative) {
                // The negative range reaches one further than the positive. For a 32-bit T, kMax
                // is 2147483647 and "-2147483648" has magnitude kMax + 1, which is allowed.
                if (magnitude > kMax + 1)
                    return bad();
                // The minimum is returned directly because its magnitude has no positive
                // counterpart in T, so negating it after the cast would overflow.
                return magnitude == kMax + 1 ? std::numeric_limits<T>::min()
                                             : -static_cast<T>(magnitude);
            }
            if (magnitude > kMax)
                return bad();
            return static_cast<T>(magnitude);
        } else {
            if (magnitude > std::numeric_limits<T>::max())
                return bad();
            return static_cast<T>(magnitude);
        }
    }

    // Item builders.
    static AttrItem text_attr(std::string_view name, std::optional<std::string>& out) {
        // The lambda refers to the record's field, not a copy. An attribute written with an empty
        // value sets the field to an empty string, which stays distinct from an absent attribute.
        return {name, [&out](const std::string& v) -> Status {
                    out = v;
                    return {};
                }};
    }
    template <class T>
    static AttrItem number_attr(std::string_view name, std::optional<T>& out) {
        // On a bad number the field is left as it was and the reason is returned without context;
        // read_element adds the element and attribute.
        return {name, [&out](const std::string& v) -> Status {
                    auto n = number<T>(v);
                    if (!n)
                        return fail(std::move(n.error()));
                    out = *n;
                    return {};
                }};
    }
    ChildItem base_urls(std::vector<std::string>& out) const {
        // Each BaseURL appends one string, in document order. An empty element appends an empty
        // string, so the count of entries matches the count of elements.
        return {"BaseURL", ChildKind::list, [this, &out](pugi::xml_node n) -> Status {
                    auto t = element_text(n);
                    if (!t)
                        return fail(std::move(t.error()));
                    out.push_back(std::move(*t));
                    return {};
                }};
    }
    template <class Record>
    ChildItem once(std::string_view name, std::optional<Record>& out,
                   Status (Reader::*read)(pugi::xml_node, Record&) const) const {
        // Fills a local record and moves it into the field after success, so a failed read leaves
        // the optional empty and not half filled. read is a member of this reader, which is why
        // the lambda keeps this.
        return {name, ChildKind::once_nillable, [this, &out, read](pugi::xml_node n) -> Status {
                    Record r;
                    if (auto st = (this->*read)(n, r); !st)
                        return st;
                    out = std::move(r);
                    return {};
                }};
    }
    template <class Record>
    ChildItem list(std::string_view name, std::vector<Record>& out,
                   Status (Reader::*read)(pugi::xml_node, Record&) const) const {
        // Like once, but appends, and a record that fails is not added. The list kind does not
        // consult is_nil, so a member marked nil is read like any other.
        return {name, ChildKind::list, [this, &out, read](pugi::xml_node n) -> Status {
                    Record r;
                    if (auto st = (this->*read)(n, r); !st)
                        return st;
                    out.push_back(std::move(r));
                    return {};
                }};
    }

    Status read_s(pugi::xml_node node, XS& out) const {
        // XS holds d as a plain number, which could not show that the attribute was absent. The
        // local optional makes that visible; t and r go to optional fields and may be missing.
        std::optional<std::uint64_t> d;
        auto st = read_element(
            node, {number_attr("t", out.t), number_attr("d", d), number_attr("r", out.r)}, {});
        if (!st)
            return st;
        // Tested after the read has succeeded, so a malformed d is reported as malformed and not
        // as missing.
        if (!d)
            return fail(element_text_at(node) + ": нет атрибута d");
        out.d = *d;
        return {};
    }

    Status read_timeline(pugi::xml_node node, XTimeline& out) const {
        // No attribute item is given, but read_element still refuses repeated attributes. A
        // timeline without S elements is accepted and leaves out.s empty.
        return read_element(node, {}, {list("S", out.s, &Reader::read_s)});
    }

    Status read_template(pugi::xml_node node, XTemplate& out) const {
        // The fields stay optional so that absent can be told from zero, and no defaults are
        // filled in. The same holds for the timeline: a missing one leaves the field empty, an
        // empty one gives a record with no entries.
        return read_element(
            node,
            {text_attr("media", out.media), text_attr("initialization", out.initialization),
             number_attr("startNumber", out.start_number), number_attr("timescale", out.timescale),
             number_attr("duration", out.duration),
             number_attr("presentationTimeOffset", out.presentation_time_offset)},
            {once("SegmentTimeline", out.segment_timeline, &Reader::read_timeline)});
    }

    Status read_init(pugi::xml_node node, XInit& out) const {
        // The range is kept as text exactly as decoded; its form is not checked here.
        return read_element(
            node, {text_attr("sourceURL", out.source_url), text_attr("range", out.range)}, {});
    }

    Status read_segment_url(pugi::xml_node node, XSegmentUrl& out) const {
        return read_element(
            node, {text_attr("media", out.media), text_attr("mediaRange", out.media_range)}, {});
    }

    Status read_list(pugi::xml_node node, XList& out) const {
        // The segments are recorded in document order. A second Initialization is refused unless
        // it is a sibling that matches no item.
        return read_element(node,
                            {number_attr("timescale", out.timescale),
                             number_attr("presentationTimeOffset", out.presentation_time_offset)},
                            {once("Initialization", out.initialization, &Reader::read_init),
                             list("SegmentURL", out.segment_urls, &Reader::read_segment_url)});
    }

    Status read_base(pugi::xml_node node, XBase& out) const {
        // With no child items, read_element returns after the attributes and anything inside the
        // element is ignored.
        return read_element(node,
                            {number_attr("timescale", out.timescale),
                             number_attr("presentationTimeOffset", out.presentation_time_offset)},
                            {});
    }

    // ContentProtection and EssentialProperty: only the scheme is kept.
    template <class Record>
    Status read_scheme(pugi::xml_node node, Record& out) const {
        std::optional<std::string> scheme;
        auto st = read_element(node, {text_attr("schemeIdUri", scheme)}, {});
        if (!st)
            return st;
        // A missing schemeIdUri becomes an empty string and not an error. The record is still
        // added to its list, so the presence of the element is not lost.
        out.scheme_id_uri = scheme.value_or(std::string());
        return {};
    }

    Status read_rep(pugi::xml_node node, XRep& out) const {
        // Held in a local optional for the same reason as d in read_s: out.id is a plain string
        // and could not tell a missing id from an empty one.
        std::optional<std::string> id;
        auto st = read_element(
            node,
            {text_attr("id", id), number_attr("bandwidth", out.bandwidth),
             number_attr("width", out.width), number_attr("height", out.height),
             text_attr("codecs", out.codecs), text_attr("mimeType", out.mime_type)},
            {base_urls(out.base_urls),
             list("ContentProtection", out.content_protections, &Reader::read_scheme<XProtection>),
             list("EssentialProperty", out.essential_properties, &Reader::read_scheme<XProperty>),
             once("SegmentTemplate", out.segment_template, &Reader::read_template),
             once("SegmentList", out.segment_list, &Reader::read_list),
             once("SegmentBase", out.segment_base, &Reader::read_base)});
        if (!st)
            return st;
        // The attribute must be present, but an empty value passes this test.
        if (!id)
            return fail(element_text_at(node) + ": нет атрибута id");
        out.id = std::move(*id);
        return {};
    }

    Status read_adaptation(pugi::xml_node node, XAdaptation& out) const {
        // The id is optional here, unlike in read_rep. Values that a Representation may also
        // carry, such as width or codecs, are stored at the level where they were written; nothing
        // is inherited during reading.
        return read_element(
            node,
            {text_attr("id", out.id), text_attr("mimeType", out.mime_type),
             text_attr("contentType", out.content_type), text_attr("lang", out.lang),
             text_attr("codecs", out.codecs), number_attr("width", out.width),
             number_attr("height", out.height)},
            {base_urls(out.base_urls),
             list("ContentProtection", out.content_protections, &Reader::read_scheme<XProtection>),
             list("EssentialProperty", out.essential_properties, &Reader::read_scheme<XProperty>),
             once("SegmentTemplate", out.segment_template, &Reader::read_template),
             once("SegmentList", out.segment_list, &Reader::read_list),
             once("SegmentBase", out.segment_base, &Reader::read_base),
             list("Representation", out.representations, &Reader::read_rep)});
    }

    Status read_period(pugi::xml_node node, XPeriod& out) const {
        // The duration is stored as text and not interpreted, so a malformed one does not fail the
        // read here.
        return read_element(node, {text_attr("duration", out.duration)},
                            {base_urls(out.base_urls),
                             once("SegmentTemplate", out.segment_template, &Reader::read_template),
                             once("SegmentList", out.segment_list, &Reader::read_list),
                             once("SegmentBase", out.segment_base, &Reader::read_base),
                             list("AdaptationSet", out.adaptation_sets, &Reader::read_adaptation)});
    }

    bool xml11_;
    std::string_view text_;  // the whole manifest, for positions
};

Status Reader::read_mpd(pugi::xml_node node, XMpd& out) const {
    // Starts the descent from Period through AdaptationSet to Representation. The first failure at
    // any depth travels back unchanged, already naming its element.
    return read_element(
        node,
        {text_attr("type", out.type),
         text_attr("mediaPresentationDuration", out.media_presentation_duration)},
        {base_urls(out.base_urls), list("Period", out.periods, &Reader::read_period)});
}

// What pugixml found wrong, in the user's words.
std::string_view xml_fault_text(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_bad_pi:
            return "неверная инструкция обработки <?...?>";
        case pugi::status_bad_comment:
            return "неверный комментарий <!--...-->";
        case pugi::status_bad_cdata:
            return "неверный раздел CDATA";
        case pugi::status_bad_doctype:
            return "неверное объявление типа документа";
        case pugi::status_bad_pcdata:
            return "неверный текст между элементами";
        case pugi::status_bad_start_element:
            return "неверно записан открывающий тег";
        case pugi::status_bad_attribute:
            return "неверно записан атрибут";
        case pugi::status_bad_end_element:
            return "неверно записан закрывающий тег";
        case pugi::status_end_element_mismatch:
            return "закрывающий тег не соответствует открытому элементу или текст оборван";
        case pugi::status_no_document_element:
            return "нет корневого элемента";
        case pugi::status_out_of_memory:
            return "не хватило памяти";
        // Statuses without wording of their own still give a usable message. All results are
        // string literals, so the returned views stay valid.
        default:
            return "текст не читается как XML";
    }
}

// The four characters XML counts as white space; the extra line ends of XML 1.1 are not among
// them.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Character data standing where the root element is expected. pugixml drops
// it silently, so the prologue is walked here: declaration, comments,
// processing instructions and the document type are passed over.
std::optional<std::string_view> text_before_root(std::string_view s) {
    // Returns the stray text, or nothing when the root element comes first, the input ends or a
    // construct is left open. The view points into s and is not empty, since it starts at a
    // non-blank character.
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_xml_space(s[i])) {
            ++i;
            continue;
        }
        const auto rest = s.substr(i);
        std::size_t end = std::string_view::npos;
        if (rest.starts_with("<?")) {
            end = rest.find("?>");
            if (end != std::string_view::npos)
                end += 2;
        } else if (rest.starts_with("<!--")) {
            // Starts after the four characters of the opening so that its own dashes cannot serve
            // as part of the closing mark. This branch must also come before the document type
            // one, which begins with the same two characters.
            end = rest.find("-->", 4);
            if (end != std::string_view::npos)
                end += 3;
        } else if (rest.starts_with("<!")) {
            // Document type, possibly with an internal subset in brackets.
            int depth = 0;
            // A closing angle bracket ends the declaration when it stands outside quotes and
            // square brackets. Those ending a declaration in the internal subset, or standing
            // inside a quoted identifier, are passed over.
            char quote = 0;
            for (std::size_t k = 2; k < rest.size(); ++k) {
                const char c = rest[k];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    end = k + 1;
                    break;
                }
            }
        } else if (rest.starts_with("<")) {
            return std::nullopt;  // the root element
        } else {
            // The text runs up to the next "<" or to the end of the input when there is none.
            // Leading blanks were already skipped, so the end alone needs trimming.
            auto text = rest.substr(0, rest.find('<'));
            while (!text.empty() && is_xml_space(text.back()))
                text.remove_suffix(1);
            return text;
        }
        if (end == std::string_view::npos)
            return std::nullopt;  // left to pugixml to refuse
        // end is one past the construct, so the walk resumes right behind it and advances on every
        // round.
        i += end;
    }
    return std::nullopt;
}

}  // namespace

Result<XMpd, std::string> read_mpd_records(std::string_view text) {
    // Must come before parsing, because afterwards the text is gone and the user could not be told
    // about it.
    if (auto stray = text_before_root(text)) {
        // The declaration has not been read yet, so the XML 1.0 rules are used. Decoding serves
        // the message alone; if it fails, the raw text is quoted.
        Reader plain(false, text);
        auto value = plain.text_value(*stray);
        return fail("перед корневым элементом стоит текст " +
                    text::quoted(value ? *value : std::string(*stray)));
    }
    pugi::xml_document doc;
    // CDATA and blank text are kept because element_text joins them, the declaration because the
    // version is read from it. Adding pugixml's escape handling would decode values twice:
    // "&amp;lt;" would end up as "<".
    constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_declaration;
    // Naming the encoding keeps pugixml from guessing or converting it, so its byte offsets can be
    // looked up in text.
    const auto result = doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
    if (!result) {
        return fail("ошибка разметки XML (" +
                    position_text(text, static_cast<std::size_t>(
                                            std::max<std::ptrdiff_t>(result.offset, 0))) +
                    "): " + std::string(xml_fault_text(result.status)));
    }
    // Stays false unless the first declaration says exactly "1.1"; a missing declaration or
    // version is handled as XML 1.0.
    bool xml11 = false;
    for (auto n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_declaration) {
            xml11 = std::string_view(n.attribute("version").value()) == "1.1";
            break;
        }
    }
    const auto root = doc.document_element();
    if (!root)
        return fail(std::string("в тексте нет корневого элемента XML"));
    // The reader works on views into doc and text, so both must stay alive until read_mpd returns.
    // The records own their strings, so the result does not depend on doc.
    Reader reader(xml11, text);
    XMpd mpd;
    if (auto st = reader.read_mpd(root, mpd); !st)
        return fail(std::move(st.error()));
    return mpd;
}

}  // namespace rurov::providers
