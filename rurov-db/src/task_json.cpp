#include "task_json.hpp"

#include "rurov/base/json.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"

namespace rurov::db::detail {

namespace {

// Older versions wrote raw bytes (of a file name in an error text, say) into
// these columns unchanged; the strict reader would refuse the whole row, and
// with it the task list. Such parts are read as U+FFFD.
std::string_view well_formed(std::string_view text, std::string& repaired) {
    if (text::is_valid_utf8(text))
        return text;
    repaired = text::repair_utf8(text);
    return repaired;
}

}  // namespace

std::string selection_to_json(const core::Selection& selection) {
    return core::write_selection_json(selection);
}

std::optional<std::string> plan_to_json(const std::optional<core::DownloadPlan>& plan) {
    return core::write_plan_json(plan);
}

std::optional<std::string> error_to_json(const std::optional<std::string>& error) {
    if (!error)
        return std::nullopt;
    return json::quote(*error);
}

Result<core::Selection, std::string> selection_from_json(std::string_view text) {
    std::string repaired;
    text = well_formed(text, repaired);
    auto selection = core::read_selection_text(text);
    if (!selection)
        return fail(json::user_text(selection.error()));
    return std::move(*selection);
}

Result<core::DownloadPlan, std::string> plan_from_json(std::string_view text) {
    std::string repaired;
    text = well_formed(text, repaired);
    auto plan = core::read_download_plan(text);
    if (!plan)
        return fail(json::user_text(plan.error()));
    return std::move(*plan);
}

Result<std::string, std::string> error_from_json(std::string_view text) {
    std::string repaired;
    text = well_formed(text, repaired);
    auto error = json::read_text<std::string>(
        text,
        [](const json::Value& v, const json::Context& cx) { return json::read_string(v, cx); });
    if (!error)
        return fail(json::user_text(error.error()));
    // Rows written before failures were cut when stored may hold megabytes.
    return text::bounded(*error);
}

}  // namespace rurov::db::detail
