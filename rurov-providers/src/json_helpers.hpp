#pragma once

// Small helpers shared by the providers that read JSON (yt-dlp's answer, the
// Kinescope player options): optional-field readers for json::field and the
// constructor of the `unsupported` provider error.

#include <optional>
#include <string>
#include <vector>

#include "rurov/base/json.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::providers {

// Optional text field: null is absent; otherwise a JSON string, else the
// reader's wrong-type refusal (expected "a string").
[[nodiscard]] json::Result<std::optional<std::string>> parse_json_opt_string(
    const json::Value& v, const json::Context& cx);

// Optional number field: null is absent; otherwise any JSON number as a
// double (integers converted), else the wrong-type refusal (expected "f64").
[[nodiscard]] json::Result<std::optional<double>> parse_json_opt_number(const json::Value& v,
                                                                        const json::Context& cx);

// Optional field of any JSON type: null is absent; anything else is kept whole.
[[nodiscard]] json::Result<std::optional<json::Value>> parse_json_opt_flag(const json::Value& v,
                                                                           const json::Context& cx);

// The `unsupported` provider error with `reason` and the diagnostic `steps`, in order.
[[nodiscard]] core::ProviderError unsupported_error(std::string reason,
                                                    std::vector<std::string> steps);

}  // namespace rurov::providers
