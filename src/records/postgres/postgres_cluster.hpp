#pragma once

#include "config/config.hpp"
#include "records/postgres/postgres_backend.hpp"
#include "records/postgres/postgres_registry.hpp"
#include "util/clock.hpp"
#include "util/cluster_keys.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace korvane {

// How each relay uses the database: four connections for its records and lookups, one for its
// heartbeats and claims, and one that listens for the other relays' claims and revocations. A lookup
// waits behind at most 64 others (with lookups of a millisecond, a full queue drains in about
// 16 ms; when the database stalls, further requests are answered 503 at once), and no statement
// runs longer than 5 s, so that a locked table cannot hold the connections for long.
inline constexpr postgres::Pool::Size postgres_pool_size{
    .lookup_connections = 4, .most_waiting_lookups = 64, .statement_timeout = std::chrono::seconds(5)};

// A relay's share of a database that several relays use: its records and its device registry,
// on one pool of connections.
struct PostgresCluster {
  std::shared_ptr<PostgresBackend> backend;
  std::shared_ptr<PostgresRegistry> registry;
};

// Where the database at `uri` is, as libpq reads the address: its host, port, database and user,
// and nothing else of it, so that a password is never shown however it was written.
std::string postgres_target_for_log(const std::string& uri);

// The records in the database at `uri` (a libpq connection URI), migrated and loaded; or why the
// relay cannot start on it. Waits for the database.
Result<std::shared_ptr<PostgresBackend>, StartupError> open_postgres_backend(const std::string& uri,
                                                                             std::shared_ptr<Clock> clock,
                                                                             std::shared_ptr<StoreOperations> metrics);

// The records and the registry of relay `relay_id`, which its peers reach at `hop_url`; refused
// when the relays of the database keep another verifier of the cluster secret than
// `secret_verifier`.
Result<PostgresCluster, StartupError> open_postgres_cluster(const std::string& uri, std::string relay_id,
                                                            std::string hop_url,
                                                            const ClusterKey& secret_verifier,
                                                            ClaimedElsewhere on_claimed_elsewhere,
                                                            HeldLinks held_links, std::shared_ptr<Clock> clock,
                                                            std::shared_ptr<StoreOperations> metrics);

}  // namespace korvane
