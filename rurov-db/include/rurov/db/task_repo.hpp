#pragma once

#include "rurov/core/task.hpp"
#include "rurov/db/pool.hpp"

namespace rurov::db {

// The task store over the `tasks` and `segments` tables. Holds only the
// shared pool handle and keeps no state between calls: each operation
// borrows one connection for its statement (or its transaction), so any
// number of threads may call it at once. Calls block.
class SqliteTaskRepository final : public core::TaskRepository {
  public:
    explicit SqliteTaskRepository(DatabasePool pool) : pool_(std::move(pool)) {}

    [[nodiscard]] Status<std::string> insert(const core::Task& task) override;
    [[nodiscard]] Result<std::optional<core::Task>, std::string> get(
        const std::string& id) override;
    [[nodiscard]] Result<std::vector<core::Task>, std::string> get_many(
        const std::vector<std::string>& ids) override;
    [[nodiscard]] Result<std::vector<core::Task>, std::string> list() override;
    [[nodiscard]] Result<std::vector<core::Task>, std::string> list_all() override;
    [[nodiscard]] Status<std::string> update(const core::Task& task) override;
    [[nodiscard]] Result<bool, std::string> update_if_status(const core::Task& task,
                                                             core::TaskStatus expected) override;
    [[nodiscard]] Status<std::string> remove(const std::string& id) override;
    [[nodiscard]] Status<std::string> remove_many(const std::vector<std::string>& ids) override;

    [[nodiscard]] Result<std::vector<core::SegmentRecord>, std::string> segments(
        const std::string& id) override;
    [[nodiscard]] Status<std::string> replace_segments(
        const std::string& id, const std::vector<core::SegmentRecord>& records) override;
    [[nodiscard]] Status<std::string> upsert_segment(const std::string& id,
                                                     const core::SegmentRecord& record) override;
    [[nodiscard]] Result<std::vector<std::string>, std::string> recover_interrupted() override;

  private:
    DatabasePool pool_;
};

}  // namespace rurov::db
