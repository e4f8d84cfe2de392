#include "rurov/protocol/socket_name.hpp"

#include <cstdlib>

#include "rurov/platform/local_socket.hpp"

namespace rurov::protocol {

namespace {

// The number of bytes of the UTF-8 sequence starting at s[i], or 0 when it is
// not a valid one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        n = 3, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        n = 4, cp = b0 & 0x07;
    else
        return 0;
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    return n;
}

}  // namespace

std::string socket_name(std::optional<std::string_view> user) {
    std::string out(socket_prefix);
    if (!user)
        return out + "user";
    std::string mapped;
    for (std::size_t i = 0; i < user->size();) {
        const std::size_t n = sequence_length(*user, i);
        if (n == 0)
            return out + "user";
        const char c = (*user)[i];
        const bool alnum =
            n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        mapped.push_back(alnum ? c : '_');
        i += n;
    }
    return out + mapped;
}

Result<std::filesystem::path, platform::OsError> bridge_socket_path() {
    auto folder = platform::runtime_folder();
    if (!folder)
        return fail(folder.error());
    const char* user = std::getenv("USER");
    return *folder /
           socket_name(user != nullptr ? std::optional<std::string_view>(user) : std::nullopt);
}

}  // namespace rurov::protocol
