#include <charconv>
#include <cmath>
#include <limits>

#include "errors_util.hpp"
#include "hls/m3u8.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/hls.hpp"

namespace rurov::providers {
namespace {

constexpr std::string_view kNotHls = "Это не HLS-плейлист: ";
constexpr std::string_view kOverflow = "В HLS-плейлисте недопустимо большие числа (номер сегмента или диапазон байтов)";

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

// `s` without leading white space.
std::string_view trim_start(std::string_view s) {
    std::string_view t = trim(s);
    if (t.empty()) return {};
    return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

core::ProviderError error(std::string message) { return detail::parse_error(std::move(message)); }

Result<url::Url, core::ProviderError> resolve(std::string_view uri, const url::Url& base) {
    auto parsed = url::Url::parse(trim(uri), &base);
    if (!parsed) {
        return fail(error("Некорректная ссылка в HLS-плейлисте «" + std::string(uri) +
                          "»: " + detail::describe_url_failure(trim(uri), base)));
    }
    return std::move(*parsed);
}

// The duration in plain decimal notation, the fewest digits that read back
// as the same float: "-1", "-2.5", "NaN", "inf", "-inf".
std::string format_duration(float d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[128];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return "NaN";
    return std::string(buf, p);
}

Result<std::array<std::uint8_t, 16>, core::ProviderError> read_iv(const std::string& value) {
    auto bad = [&] { return fail(error("В HLS-плейлисте некорректный IV ключа: «" + value + "»")); };
    std::string_view v = trim(value);
    if (!(v.starts_with("0x") || v.starts_with("0X"))) return bad();
    v.remove_prefix(2);
    if (v.empty() || v.size() > 32) return bad();
    std::string hex(32 - v.size(), '0');
    hex += v;
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, iv[i], 16);
        if (ec != std::errc() || p != hex.data() + 2 * i + 2) return bad();
    }
    return iv;
}

std::optional<HlsByteRange> resolve_range(const detail::M3u8Range& range, const std::string& url,
                                          std::optional<std::pair<std::string, std::uint64_t>>& memory,
                                          bool& overflow) {
    std::uint64_t offset = 0;
    if (range.offset) {
        offset = *range.offset;
    } else if (memory && memory->first == url) {
        offset = memory->second;
    }
    if (range.length > std::numeric_limits<std::uint64_t>::max() - offset) {
        overflow = true;
        return std::nullopt;
    }
    memory = std::pair{url, offset + range.length};
    return HlsByteRange{offset, range.length};
}

Result<HlsPlaylist, core::ProviderError> read_master(const detail::M3u8Master& m, const std::string& normalised,
                                                     const url::Url& base) {
    HlsMaster out;
    for (const auto& v : m.variants) {
        if (v.iframe) continue;
        auto u = resolve(v.uri, base);
        if (!u) return fail(std::move(u.error()));
        HlsVariant hv{std::move(*u), v.codecs, v.audio, v.bandwidth, std::nullopt};
        if (v.average_bandwidth && *v.average_bandwidth > hv.bandwidth) hv.bandwidth = *v.average_bandwidth;
        if (v.resolution) {
            hv.resolution = HlsResolution{static_cast<std::uint32_t>(v.resolution->first),
                                          static_cast<std::uint32_t>(v.resolution->second)};
        }
        out.variants.push_back(std::move(hv));
    }
    if (out.variants.empty()) return fail(error(std::string(kNotHls) + "в master-плейлисте нет вариантов"));
    for (const auto& media : m.media) {
        if (media.type != "AUDIO") continue;
        HlsRendition r;
        r.group_id = media.group_id;
        r.name = media.name;
        r.language = media.language;
        r.is_default = media.is_default;
        if (media.uri) {
            auto u = resolve(*media.uri, base);
            if (!u) return fail(std::move(u.error()));
            r.url = std::move(*u);
        }
        out.audio.push_back(std::move(r));
    }
    out.session_keys = read_session_keys(normalised);
    return HlsPlaylist(std::move(out));
}

Result<HlsPlaylist, core::ProviderError> read_media(const detail::M3u8MediaPlaylist& m, const std::string& normalised,
                                                    const url::Url& base) {
    HlsMedia out;
    out.end_list = m.end_list;

    // The key scan: the key lines between two segment lines form one set,
    // which replaces the set in force.
    std::vector<KeyAttributes> current;
    bool last_was_key = false;
    std::vector<std::vector<KeyAttributes>> sets;
    for (auto line : detail::split_lines(normalised)) {
        std::string_view t = trim(line);
        if (t.starts_with("#EXT-X-KEY:")) {
            KeyAttributes k = parse_key_attributes(t.substr(11));
            out.keys.push_back(k.method);
            if (!last_was_key) current.clear();
            if (k.method.kind == KeyMethod::Kind::none) {
                current.clear();
            } else {
                current.push_back(std::move(k));
            }
            last_was_key = true;
        } else if (!t.empty() && t.front() != '#') {
            sets.push_back(current);
            last_was_key = false;
        }
    }
    if (sets.size() != m.segments.size()) {
        return fail(error(std::string(kNotHls) + "не удалось сопоставить ключи с сегментами (" +
                          std::to_string(sets.size()) + " и " + std::to_string(m.segments.size()) + ")"));
    }

    std::optional<std::pair<std::string, std::uint64_t>> last_segment_range;
    std::optional<std::pair<std::string, std::uint64_t>> last_init_range;
    out.segments.reserve(m.segments.size());
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        const auto& s = m.segments[i];
        if (i > std::numeric_limits<std::uint64_t>::max() - m.media_sequence) return fail(error(std::string(kOverflow)));
        HlsSegment seg{base, 0.0, m.media_sequence + i, std::nullopt, std::nullopt, std::nullopt};

        if (!std::isfinite(s.duration) || s.duration < 0) {
            return fail(error(std::string(kNotHls) + "некорректная длительность сегмента " + format_duration(s.duration)));
        }
        seg.duration = static_cast<double>(s.duration);

        if (s.map) {
            auto u = resolve(s.map->uri, base);
            if (!u) return fail(std::move(u.error()));
            InitSection init{std::move(*u), std::nullopt};
            if (s.map->range) {
                bool overflow = false;
                init.byte_range = resolve_range(*s.map->range, init.url.href(), last_init_range, overflow);
                if (overflow) return fail(error(std::string(kOverflow)));
            }
            seg.init_section = std::move(init);
        }

        auto u = resolve(s.uri, base);
        if (!u) return fail(std::move(u.error()));
        seg.url = std::move(*u);

        if (s.range) {
            bool overflow = false;
            seg.byte_range = resolve_range(*s.range, seg.url.href(), last_segment_range, overflow);
            if (overflow) return fail(error(std::string(kOverflow)));
        } else {
            last_segment_range.reset();
        }

        const auto& set = sets[i];
        bool all_aes = !set.empty() && std::all_of(set.begin(), set.end(), [](const KeyAttributes& k) {
            return k.method.kind == KeyMethod::Kind::aes128;
        });
        if (all_aes) {
            const KeyAttributes& k = set.front();
            if (!k.uri) return fail(error("В HLS-плейлисте ключ AES-128 без адреса (URI)"));
            std::array<std::uint8_t, 16> iv{};
            if (k.iv) {
                auto read = read_iv(*k.iv);
                if (!read) return fail(std::move(read.error()));
                iv = *read;
            } else {
                for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<std::uint8_t>(seg.sequence >> (8 * b));
            }
            auto key_url = resolve(*k.uri, base);
            if (!key_url) return fail(std::move(key_url.error()));
            seg.key = SegmentKey{std::move(*key_url), iv};
        }
        out.segments.push_back(std::move(seg));
    }
    return HlsPlaylist(std::move(out));
}

}  // namespace

