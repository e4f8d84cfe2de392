#include "held_events.hpp"

#include <algorithm>

#include "rurov/app/events.hpp"
#include "rurov/base/json.hpp"

namespace rurov::shell {
namespace {

// The task a task event is about: the id of a changed task, or the removed
// id itself; none for anything else.
std::optional<std::string> task_of(std::string_view event, const std::string& payload) {
    auto value = json::parse(payload);
    if (!value)
        return std::nullopt;
    if (event == app::events::kDownloadsRemoved) {
        if (const std::string* id = value->as_string())
            return *id;
        return std::nullopt;
    }
    if (event == app::events::kDownloadsChanged) {
        if (const json::Value* id = value->find("id"); id != nullptr && id->as_string() != nullptr)
            return *id->as_string();
    }
    return std::nullopt;
}

}  // namespace

bool HeldEvents::hold(std::string_view event, const std::string& payload) {
    if (event == app::events::kDownloadsProgress) {
        // Each snapshot holds every running job: the latest is enough.
        progress_ = Held{count_++, std::string(event), payload};
        return true;
    }
    if (event == app::events::kDownloadsRemovedMany) {
        // Kept as the removal of each id, so that a later change of one of
        // them replaces just that one.
        auto value = json::parse(payload);
        const json::Value::Array* ids = value ? value->as_array() : nullptr;
        if (ids == nullptr)
            return false;
        for (const json::Value& item : *ids) {
            if (const std::string* id = item.as_string())
                tasks_[*id] = {count_++, std::string(app::events::kDownloadsRemoved),
                               json::quote(*id)};
        }
        return true;
    }
    if (event != app::events::kDownloadsChanged && event != app::events::kDownloadsRemoved)
        return false;
    auto id = task_of(event, payload);
    if (!id)
        return false;
    tasks_[*id] = {count_++, std::string(event), payload};
    return true;
}

std::vector<std::pair<std::string, std::string>> HeldEvents::release() {
    std::vector<const Held*> order;
    order.reserve(tasks_.size() + 1);
    for (const auto& [id, held] : tasks_)
        order.push_back(&held);
    if (progress_)
        order.push_back(&*progress_);
    std::sort(order.begin(), order.end(),
              [](const Held* a, const Held* b) { return a->order < b->order; });

    // In the order they came: a progress snapshot taken before a task ended
    // must not reach the page after the task's end. Removals next to each
    // other go as one list: a history cleared while the window was hidden
    // reaches it in one event, not one per task.
    std::vector<std::pair<std::string, std::string>> out;
    std::string removed;
    std::size_t removed_count = 0;
    const auto flush_removed = [&] {
        if (removed_count == 1)
            out.emplace_back(app::events::kDownloadsRemoved, removed.substr(1));
        else if (removed_count > 1)
            out.emplace_back(app::events::kDownloadsRemovedMany, removed + "]");
        removed.clear();
        removed_count = 0;
    };
    for (const Held* held : order) {
        if (held->event == app::events::kDownloadsRemoved) {
            removed += removed_count == 0 ? "[" : ",";
            removed += held->payload;
            ++removed_count;
            continue;
        }
        flush_removed();
        out.emplace_back(held->event, held->payload);
    }
    flush_removed();
    tasks_.clear();
    progress_.reset();
    count_ = 0;
    return out;
}

}  // namespace rurov::shell
