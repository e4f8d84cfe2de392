/*
 * Readers for optional JSON members, in which null gives an empty optional and a text or number of
 * the wrong type gives an error.
 */
#include "json_helpers.hpp"

namespace rurov::providers {

json::Result<std::optional<std::string>> parse_json_opt_string(const json::Value& v,
                                                               const json::Context& cx) {
    // Success with an empty optional, which callers must tell apart from a failed Result.
    if (v.is_null())
        return std::optional<std::string>{};
    if (const auto* s = v.as_string())
        return std::optional<std::string>{*s};
    return fail(json::wrong_type(cx, v, json::Expected::of(json::Expected::Kind::string)));
}

json::Result<std::optional<double>> parse_json_opt_number(const json::Value& v,
                                                          const json::Context& cx) {
    if (v.is_null())
        return std::optional<double>{};
    if (auto n = v.number())
        return std::optional<double>{*n};
    return fail(json::wrong_type(cx, v, json::Expected::of(json::Expected::Kind::f64)));
}

// Has no failing path. Values such as false, 0 or an empty object count as present, and the caller
// has to interpret them.
json::Result<std::optional<json::Value>> parse_json_opt_flag(const json::Value& v,
                                                             const json::Context&) {
    if (v.is_null())
        return std::optional<json::Value>{};
    return std::optional<json::Value>{v};
}

}  // namespace rurov::providers
