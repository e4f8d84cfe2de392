/*
 * Turns a key URL into a 16-byte key, either straight from a "data:" link or from an HTTP answer.
 * inline_key needs no request: its outer optional tells whether the URL is a data link, the inner
 * result whether the link held a key. For other URLs a KeyFetch is bound to a request before it
 * starts, its callbacks fill body_ or error_, and key() judges them once the transfer is over.
 * Either way the bytes pass through key_of, which accepts exactly 16.
 */
#include "stream_keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "rurov/base/text.hpp"

namespace rurov::download::detail {
namespace {

// The bytes of a "data:" link; nothing when `text` is no data link.
std::optional<std::string> data_uri_bytes(std::string_view text) {
    if (!text::ascii_istarts_with(text, "data:"))
        return std::nullopt;
    const auto comma = text.find(',');
    // Still a data link, so the answer is empty bytes, not none: inline_key then reports a key of
    // 0 bytes.
    if (comma == std::string_view::npos)
        return std::string();
    std::string_view meta = text.substr(5, comma - 5);
    const std::string_view payload = text.substr(comma + 1);
    const bool base64 = meta.size() >= 7 && meta.ends_with(";base64");
    std::string bytes = text::percent_decode(payload);
    if (!base64)
        return bytes;
    // Done after percent-decoding so that an escaped line break ("%0A") goes too; otherwise it
    // would spoil the count of four below.
    std::erase_if(bytes, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (bytes.size() % 4 != 0)
        return std::string();  // not base64: no key
    std::string out(bytes.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    if (n < 0)
        return std::string();
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // A 16-byte key is 24 characters ending in "==": the decoder reports 18 bytes, and 18 - 2 =
    // 16.
    if (bytes.ends_with("=="))
        size -= 2;
    else if (bytes.ends_with("="))
        size -= 1;
    out.resize(size);
    return out;
}

DownloadError wrong_key_size(std::size_t size) {
    return DownloadError::incomplete("ключ шифрования должен быть 16 байт, получено " +
                                     std::to_string(size));
}

// `bytes` as a key; Incomplete when they are not 16.
Result<Key, DownloadError> key_of(std::string_view bytes) {
    if (bytes.size() != 16)
        return fail(wrong_key_size(bytes.size()));
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace

std::optional<Result<Key, DownloadError>> inline_key(std::string_view url) {
    auto bytes = data_uri_bytes(url);
    if (!bytes)
        return std::nullopt;
    return key_of(*bytes);
}

void KeyFetch::bind(http::Request& request) {
    request.on_head = [this](const http::Response& head) {
        if (head.status < 200 || head.status > 299) {
            error_ = DownloadError::from_status(head.status);
            return false;
        }
        return true;
    };
    request.on_body = [this](std::string_view data) {
        body_.append(data);
        if (body_.size() > kMaxKeyBodyBytes) {
            error_ = wrong_key_size(body_.size());
            return false;
        }
        return true;
    };
}

Result<Key, DownloadError> KeyFetch::key(const Result<http::Response, http::Error>& result) {
    // Comes first because a callback that ended the transfer knows the reason, whatever `result`
    // says of it.
    if (error_)
        return fail(*error_);
    if (!result) {
        return fail(result.error().kind == http::ErrorKind::cancelled
                        ? DownloadError::stopped()
                        : download_error_from_transport(result.error()));
    }
    // on_body bounds only the top, so an empty, short or slightly long body is refused here.
    return key_of(body_);
}

}  // namespace rurov::download::detail
