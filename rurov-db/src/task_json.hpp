#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/core/plan.hpp"

// The JSON texts stored in the task rows: compact, keys in their fixed order,
// absent values as null. Reading is strict: one value, then only white space.
// Errors are the JSON reader's message with its line and column.
namespace rurov::db::detail {

[[nodiscard]] std::string selection_to_json(const core::Selection& selection);
[[nodiscard]] std::optional<std::string> plan_to_json(
    const std::optional<core::DownloadPlan>& plan);
// The text as one JSON string literal, or nullopt when absent.
[[nodiscard]] std::optional<std::string> error_to_json(const std::optional<std::string>& error);

[[nodiscard]] Result<core::Selection, std::string> selection_from_json(std::string_view text);
[[nodiscard]] Result<core::DownloadPlan, std::string> plan_from_json(std::string_view text);
// Exactly one JSON string.
[[nodiscard]] Result<std::string, std::string> error_from_json(std::string_view text);

}  // namespace rurov::db::detail
