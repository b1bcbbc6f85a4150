#pragma once

#include "support/scratch_directory.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// A throwaway PostgreSQL 15 server: a data folder copied from the build's template (see
// postgres_server.cpp), trusted local connections, listening on a Unix socket in its own folder only.
// Run as the `postgres` user when the tests run as root, since the server refuses root. Stopped and
// removed with this object, unless it is kept running for another process.
class PostgresServer {
 public:
  // A server of its own.
  PostgresServer();
  // The running server in `folder`, which another process started and stops; this object leaves it be.
  static std::unique_ptr<PostgresServer> running_in(const std::filesystem::path& folder);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Leaves the server running, and its folder in place, when this object goes.
  void keep_running();
  // Where it keeps its data and its socket.
  const std::filesystem::path& folder() const { return folder_; }

  // Stops the server, and starts it again on the same data folder.
  void stop();
  void start();

  // A new, empty database, by its libpq URI; its name is new to every process that uses the server.
  std::string new_database();
  std::string uri(const std::string& database) const;

 private:
  explicit PostgresServer(std::filesystem::path folder);

  std::optional<ScratchDirectory> scratch_;
  std::filesystem::path folder_;
  int databases_made_ = 0;
  bool running_ = false;
  bool owned_ = true;  // stopped when this object goes
};

// The name of the environment variable that names the file in which the test run's `postgres`
// fixture wrote the folder of the server it started.
inline constexpr const char* shared_postgres_variable = "KORVANE_TEST_POSTGRES";

// The one server of this test run: under ctest, the one the `postgres` fixture started for the whole
// run; a test binary run by hand starts one of its own when first asked. Tests that stop their server
// make one of their own instead.
PostgresServer& shared_postgres();

// Blocking checks against a database: the first column of the first row of `sql` as a number,
// the first column of every row as text, and a statement run for its effect.
std::int64_t query_number(const std::string& uri, const std::string& sql);
std::vector<std::string> query_texts(const std::string& uri, const std::string& sql);
void execute_sql(const std::string& uri, const std::string& sql);

}  // namespace korvane::testing
