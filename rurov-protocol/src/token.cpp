/*
 * Reads a token from a file and strips Unicode white space from both ends. Invalid UTF-8 or an
 * unreadable file gives nullopt, while blank text gives an empty token, so callers must tell the
 * two apart.
 */
#include "rurov/protocol/token.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"

namespace rurov::protocol {

std::optional<std::string_view> trim_token(std::string_view text) {
    // Character boundaries and whether each character is white space.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const text::Utf8Step step = text::decode_utf8(text.substr(i));
        if (!step.valid)
            return std::nullopt;
        if (!unicode::is_white_space(step.code_point)) {
            // `i` stays below text.size() in the loop, so that value can mean "nothing found yet".
            if (first == text.size())
                first = i;
            end = i + step.length;
        }
        i += step.length;
    }
    if (first == text.size())
        return text.substr(0, 0);
    return text.substr(first, end - first);
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    auto trimmed = trim_token(content);
    if (!trimmed)
        return std::nullopt;
    // Copied because the trimmed view points into `content`.
    return std::string(*trimmed);
}

}  // namespace rurov::protocol
