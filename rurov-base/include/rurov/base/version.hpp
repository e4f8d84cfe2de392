#pragma once

// The program's one version, from the build (the CMake project's version).
// Everything that shows or announces a version reads it from here: the
// page's "app_version" and the bridge's welcome; the User-Agent of every
// request is http::kUserAgent, built from the same definition.

#include <string_view>

#ifndef RUROV_VERSION
#error "RUROV_VERSION must be defined by the build"
#endif

namespace rurov {

inline constexpr std::string_view kVersion = RUROV_VERSION;

}  // namespace rurov
