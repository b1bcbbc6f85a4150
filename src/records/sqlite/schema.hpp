#pragma once

#include "records/sqlite/connection.hpp"

#include <cstdint>

namespace korvane::sqlite {

// Marks a database as the relay's ("KRVN"), so that another program's file is never taken for one.
inline constexpr std::int64_t relay_application_id = 0x4B52564E;

// The schema version this build writes; older databases are migrated forward at startup.
int current_schema_version();

// Brings the schema from `from_version` to the current one in one transaction.
void migrate(Connection& connection, std::int64_t from_version);

}  // namespace korvane::sqlite
