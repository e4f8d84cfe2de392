#include "rurov/base/text.hpp"
#include "rurov/providers/ytdlp_errors.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json_helpers.hpp"
#include "rurov/core/link.hpp"

namespace rurov::providers {
namespace {

constexpr std::string_view kNoErrorLine = "неизвестная ошибка";
constexpr std::string_view kErrorPrefix = "ERROR:";

constexpr std::array<std::string_view, 8> kLoginWords = {
    "logged-in", "logged in",     "sign in",      "login required",
    "--cookies", "private video", "members-only", "members only",
};
constexpr std::array<std::string_view, 8> kNetworkWords = {
    "unable to download",
    "urlopen error",
    "timed out",
    "getaddrinfo",
    "connection refused",
    "connection reset",
    "network is unreachable",
    "temporary failure in name resolution",
};
constexpr std::array<std::string_view, 4> kRegionWords = {
    "available in your country",
    "in your region",
    "geo restrict",
    "geo-restrict",
};

// yt-dlp's advice to its own users, appended to an error line ("...; please
// report this issue on https://github.com/yt-dlp/yt-dlp/issues?q= , filling
// out the appropriate issue template. Confirm you are on the latest version
// using yt-dlp -U") or standing on a line of its own. It is addressed to
// someone who runs yt-dlp by hand, not to RUROV's user: the line is cut
// before it, with the separator that joined it.
std::string_view without_report_advice(std::string_view line) {
    // Byte for byte the same length as the line, so positions carry over.
    const std::string lowered = text::ascii_lower(line);
    std::size_t cut = std::string_view::npos;
    for (const std::string_view advice :
         {std::string_view("please report this issue"),
          std::string_view("confirm you are on the latest version")}) {
        cut = std::min(cut, lowered.find(advice));
    }
    if (cut == std::string_view::npos)
        return line;
    line = text::trim_white_space(line.substr(0, cut));
    while (!line.empty() && (line.back() == ';' || line.back() == ','))
        line = text::trim_white_space(line.substr(0, line.size() - 1));
    return line;
}

// The non-empty lines of the text, each trimmed of Unicode white space and of
// yt-dlp's advice to report, in order.
std::vector<std::string_view> nonblank_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = without_report_advice(text::trim_white_space(line));
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// yt-dlp reports its fatal error last, on a line of its own starting with
// "ERROR:"; warnings and progress come before it.
std::string error_line(std::string_view stderr_text) {
    const auto lines = nonblank_lines(stderr_text);
    if (lines.empty())
        return std::string(kNoErrorLine);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->starts_with(kErrorPrefix)) {
            return std::string(text::trim_white_space(it->substr(kErrorPrefix.size())));
        }
    }
    return std::string(text::trim_white_space(lines.back()));
}

// The message without yt-dlp's "[extractor] media-id: " prefix.
std::string_view bare_message(std::string_view line) {
    if (!line.starts_with('['))
        return line;
    const auto bracket = line.find("] ", 1);
    if (bracket == std::string_view::npos)
        return line;
    const auto colon = line.find(": ", bracket + 2);
    if (colon == std::string_view::npos)
        return line;
    return text::trim_white_space(line.substr(colon + 2));
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    for (const auto word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

}  // namespace

std::string detail::unicode_lower_for_matching(std::string_view text) {
    // Every word searched for is ASCII. Under the full Unicode lower-case
    // mapping only two non-ASCII characters lower to something holding ASCII:
    // U+0130 (to "i" and U+0307) and U+212A KELVIN SIGN (to "k"). Any other
    // non-ASCII character lowers to non-ASCII and so can neither create nor
    // break a match, which lets it pass through unchanged here.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i).starts_with("\xC4\xB0")) {  // U+0130
            out.append("i\xCC\x87");
            i += 1;
        } else if (text.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

core::ProviderError classify_ytdlp_error(std::string_view stderr_text) {
    const std::string line = error_line(stderr_text);
    const std::string_view bare = bare_message(line);
    std::string step = "yt-dlp: " + line;

    const std::string line_lower = detail::unicode_lower_for_matching(line);
    const std::string bare_lower = detail::unicode_lower_for_matching(bare);

    auto unsupported = [&](std::string reason) {
        return unsupported_error(std::move(reason), {std::move(step)});
    };

    if (contains(line_lower, "unsupported url"))
        return unsupported("Сайт не поддерживается yt-dlp");
    if (contains(line_lower, "not a bot")) {
        return core::ProviderError::needs_auth(
            "YouTube временно просит подтвердить, что вы не робот - так бывает после частых "
            "запросов. Попробуйте через некоторое время.");
    }
    if (contains(bare_lower, "drm"))
        return core::ProviderError::drm(core::DrmSystem::unknown);
    if (contains_any(line_lower, kLoginWords)) {
        return core::ProviderError::needs_auth(
            "Видео доступно только после входа на сайт - RUROV пока не умеет скачивать с учётом "
            "входа.");
    }
    if (contains(line_lower, "http error 403"))
        return core::ProviderError::forbidden(403);
    if (contains_any(line_lower, kNetworkWords) && !contains(line_lower, "http error")) {
        return core::ProviderError::network(
            "Не удалось связаться с сайтом - проверьте подключение к интернету");
    }
    if (contains_any(line_lower, kRegionWords))
        return unsupported("Видео недоступно в вашем регионе");
    return unsupported("yt-dlp не смог обработать ссылку: " + std::string(bare));
}

}  // namespace rurov::providers
