/*
 * Finds the build folder by climbing from the running program, reads the source folder from the
 * CMake cache there, and joins program names to the build folder without checking that they exist.
 * Both folders are kept after the first successful search.
 */
#include "support/build_paths.hpp"

#include <fstream>
#include <stdexcept>
#include <string_view>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view cache_file = "CMakeCache.txt";
constexpr std::string_view source_folder_entry = "CMAKE_HOME_DIRECTORY:INTERNAL=";

}  // namespace

fs::path build_folder() {
  // If the search throws, the static stays unset and the next call searches again.
  static const fs::path folder = [] {
    for (fs::path at = fs::read_symlink("/proc/self/exe").parent_path(); !at.empty(); at = at.parent_path()) {
      if (fs::exists(at / cache_file)) return at;
      // The parent of the root is the root itself, so without this the loop would never end.
      if (at == at.root_path()) break;
    }
    throw std::runtime_error("this program does not run from a build folder");
  }();
  return folder;
}

fs::path source_folder() {
  static const fs::path folder = [] {
    std::ifstream cache(build_folder() / cache_file);
    for (std::string line; std::getline(cache, line);) {
      // "CMAKE_HOME_DIRECTORY:INTERNAL=/src" gives "/src".
      if (line.starts_with(source_folder_entry)) return fs::path(line.substr(source_folder_entry.size()));
    }
    throw std::runtime_error("the build folder does not name its sources");
  }();
  return folder;
}

std::string relay_server_binary() { return (build_folder() / "korvane_relay_server").string(); }
std::string device_bridge_binary() { return (build_folder() / "korvane-device").string(); }
std::string socket_launcher_binary() { return (build_folder() / "tests/support/socket_launcher").string(); }
std::string floor_server_binary() { return (build_folder() / "bench_floor_server").string(); }

}  // namespace korvane::testing
