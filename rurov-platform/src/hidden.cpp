#include "rurov/platform/hidden.hpp"

namespace rurov::platform {

void mark_hidden(const std::filesystem::path& path) noexcept {
    // Nothing to write: file managers and `ls` hide dot names by themselves.
    // A name without the dot stays visible; renaming it would break the
    // caller's fixed names.
    (void)path;
}

}  // namespace rurov::platform