Result<HlsPlaylist, core::ProviderError> parse_playlist(std::string_view text, const url::Url& base) {
    if (!trim_start(text).starts_with("#EXTM3U")) {
        return fail(error(std::string(kNotHls) + "нет заголовка #EXTM3U"));
    }
    const auto lines = detail::split_lines(text);
    bool master = false;
    for (auto line : lines) {
        if (trim_start(line).starts_with("#EXT-X-STREAM-INF")) {
            master = true;
            break;
        }
    }
    std::string normalised;
    normalised.reserve(text.size() + 1);
    for (auto line : lines) {
        if (master && trim(line) == "#EXT-X-ENDLIST") continue;
        normalised += line;
        normalised += '\n';
    }
    auto parsed = detail::read_m3u8(normalised);
    if (!parsed) return fail(error(std::string(kNotHls) + parsed.error()));
    if (const auto* m = std::get_if<detail::M3u8Master>(&*parsed)) return read_master(*m, normalised, base);
    return read_media(std::get<detail::M3u8MediaPlaylist>(*parsed), normalised, base);
}

KeyAttributes parse_key_attributes(std::string_view text) {
    std::optional<std::string> method, keyformat, uri, iv;
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string name = upper(trim(rest.substr(0, eq)));
        rest.remove_prefix(eq + 1);
        std::string_view value;
        if (!rest.empty() && rest.front() == '"') {
            auto close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                value = rest.substr(1);
                rest = {};
            } else {
                value = rest.substr(1, close - 1);
                rest.remove_prefix(close + 1);
            }
        } else {
            auto comma = rest.find(',');
            value = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        }
        value = trim(value);
        auto keep = [&](std::optional<std::string>& slot) {
            if (!slot) slot = std::string(value);
        };
        if (name == "METHOD") keep(method);
        else if (name == "KEYFORMAT") keep(keyformat);
        else if (name == "URI") keep(uri);
        else if (name == "IV") keep(iv);
        rest = trim(rest);
        if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
        rest = trim(rest);
    }
    KeyAttributes out;
    if (method) {
        out.method = classify_key_method(*method, keyformat ? std::optional<std::string_view>(*keyformat) : std::nullopt);
    } else {
        out.method = KeyMethod::other("без METHOD");
    }
    out.uri = std::move(uri);
    out.iv = std::move(iv);
    return out;
}

