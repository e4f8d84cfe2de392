#pragma once

#include <filesystem>

namespace rurov::platform {

// Hides a file or folder from the user's ordinary view, as far as the
// platform allows. On Linux "hidden" is a name that begins with "."; there is
// no attribute to set, so the caller chooses such a name and this only
// checks that it did. Never fails and reports nothing.
void mark_hidden(const std::filesystem::path& path) noexcept;

}  // namespace rurov::platform
