#pragma once

#include "support/scratch_directory.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

// A throwaway PostgreSQL 15 server: a new data folder in a scratch directory, trusted local
// connections, listening on a Unix socket in that directory only. Run as the `postgres` user when
// the tests run as root, since the server refuses root. Stopped and removed with this object.
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server, and starts it again on the same data folder.
  void stop();
  void start();

  // A new, empty database, by its libpq URI.
  std::string new_database();
  std::string uri(const std::string& database) const;

 private:
  // Runs one of the server's programs, as the user that owns the data folder; throws when it fails.
  void run_program(const std::string& program, const std::vector<std::string>& arguments) const;

  ScratchDirectory directory_;
  std::string data_folder_;
  int databases_made_ = 0;
  bool running_ = false;
};

// The one server of this test run, started when first asked for.
PostgresServer& shared_postgres();

// Blocking checks against a database: the first column of the first row of `sql` as a number,
// and a statement run for its effect.
std::int64_t query_number(const std::string& uri, const std::string& sql);
void execute_sql(const std::string& uri, const std::string& sql);

}  // namespace korvane::testing
