#pragma once

// The keys of a run's AES-128 pieces: the cache that every piece of the run
// shares, and the fetch of one key (given in the playlist itself as a
// "data:" link, or asked of its server, one request at a time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/http.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"

namespace rurov::download {

// The keys fetched during one run, by the key URL's full text. Entries are
// only added, after a successful key request; a failed request stores nothing.
using KeyCache = std::map<std::string, std::array<std::uint8_t, 16>, std::less<>>;

// The longest key body read; a longer one is refused without reading on.
inline constexpr std::size_t kMaxKeyBodyBytes = 4096;

namespace detail {

using Key = std::array<std::uint8_t, 16>;

// A key given in the playlist itself: a "data:" link with base64 or
// percent-encoded bytes. None when `url` is no data link; Incomplete when
// its bytes are not 16.
[[nodiscard]] std::optional<Result<Key, DownloadError>> inline_key(std::string_view url);

// One key request in flight, asked by piece `requester`: its answer judged
// and its body gathered as they come. It stays in place while the request
// is in flight (the request's callbacks name it).
class KeyFetch {
  public:
    KeyFetch(std::size_t requester, std::string url)
        : requester_(requester), url_(std::move(url)) {}
    KeyFetch(const KeyFetch&) = delete;
    KeyFetch& operator=(const KeyFetch&) = delete;

    [[nodiscard]] std::size_t requester() const { return requester_; }
    [[nodiscard]] const std::string& url() const { return url_; }

    // Has `request` hand its answer to this fetch: a status that is no
    // success, and a body that runs on past kMaxKeyBodyBytes (a key is 16
    // bytes: a server cannot fill the memory), end the transfer.
    void bind(http::Request& request);

    // The key, once the transfer ended with `result`.
    [[nodiscard]] Result<Key, DownloadError> key(const Result<http::Response, http::Error>& result);

  private:
    std::size_t requester_;
    std::string url_;
    std::string body_;
    std::optional<DownloadError> error_;
};

}  // namespace detail

}  // namespace rurov::download
