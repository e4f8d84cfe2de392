#pragma once

#include <expected>
#include <string>
#include <utility>

namespace rurov {

// Errors are values: every fallible operation returns Result<T, E> with the
// component's own error type. Nothing is thrown across component boundaries.
template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace rurov
