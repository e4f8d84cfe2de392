#include "task_table.hpp"

namespace rurov::download {

const std::string& TaskRow::text(const std::function<std::string(const core::Task&)>& write) const {
    std::call_once(made_, [&] { text_ = write(task_); });
    return text_;
}

bool TaskTable::ListOrder::operator()(const Key& a, const Key& b) const {
    if (a.priority != b.priority)
        return a.priority > b.priority;
    if (a.created_at != b.created_at)
        return a.created_at < b.created_at;
    return a.id < b.id;
}

void TaskTable::assign(std::vector<core::Task> tasks) {
    std::lock_guard lock(mutex_);
    ordered_.clear();
    keys_.clear();
    queued_.clear();
    for (core::Task& task : tasks) {
        erase_locked(task.id);  // a store never lists an id twice; keep one row if it did
        Key key = key_of(task);
        if (task.status == core::TaskStatus::queued && !task.unreadable)
            queued_.insert(key);
        keys_.emplace(task.id, key);
        ordered_.emplace(std::move(key), std::make_shared<const TaskRow>(std::move(task)));
    }
}

void TaskTable::put(core::Task task) {
    std::lock_guard lock(mutex_);
    erase_locked(task.id);
    Key key = key_of(task);
    if (task.status == core::TaskStatus::queued && !task.unreadable)
        queued_.insert(key);
    keys_.emplace(task.id, key);
    ordered_.emplace(std::move(key), std::make_shared<const TaskRow>(std::move(task)));
}

void TaskTable::erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    erase_locked(id);
}

void TaskTable::erase_locked(const std::string& id) {
    const auto it = keys_.find(id);
    if (it == keys_.end())
        return;
    ordered_.erase(it->second);
    queued_.erase(it->second);
    keys_.erase(it);
}

TaskRowPtr TaskTable::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(id);
    if (it == keys_.end())
        return nullptr;
    return ordered_.at(it->second);
}

std::vector<TaskRowPtr> TaskTable::rows() const {
    std::lock_guard lock(mutex_);
    std::vector<TaskRowPtr> out;
    out.reserve(ordered_.size());
    for (const auto& [key, row] : ordered_)
        out.push_back(row);
    return out;
}

std::optional<core::Task> TaskTable::first_queued(
    const std::function<bool(const std::string&)>& eligible) const {
    std::lock_guard lock(mutex_);
    for (const Key& key : queued_) {
        if (eligible(key.id))
            return ordered_.at(key)->task();
    }
    return std::nullopt;
}

}  // namespace rurov::download
