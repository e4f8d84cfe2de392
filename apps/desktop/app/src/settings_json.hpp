#pragma once

#include <string>

#include "rurov/base/json.hpp"
#include "rurov/core/settings.hpp"

namespace rurov::app {

// The page form of the settings: twelve keys in field order, compact,
// absent values as null.
[[nodiscard]] std::string settings_json(const core::Settings& settings);
// Reads the page form: an object (unknown keys skipped) or an array of the
// twelve values in order; counts are JSON integers 0..4294967295.
[[nodiscard]] json::Result<core::Settings> read_settings(const json::Value& v,
                                                         const json::Context& cx);

}  // namespace rurov::app
