#pragma once

#include <span>
#include <string_view>

#include "rurov/base/json.hpp"

namespace rurov::core::detail {

// An enumeration read by its JSON names (see json::read_enum for the forms).
template <class E>
[[nodiscard]] json::Result<E> read_enum_as(const json::Value& v, const json::Context& cx,
                                           std::span<const std::string_view> names) {
    auto k = json::read_enum(v, cx, names);
    if (!k)
        return rurov::fail(std::move(k.error()));
    return static_cast<E>(*k);
}

}  // namespace rurov::core::detail
