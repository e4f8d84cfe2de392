/*
 * Fetches an image over HTTP and returns it as a base64 data URL. fetch_poster first applies the
 * local address guard, then judges the response in two callbacks: on_head by status, declared
 * length and type, on_body by the size gathered so far. The type written into the URL comes from
 * sniffing the first bytes, not from the header.
 */
#include "rurov/app/poster.hpp"

#include "rurov/base/text.hpp"
#include "rurov/providers/net.hpp"

namespace rurov::app {

std::optional<std::string_view> sniff_image_type(std::string_view b) {
    if (b.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (b.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a"))
        return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped. The length test
    // comes first because substr throws when its start lies past the end.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

std::string data_url(std::string_view type, std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:";
    out += type;
    out += ";base64,";
    // Four characters for every started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts go through unsigned char because a negative char would be sign-extended and
        // spoil the higher bits.
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += kDigits[n >> 6 & 63];
        out += kDigits[n & 63];
    }
    // One or two bytes are left over. The single byte 77 gives the digits 19 and 16, so "TQ==";
    // two bytes give three digits and one '='.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += rest == 2 ? kDigits[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// A declared type that names no image ("text/html"); an absent one is left
// to the bytes.
bool declared_not_image(const http::Response& head) {
    const auto type = head.header("Content-Type");
    return type && !type->empty() && !text::ascii_lower(*type).starts_with("image/");
}

// A refusal of the guard stands alone; other failures keep their kind's words.
std::string error_text(const core::ProviderError& e) {
    return e.guard_refusal ? e.reason() : e.text();
}

}  // namespace

Result<std::string, std::string> fetch_poster(const core::HttpClient& client, const url::Url& url,
                                              bool allow_local, std::string_view user_agent,
                                              std::stop_token stop) {
    if (auto guard = core::check_url_not_local(allow_local, url); !guard)
        return fail(error_text(guard.error()));

    std::string body;
    // Holds the reason when a callback turns the response down itself. A bad status leaves it
    // empty, so that check_status can word that failure.
    std::optional<std::string> refused;
    std::optional<http::Response> head;
    http::Request request;
    request.url = url.href();
    request.user_agent = std::string(user_agent);
    // Status, length and type are judged before any body byte is read.
    request.on_head = [&](const http::Response& h) {
        // Copied before any return, since the status is needed after perform even when this
        // callback stops the transfer.
        head = h;
        if (h.status < 200 || h.status > 299)
            return false;
        if (auto length = h.content_length(); length && *length > kMaxPosterBytes) {
            refused = kPosterTooLarge;
            return false;
        }
        if (declared_not_image(h)) {
            refused = kPosterNotImage;
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        // The declared length may be missing or wrong, so the real size is counted too, before the
        // piece is added.
        if (body.size() + piece.size() > kMaxPosterBytes) {
            refused = kPosterTooLarge;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto response = client.perform(std::move(request), std::move(stop));
    // Looked at before the result of perform, so that the precise reason is the one reported.
    if (refused)
        return fail(std::move(*refused));
    if (!response && (response.error().kind != http::ErrorKind::aborted || !head))
        return fail(error_text(providers::map_transport_error(response.error())));
    // With no head recorded, a failed response has already returned above, so there is a value to
    // take.
    if (!head)
        head = std::move(*response);
    if (auto ok = providers::check_status(head->status, {}); !ok)
        return fail(error_text(ok.error()));
    // An empty body, or an image of another kind such as SVG, passes the header checks but is
    // refused here.
    const auto type = sniff_image_type(body);
    if (!type)
        return fail(std::string(kPosterNotImage));
    return data_url(*type, body);
}

}  // namespace rurov::app
