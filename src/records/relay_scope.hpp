#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The limits a connection's tool calls run under.
struct RelayScope {
  std::vector<std::string> partitions;
  bool read_only = false;

  // A read-only connection may not call the tools that change data.
  bool refuses_tool(std::string_view tool) const;
};

}  // namespace korvane
