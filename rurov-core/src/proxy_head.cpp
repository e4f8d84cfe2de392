/*
 * Parses, checks and rewrites the heads of HTTP messages held in text buffers. find_head_end
 * locates the blank line, take_head cuts the head off the buffer and parses it, and serialize
 * writes it out again. rewrite_response_heads runs this cycle on a response that arrives in
 * pieces, keeping its state in the caller's pending and done.
 */
#include "proxy_head.hpp"

#include <algorithm>

#include "rurov/base/http.hpp"
#include "rurov/base/text.hpp"

namespace rurov::core::detail {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool parse_head(std::string_view text, Head& head) {
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A bare \n and \r\n both end a line; a last line without either is taken too.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (first) {
            head.start_line = std::string(line);
            first = false;
            continue;
        }
        if (line.empty())
            continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !http::is_valid_header_name(line.substr(0, colon)) ||
            head.fields.size() >= kMaxHeadFields)
            return false;  // also refuses folded lines, which start with white space
        head.fields.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return !first && !head.start_line.empty();
}

std::optional<HeadEnd> find_head_end(std::string_view buffer) {
    for (std::size_t at = buffer.find('\n'); at != std::string_view::npos;
         at = buffer.find('\n', at + 1)) {
        // The first number is the offset just past the last line's \n, the second the length of
        // the blank line. For "A\r\n\r\nB" the \n at 2 gives 3 and 2, so the rest starts at 5.
        if (at + 1 < buffer.size() && buffer[at + 1] == '\n')
            return HeadEnd{at + 1, 1};
        if (at + 2 < buffer.size() && buffer[at + 1] == '\r' && buffer[at + 2] == '\n')
            return HeadEnd{at + 1, 2};
    }
    return std::nullopt;
}

// Asked while the end of the head is still missing. Only the unfinished last line is held to
// kMaxHeadLine; complete lines count only toward kMaxHead.
bool head_too_long(std::string_view buffer) {
    const auto last_line = buffer.rfind('\n');
    const std::size_t tail =
        last_line == std::string_view::npos ? buffer.size() : buffer.size() - last_line - 1;
    return buffer.size() > kMaxHead || tail > kMaxHeadLine;
}

bool take_head(std::string& buffer, HeadEnd at, Head& head) {
    const bool ok =
        at.end <= kMaxHead && parse_head(std::string_view(buffer).substr(0, at.end), head);
    // Erased even when parsing fails. What stays is whatever followed the blank line: the body or
    // the next head.
    buffer.erase(0, at.end + at.skip);
    return ok;
}

std::string serialize(const Head& head) {
    std::string out = head.start_line + "\r\n";
    for (const auto& f : head.fields)
        out += f.name + ": " + f.value + "\r\n";
    return out + "\r\n";
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names,
                               [&](std::string_view n) { return text::ascii_iequal(name, n); });
}

const HeadField* find_field(const Head& head, std::string_view name) {
    for (const auto& f : head.fields) {
        if (text::ascii_iequal(f.name, name))
            return &f;
    }
    return nullptr;
}

bool rewrite_response_heads(std::string& pending, std::string& out, bool& done) {
    while (!done) {
        const auto at = find_head_end(pending);
        // True here means wait: done stays false, and the caller has to add more bytes to pending.
        if (!at)
            return !head_too_long(pending);
        Head head;
        if (!take_head(pending, *at, head))
            return false;
        const auto& line = head.start_line;
        // "HTTP/1.1 " is 9 characters, so line[9] is the first status digit. An interim 1xx head
        // goes out and the loop looks for the next one; 101 is final and handled like the other
        // statuses.
        if (line.size() > 9 && line[9] == '1' && !line.starts_with("HTTP/1.1 101")) {
            out += serialize(head);
            continue;
        }
        std::erase_if(head.fields, [](const HeadField& f) {
            return is_one_of(f.name, {"Connection", "Keep-Alive", "Proxy-Connection"});
        });
        head.fields.push_back({"Connection", "close"});
        out += serialize(head);
        done = true;
    }
    // Once done, later calls skip the loop and pass their bytes through as they are.
    out += pending;
    pending.clear();
    return true;
}

}  // namespace rurov::core::detail
