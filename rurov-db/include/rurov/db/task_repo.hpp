#pragma once

#include "rurov/db/pool.hpp"
#include "rurov/db/task.hpp"

namespace rurov::db {

// The task store over the `tasks` and `segments` tables. Holds only the
// shared pool handle and keeps no state between calls: each operation
// borrows one connection for its statement (or its transaction), so any
// number of threads may call it at once. Calls block.
class SqliteTaskRepository final : public TaskRepository {
  public:
    explicit SqliteTaskRepository(DatabasePool pool) : pool_(std::move(pool)) {}

    [[nodiscard]] Status<std::string> insert(const Task& task) override;
    [[nodiscard]] Result<std::optional<Task>, std::string> get(const std::string& id) override;
    [[nodiscard]] Result<std::vector<Task>, std::string> list() override;
    [[nodiscard]] Result<std::vector<Task>, std::string> list_all() override;
    [[nodiscard]] Status<std::string> update(const Task& task) override;
    [[nodiscard]] Result<bool, std::string> update_if_status(const Task& task,
                                                             TaskStatus expected) override;
    [[nodiscard]] Status<std::string> remove(const std::string& id) override;

    [[nodiscard]] Result<std::vector<SegmentRecord>, std::string> segments(
        const std::string& id) override;
    [[nodiscard]] Status<std::string> replace_segments(
        const std::string& id, const std::vector<SegmentRecord>& records) override;
    [[nodiscard]] Status<std::string> upsert_segment(const std::string& id,
                                                     const SegmentRecord& record) override;
    [[nodiscard]] Result<std::vector<std::string>, std::string> recover_interrupted() override;

  private:
    DatabasePool pool_;
};

}  // namespace rurov::db
