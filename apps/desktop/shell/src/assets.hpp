#pragma once

// The page's built files, compiled into the program Brotli-compressed (see
// tools/embed_assets.cpp), and how the rurov:// scheme answers a path with
// them. Immutable; any thread may read and decode at once.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rurov::shell {

struct AssetEntry {
    std::string_view key;  // absolute path, "/index.html"
    const unsigned char* data;
    std::size_t stored_size;
    std::size_t plain_size;
};

class AssetTable {
  public:
    // Entries sorted by key.
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}
    // The decoded file stored under exactly `key`; nothing when absent or
    // when its stream does not decode.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    [[nodiscard]] std::span<const AssetEntry> entries() const { return entries_; }

  private:
    std::span<const AssetEntry> entries_;
};

// The tables compiled into this program: the page's files, and the
// program's icon in several sizes ("/icon-32.png" ... "/icon-256.png").
[[nodiscard]] AssetTable embedded_page();
[[nodiscard]] AssetTable embedded_icons();

struct ServedFile {
    std::string key;  // the key that answered
    std::string body;
    std::string content_type;
};

// The request path (without query or fragment) as a key; when absent, the key
// with ".html", with "/index.html", and finally "/index.html" itself, so every
// unknown path of the page answers with the document. Nothing only when the
// table has no document either.
[[nodiscard]] std::optional<ServedFile> serve_path(const AssetTable& table, std::string_view path);

// The content type for a key, by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

// The content policy sent with every page file.
[[nodiscard]] std::string_view content_policy();

}  // namespace rurov::shell
