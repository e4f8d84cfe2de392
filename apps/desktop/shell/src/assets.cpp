/*
 * Turns a request path into a decoded page file. serve_path reduces the path to a key and tries a
 * short list of candidate keys. AssetTable::get finds each one by binary search in the table and
 * unpacks its Brotli stream, and content_type_for labels the first that yields a body. Each call
 * keeps its decoder and buffers to itself and reads the table without changing it. Failures come
 * back as an empty optional, so a stream that does not decode looks the same as an absent key.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace rurov::shell {

namespace {

// Lets unique_ptr destroy the decoder on each way out of decode, the failing ones included.
struct DecoderFree {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Unpacks in steps of up to 16384 bytes; a 40000-byte file needs at least three. plain_size only
// reserves memory, so a wrong value there would cost a reallocation but not change the result.
std::optional<std::string> decode(const AssetEntry& e) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!st)
        return std::nullopt;
    std::string out;
    out.reserve(e.plain_size);
    const std::uint8_t* next_in = e.data;
    std::size_t avail_in = e.stored_size;
    std::uint8_t buf[16384];
    for (;;) {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        const auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out,
                                                     &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        // The whole stored stream was offered at the start, so a wish for more input means it is
        // cut short. The one result left, a full output buffer, goes round the loop again.
        if (r == BROTLI_DECODER_RESULT_ERROR || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
    // The binary search relies on the entries being sorted by key. It finds the first key not less
    // than the wanted one, hence the equality check after it.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key)
        return std::nullopt;
    return decode(*it);
}

std::optional<ServedFile> serve_path(const AssetTable& table, std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    // Parts joined by "/" after one leading "/".
    std::string key;
    // Empty parts are dropped, so "//assets//app.js/" becomes "/assets/app.js". Parts such as ".."
    // stay as plain text and simply match no key unless the table holds one like it.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            key += '/';
            key += part;
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (key.empty())
        key = "/index.html";
    // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
    // type follows the candidate that answered, so a missing "/x.js" served by the document goes
    // out as HTML.
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto body = table.get(candidate))
            return ServedFile{candidate, std::move(*body),
                              std::string(content_type_for(candidate))};
    }
    return std::nullopt;
}

// Takes what follows the last dot, compared case-sensitively: "/app.min.js" gives "js". A key
// without a dot, or with an unlisted extension, gets the general binary type.
std::string_view content_type_for(std::string_view key) {
    const auto dot = key.rfind('.');
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"jpg", "image/jpeg"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"map", "application/json"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext)
            return t.type;
    return "application/octet-stream";
}

std::string_view content_policy() {
    // The page's own files only; styles may be inline, images and fonts come
    // from the page or from data addresses (the core hands the media's poster
    // over as one, so the page never connects anywhere itself). Commands
    // travel through the web view's message handler, not a network origin, so
    // "connect-src" names nothing beyond the page itself.
    return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; connect-src 'self'";
}

}  // namespace rurov::shell
