#pragma once

// The shell's built-in commands ("plugin:<area>|<name>"): one table of every
// built-in the program's windows are granted, each with the handler that
// answers it on this desktop. The permission check (permissions.hpp) reads
// its grants from here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"

namespace rurov::shell {

// One call of a built-in: its window, arguments and reply (builtins.cpp).
struct BuiltinCall;

struct Builtin {
    std::string_view key;
    // How many permissions grant the key to the windows `main` and `mini`:
    // one, or two for a key that two permissions name.
    std::uint8_t grants = 1;
    // Answers the call, on the main thread; null when nothing on this
    // desktop answers the key (the call gets "Command <key> not found").
    void (*handler)(BuiltinCall&) = nullptr;
};

// Every granted built-in, by plug-in.
[[nodiscard]] std::span<const Builtin> builtins();

// The entry of `key`; null for a key that no window is granted.
[[nodiscard]] const Builtin* find_builtin(std::string_view key);

// The file dialogs' title when the page gives none.
[[nodiscard]] std::string_view file_dialog_title(bool save, bool directory);

// What the page gets for a name chosen in a file dialog: the name itself
// when it is UTF-8. The page's texts are UTF-8 and a name that is not would
// come back with U+FFFD in it, naming another folder or file (downloads
// would go into a new folder of a different name), so such a choice is
// refused with the text for the user.
[[nodiscard]] Result<std::string, std::string> dialog_choice(std::string_view chosen,
                                                             bool directory);

}  // namespace rurov::shell
