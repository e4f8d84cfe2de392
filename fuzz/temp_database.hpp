#pragma once

// One database file per fuzzing process, in a private temporary folder that
// is removed at exit. Targets empty the tables they use before each input.

#include <filesystem>
#include <memory>

#include "check.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::fuzz {

[[nodiscard]] inline db::DatabasePool& temp_database() {
    // The folder outlives the pool: statics are destroyed in reverse order.
    static testing::TempDir folder;
    static db::DatabasePool pool = [] {
        auto opened = db::open_database(folder / "rurov.db");
        if (!opened)
            invariant_broken("the database opens", __FILE__, __LINE__, opened.error(), {});
        return std::move(*opened);
    }();
    return pool;
}

}  // namespace rurov::fuzz
