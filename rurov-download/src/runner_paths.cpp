#include "rurov/download/runner_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "rurov/media/input_format.hpp"
#include "runner_utf8.hpp"

namespace rurov::download {
namespace {

// The last real component of a path: trailing separators and "." do not end
// it; "..", a root or nothing give none.
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (last == "..") return std::nullopt;
    return last;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Why a text is not an absolute URL, in the URL parser's words. Only asked
// after the parser refused the text, so it names the first step that can
// fail: the scheme, then the host, then the port.
std::string describe_url_failure(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    if (text.size() > 0xFFFFFFFFull) return "URLs more than 4 GB are not supported";
    std::size_t colon = 0;
    if (text.empty() || !is_alpha(text.front())) return "relative URL without a base";
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') return "relative URL without a base";
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "invalid IPv6 address";
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return "empty host";
    if (host.front() == '[') return "invalid IPv6 address";
    if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5 ||
            std::stoul(std::string(port)) > 65535) {
            return "invalid port number";
        }
    }
    for (const char c : host) {
        switch (c) {
            case ' ': case '#': case '<': case '>': case '?': case '@': case '[': case ']':
            case '^': case '|': case '%':
                return "invalid domain character";
            default:
                break;
        }
        if (static_cast<unsigned char>(c) < 0x20) return "invalid domain character";
    }
    // A last label that starts with a digit makes the host an IPv4 address.
    std::string_view labels = host;
    if (labels.size() > 1 && labels.ends_with('.')) labels.remove_suffix(1);
    const auto tail_at = labels.rfind('.');
    const std::string_view tail = tail_at == std::string_view::npos ? labels : labels.substr(tail_at + 1);
    if (!tail.empty() && is_digit(tail.front())) return "invalid IPv4 address";
    return "invalid international domain name";
}

}  // namespace

std::filesystem::path result_path(const std::filesystem::path& folder,
                                  const std::filesystem::path& name) {
    std::string extension = "mp4";
    if (const auto component = last_component(name)) {
        const auto dot = component->rfind('.');
        if (dot != std::string::npos && dot != 0) {
            std::string tail = component->substr(dot + 1);
            if (detail::is_valid_utf8(tail)) extension = std::move(tail);
        }
    }
    return folder / ("result." + extension);
}

std::filesystem::path track_path(const std::filesystem::path& folder, std::uint64_t track,
                                 std::string_view extension) {
    return folder / ("track" + std::to_string(track) + "." + std::string(extension));
}

std::filesystem::path track_joining_path(const std::filesystem::path& folder, std::uint64_t track,
                                         std::string_view extension) {
    return folder /
           ("track" + std::to_string(track) + "." + std::string(extension) + ".joining");
}

std::filesystem::path part_path(const std::filesystem::path& folder, std::uint64_t track,
                                std::uint64_t piece) {
    char name[64];
    std::snprintf(name, sizeof name, "%llu-%06llu.part", static_cast<unsigned long long>(track),
                  static_cast<unsigned long long>(piece));
    return folder / name;
}

std::string input_format_of(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    if (extension.size() < 2) return {};
    return media::input_format_for(std::string_view(extension).substr(1));
}

Result<url::Url, DownloadError> check_plan_url(std::string_view text) {
    if (auto parsed = url::Url::parse(text)) return std::move(*parsed);
    return fail(DownloadError::other("Некорректная ссылка в плане загрузки: " +
                                     describe_url_failure(text)));
}

http::Request build_plan_request(const JobContext& context, const url::Url& url,
                                 const core::Headers& headers) {
    http::Request request;
    request.method = "GET";
    request.url = url.href();
    request.user_agent = context.user_agent;
    request.headers = headers;
    return request;
}

void add_range_header(http::Request& request, std::uint64_t first, std::uint64_t last) {
    request.headers.emplace_back("Range",
                                 "bytes=" + std::to_string(first) + "-" + std::to_string(last));
}

}  // namespace rurov::download
