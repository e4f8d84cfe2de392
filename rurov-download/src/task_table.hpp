#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rurov/download/task.hpp"

namespace rurov::download {

// One task as the manager holds it. Never changed once made: a changed task
// gets a new row, so the text made of a row stays right for as long as the
// row is held.
class TaskRow {
  public:
    explicit TaskRow(core::Task task) : task_(std::move(task)) {}

    [[nodiscard]] const core::Task& task() const { return task_; }
    // `write(task())`, made on the first call and kept; every caller must
    // pass the same writer.
    [[nodiscard]] const std::string& text(
        const std::function<std::string(const core::Task&)>& write) const;

  private:
    core::Task task_;
    mutable std::once_flag made_;
    mutable std::string text_;
};

using TaskRowPtr = std::shared_ptr<const TaskRow>;

// The manager's copy of the task table in the store's list order (priority
// descending, then creation ascending, then id). The store stays the durable
// copy: the manager puts every row it writes here after the store took it.
// Safe to call from any thread; its lock is held only inside each call.
class TaskTable {
  public:
    // Replaces the whole table.
    void assign(std::vector<core::Task> tasks);
    // Adds the task or replaces the row with its id.
    void put(core::Task task);
    void erase(const std::string& id);

    [[nodiscard]] TaskRowPtr find(const std::string& id) const;
    // Every row, in list order.
    [[nodiscard]] std::vector<TaskRowPtr> rows() const;
    // The first queued task, in list order, that `eligible` accepts; none
    // at once when nothing is queued. `eligible` runs under the table's lock.
    [[nodiscard]] std::optional<core::Task> first_queued(
        const std::function<bool(const std::string&)>& eligible) const;

  private:
    struct Key {
        std::int64_t priority = 0;
        std::int64_t created_at = 0;
        std::string id;
    };
    struct ListOrder {
        bool operator()(const Key& a, const Key& b) const;
    };
    static Key key_of(const core::Task& task) { return {task.priority, task.created_at, task.id}; }
    void erase_locked(const std::string& id);

    mutable std::mutex mutex_;
    std::map<Key, TaskRowPtr, ListOrder> ordered_;
    std::unordered_map<std::string, Key> keys_;
    std::set<Key, ListOrder> queued_;  // the keys of the queued, readable rows
};

}  // namespace rurov::download
