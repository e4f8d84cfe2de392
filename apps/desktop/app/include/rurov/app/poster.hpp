#pragma once

// The media's poster for the page. The page never loads an image from the
// network itself: the core fetches the poster through its guarded client
// (the local-address guard of every fetch, a size bound, image types only)
// and hands the page the image as a data: address.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/net.hpp"

namespace rurov::app {

// The largest poster taken, in bytes.
inline constexpr std::size_t kMaxPosterBytes = 5 * 1024 * 1024;

// Refusal texts (the command refuses a poster address that is not https).
inline constexpr std::string_view kPosterNotHttps = "Превью загружается только по https";
inline constexpr std::string_view kPosterTooLarge = "Превью слишком большое (больше 5 МБ)";
inline constexpr std::string_view kPosterNotImage = "По адресу превью нет изображения";

// The media type of an image in JPEG, PNG, GIF or WebP, told by its first
// bytes; none for anything else (SVG included: it may carry scripts).
[[nodiscard]] std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// "data:<type>;base64,<bytes>".
[[nodiscard]] std::string data_url(std::string_view type, std::string_view bytes);

// Fetches the image at `url` with `client` (its guard refuses local and
// internal addresses unless `allow_local`) and returns it as a data: address.
// Refused: a local address (the guard's text), a declared type that is not an image or bytes that
// are no image of the sniffed kinds (poster_not_image), more than max_poster_bytes
// (poster_too_large; the transfer stops there), an HTTP status other than 2xx, and any network
// failure (its text). Blocks the calling thread; `stop` ends the wait.
[[nodiscard]] Result<std::string, std::string> fetch_poster(const core::HttpClient& client,
                                                            const url::Url& url, bool allow_local,
                                                            std::string_view user_agent,
                                                            std::stop_token stop = {});

}  // namespace rurov::app
