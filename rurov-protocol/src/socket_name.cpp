#include "rurov/protocol/socket_name.hpp"

#include <cstdlib>

#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::protocol {

std::string socket_name(std::optional<std::string_view> user) {
    std::string out(socket_prefix);
    if (!user)
        return out + "user";
    std::string mapped;
    for (std::size_t i = 0; i < user->size();) {
        const std::size_t n = utf8_sequence_length(*user, i);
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
