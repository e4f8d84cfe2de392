#pragma once

#include "rurov/core/settings.hpp"
#include "rurov/db/pool.hpp"

namespace rurov::db {

// The settings store over the `settings` table: one key/value row per field
// that has a value. Holds only the shared pool handle; safe to call from many
// threads at once (each call borrows its own connection). Calls block.
class SqliteSettingsRepository final : public core::SettingsRepository {
  public:
    explicit SqliteSettingsRepository(DatabasePool pool) : pool_(std::move(pool)) {}

    // Reads every row; a missing or unreadable value gives the field's
    // default. Only a failing query fails.
    [[nodiscard]] Result<core::Settings, std::string> load() override;
    // Writes all twelve keys in one transaction (absent values delete their
    // row); rows of other keys are left alone.
    [[nodiscard]] Status<std::string> save(const core::Settings& settings) override;

  private:
    DatabasePool pool_;
};

}  // namespace rurov::db
