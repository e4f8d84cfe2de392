#pragma once

#include <string>

#include "rurov/base/result.hpp"
#include "rurov/db/pool.hpp"

namespace rurov::db::detail {

// Brings the file up to date with the embedded migrations, refusing a file
// whose recorded migrations differ from them. Nothing is repaired in place.
[[nodiscard]] Status<std::string> run_migrations(DatabasePool& pool);

}  // namespace rurov::db::detail
