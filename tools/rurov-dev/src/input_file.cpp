/*
 * Turns a file path and a base URL from the command line into the decoded text and parsed address
 * that a reader takes, stopping at the first problem with a message and nullopt.
 */
#include "input_file.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "rurov/providers/net.hpp"

namespace rurov::dev {

std::optional<FetchedFile> read_fetched_file(std::span<char* const> args, std::string_view usage) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
        return std::nullopt;
    }
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", args[0]);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto base = url::Url::parse(args[1]);
    if (!base) {
        std::fprintf(stderr, "not an absolute URL: %s\n", args[1]);
        return std::nullopt;
    }
    // The same decoding as a fetched manifest or playlist gets.
    std::string text = providers::utf8_lossy(bytes);
    // Checked after decoding, which keeps a valid mark as these three bytes; only one leading mark
    // is dropped.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return FetchedFile{std::move(text), std::move(*base)};
}

}  // namespace rurov::dev
