/*
 * Checks a decoded message before its body is handed to a handler: protocol version first, then
 * the type of the body, then the fields of that type. The first check that fails decides the
 * error, and the later ones do not run. Links go through check_bridge_url, which looks at the
 * scheme itself and leaves the rest to the core parser. A refused scheme or format is quoted in
 * the error only after truncate_chars has cut it. Nothing is kept between calls.
 */
#include "rurov/bridge/validate.hpp"

#include <array>

#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"

namespace rurov::bridge {

using protocol::ProtocolError;

namespace {

// Counted in bytes, while the two limits below count characters.
constexpr std::size_t kMaxVariantIdBytes = 200;
constexpr std::size_t kQuotedLinkChars = 80;
constexpr std::size_t kQuotedFormatChars = 20;

template <class Request>
Result<void, ProtocolError> check_links(const Request& r, bool allow_local) {
    if (auto ok = check_bridge_url(r.url, allow_local); !ok)
        return ok;
    // An absent page link is fine, but a present and empty one is checked like any other and
    // refused for want of a scheme.
    if (r.page_url)
        return check_bridge_url(*r.page_url, allow_local);
    return {};
}

}  // namespace

// Steps over whole decoded characters, so the cut does not split a UTF-8 sequence: for "я😀ab" and
// n = 2, i goes 0, 2, 6. A text with fewer than n characters comes back whole.
std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < n; ++chars)
        i += text::decode_utf8(text.substr(i)).length;
    return std::string(text.substr(0, i));
}

bool is_known_format(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kNown = {"mp4", "mkv", "mov",  "mp3",
                                                              "m4a", "wav", "webm", "original"};
    // These are the lengths found in kNown; a new name of another length is refused until its
    // length is added here too.
    if (name.size() != 3 && name.size() != 4 && name.size() != 8)
        return false;
    for (auto k : kNown) {
        if (k == name)
            return true;
    }
    return false;
}

Result<void, ProtocolError> check_bridge_url(std::string_view url, bool allow_local) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return fail(ProtocolError::bad_url(truncate_chars(url, kQuotedLinkChars)));
    }
    auto parsed = core::parse_input(url, allow_local);
    if (!parsed)
        return fail(ProtocolError::bad_url(parsed.error().text()));
    return {};
}

Result<void, ProtocolError> validate_request(const protocol::Message& m, bool allow_local) {
    // Comes before the type, so a version 2 welcome is answered with the version error, not with
    // not_allowed.
    if (m.v != protocol::kProtocolVersion)
        return fail(ProtocolError::unsupported_version(m.v));
    namespace msg = protocol::msg;
    return std::visit(
        [&](const auto& body) -> Result<void, ProtocolError> {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, msg::Hello> || std::is_same_v<T, msg::Focus> ||
                          std::is_same_v<T, msg::Status>) {
                return {};
            } else if constexpr (std::is_same_v<T, msg::OpenInApp> ||
                                 std::is_same_v<T, msg::Analyze>) {
                return check_links(body, allow_local);
            } else if constexpr (std::is_same_v<T, msg::Download>) {
                // Links come first: a request with both a bad link and an unknown format reports
                // the link.
                if (auto ok = check_links(body, allow_local); !ok)
                    return ok;
                if (body.variant_id.empty() || body.variant_id.size() > kMaxVariantIdBytes) {
                    return fail(ProtocolError::bad_message("некорректный вариант качества"));
                }
                if (!is_known_format(body.format)) {
                    return fail(ProtocolError::bad_message(
                        "неизвестный формат «" + truncate_chars(body.format, kQuotedFormatChars) +
                        "»"));
                }
                return {};
            } else {
                // Reply types such as Welcome or Progress end here, and so does a type newly added
                // to the body until it gets a branch above.
                return fail(ProtocolError::not_allowed());
            }
        },
        m.body);
}

}  // namespace rurov::bridge
