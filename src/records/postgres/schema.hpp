#pragma once

#include "records/postgres/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::postgres {

// The schema version this build writes; older databases are migrated forward at startup.
std::int64_t current_schema_version();

// Brings the schema to the current version in one transaction, which relays starting together
// take one at a time. Why the database cannot be used, when it cannot: a newer relay's schema.
boost::asio::awaitable<std::optional<std::string>> migrate(Connection& connection);

}  // namespace korvane::postgres
