#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace rurov::db {

// One schema migration embedded in the program. Its text must never change
// once released: the checksum of every applied migration is compared with
// the stored one at each start, and a difference refuses the file.
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
    // SHA-384 of the exact bytes of `sql`.
    std::array<std::uint8_t, 48> checksum;
};

// The embedded migrations in ascending version order. The applied ones are
// recorded in the table "schema_migrations" inside the database file.
[[nodiscard]] std::span<const Migration> embedded_migrations();

}  // namespace rurov::db