KeyMethod classify_key_method(std::string_view method, std::optional<std::string_view> keyformat) {
    const std::string m = upper(trim(method));
    if (m == "NONE") return KeyMethod::none();
    if (keyformat) {
        const std::string kf = lower(trim(*keyformat));
        if (!kf.empty() && kf != "identity") {
            if (kf == "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed") return KeyMethod::drm(core::DrmSystem::widevine);
            if (kf == "urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95") return KeyMethod::drm(core::DrmSystem::playReady);
            if (kf.starts_with("com.microsoft.playready")) return KeyMethod::drm(core::DrmSystem::playReady);
            if (kf.starts_with("com.apple.streamingkeydelivery")) return KeyMethod::drm(core::DrmSystem::fairPlay);
            return KeyMethod::drm(core::DrmSystem::unknown);
        }
    }
    if (m == "AES-128") return KeyMethod::aes128();
    if (m == "SAMPLE-AES") return KeyMethod::sample_aes();
    if (m == "SAMPLE-AES-CTR") return KeyMethod::drm(core::DrmSystem::unknown);
    return KeyMethod::other(m);
}

std::vector<KeyMethod> read_session_keys(std::string_view normalised_text) {
    std::vector<KeyMethod> out;
    for (auto line : detail::split_lines(normalised_text)) {
        std::string_view t = trim(line);
        if (t.starts_with("#EXT-X-SESSION-KEY:")) out.push_back(parse_key_attributes(t.substr(19)).method);
    }
    return out;
}

namespace detail {

std::string describe_url_failure(std::string_view input, const url::Url& base) {
    std::string_view s = trim(input);
    // Find where the authority starts: after "scheme://" for a special
    // scheme, after "//" for a scheme-relative link; a path-relative link
    // keeps the base's host.
    std::string_view rest;
    auto colon = s.find(':');
    bool has_scheme = false;
    if (colon != std::string_view::npos && colon > 0) {
        has_scheme = std::isalpha(static_cast<unsigned char>(s[0])) != 0;
        for (std::size_t i = 1; i < colon && has_scheme; ++i) {
            char c = s[i];
            has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
    }
    if (has_scheme) {
        std::string scheme = lower(s.substr(0, colon));
        rest = s.substr(colon + 1);
        if (!url::is_special_scheme(scheme)) return "invalid domain character";
        if (scheme == base.scheme() && !rest.starts_with("/") && !rest.starts_with("\\")) return "empty host";
    } else if (s.starts_with("//") || s.starts_with("\\\\") || s.starts_with("/\\") || s.starts_with("\\/")) {
        rest = s;
    } else {
        return "invalid domain character";
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "invalid IPv6 address";
        host = authority.substr(0, close + 1);
        if (!url::parse_ipv6(host.substr(1, host.size() - 2))) return "invalid IPv6 address";
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(":")) port = after.substr(1);
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return "empty host";
    if (!host.starts_with("[") && !url::parse_host(host, true)) {
        static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|\t\n\r";
        for (char ch : host) {
            if (forbidden.find(ch) != std::string_view::npos || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
                // A '%' that decodes to something harmless is the IDNA step's failure.
                if (ch != '%') return "invalid domain character";
            }
        }
        std::string_view last = host;
        while (last.ends_with(".")) last.remove_suffix(1);
        if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
        bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        if (numeric || last.starts_with("0x") || last.starts_with("0X")) return "invalid IPv4 address";
        return "invalid international domain name";
    }
    if (!port.empty()) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (ec != std::errc() || p != port.data() + port.size() || n > 65535) return "invalid port number";
    }
    return "invalid URL";
}

}  // namespace detail
}  // namespace rurov::providers
