// Starts the one PostgreSQL server of a test run and writes its folder into FILE, or stops the server
// whose folder FILE names and removes both; ctest runs it before and after the tests that share it.
//   postgres_fixture start FILE
//   postgres_fixture stop FILE
#include "support/postgres_server.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using korvane::testing::PostgresServer;

void start(const std::filesystem::path& file) {
  PostgresServer server;
  std::ofstream(file) << server.folder().string() << "\n";
  server.keep_running();
}

void stop(const std::filesystem::path& file) {
  std::string folder;
  if (!std::getline(std::ifstream(file), folder) || folder.empty()) return;
  PostgresServer::running_in(folder)->stop();
  std::filesystem::remove_all(folder);
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc == 3 ? argv[1] : "";
  if (command != "start" && command != "stop") {
    std::fputs("usage: postgres_fixture start|stop FILE\n", stderr);
    return 2;
  }
  try {
    command == "start" ? start(argv[2]) : stop(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "postgres_fixture %s: %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
