#pragma once

#include <filesystem>
#include <string>

namespace korvane::testing {

// Where the programs of this build and its folders are, found at run time from the running
// program: its build folder is the nearest folder above it that holds CMakeCache.txt. No path is
// compiled in, so that a clone of the tree in another folder reuses every object the compiler
// cache holds.
std::filesystem::path build_folder();
// The folder of the sources the build folder was configured from.
std::filesystem::path source_folder();

std::string relay_server_binary();
std::string device_bridge_binary();
std::string socket_launcher_binary();
// The benchmarks' minimal forwarder.
std::string floor_server_binary();

}  // namespace korvane::testing
