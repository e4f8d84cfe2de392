#pragma once

// The keys of a run's AES-128 pieces: the cache that every piece of the run
// shares, and the fetch of one key (given in the playlist itself as a
// "data:" link, or asked of its server, one request at a time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace rurov::download {

// The keys fetched during one run, by the key URL's full text. Entries are
// only added, after a successful key request; a failed request stores nothing.
using KeyCache = std::map<std::string, std::array<std::uint8_t, 16>, std::less<>>;

// The longest key body read; a longer one is refused without reading on.
inline constexpr std::size_t kMaxKeyBodyBytes = 4096;

}  // namespace rurov::download
