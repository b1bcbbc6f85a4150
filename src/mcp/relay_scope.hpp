#pragma once

#include <string>
#include <vector>

namespace korvane {

// The limits a connection's tool calls run under.
struct RelayScope {
  std::vector<std::string> partitions;
  bool read_only = false;
};

}  // namespace korvane
