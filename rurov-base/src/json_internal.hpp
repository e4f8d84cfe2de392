#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rurov/base/json.hpp"

namespace rurov::json::detail {

// `message` with " at line {} column {}" for the byte offset in `source`:
// the line counts line feeds before the offset, the column is the number of
// bytes between the line's start and the offset.
[[nodiscard]] Error positioned(std::string message, std::string_view source, std::size_t offset);
// `e` with the position of `offset` appended as above; its parts are kept.
[[nodiscard]] Error positioned(Error e, std::string_view source, std::size_t offset);

}  // namespace rurov::json::detail
