/*
 * Builds the name and the path of the per-user bridge socket. The USER variable goes through
 * socket_name, which keeps ASCII letters and digits and turns any other character into an
 * underscore. The result is joined either to each candidate runtime folder or to the one folder
 * that platform::runtime_folder returns.
 */
#include "rurov/protocol/socket_name.hpp"

#include <cerrno>
#include <cstdlib>

#include "rurov/base/text.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::protocol {

std::string socket_name(std::optional<std::string_view> user) {
    std::string out(kSocketPrefix);
    if (!user)
        return out + "user";
    std::string mapped;
    for (std::size_t i = 0; i < user->size();) {
        const text::Utf8Step step = text::decode_utf8(user->substr(i));
        // One broken UTF-8 sequence discards the whole mapped name.
        if (!step.valid)
            return out + "user";
        const char c = (*user)[i];
        // A multi-byte character is one step and gives one underscore, so "Жук1" becomes "___1".
        // An empty user leaves the bare prefix.
        const bool alnum = step.length == 1 && (text::is_ascii_alpha(c) || text::is_ascii_digit(c));
        mapped.push_back(alnum ? c : '_');
        i += step.length;
    }
    return out + mapped;
}

namespace {

std::string user_socket_name() {
    const char* user = std::getenv("USER");
    return socket_name(user != nullptr ? std::optional<std::string_view>(user) : std::nullopt);
}

}  // namespace

std::vector<std::filesystem::path> bridge_socket_candidates() {
    std::vector<std::filesystem::path> out;
    const std::string name = user_socket_name();
    for (const auto& folder : platform::runtime_folder_candidates())
        out.push_back(folder / name);
    return out;
}

Result<std::filesystem::path, platform::OsError> bridge_socket_path() {
    auto folder = platform::runtime_folder();
    // The last folder tried says why none served (the program's start names
    // them all: it takes the same folder for its single-instance lock).
    if (!folder)
        return fail(folder.error().tried.empty() ? platform::OsError{ENOENT}
                                                 : folder.error().tried.back().second);
    return *folder / user_socket_name();
}

}  // namespace rurov::protocol
