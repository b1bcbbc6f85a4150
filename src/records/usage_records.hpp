#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// A usage row as the back ends store it: a connection's requests of one label in one clock hour,
// counted over one flush period.
struct UsageRow {
  std::string grant_id;  // the connection
  std::string method;    // the label
  std::uint64_t hour = 0;  // its start, in seconds since the epoch
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t latency_ms = 0;

  bool operator==(const UsageRow&) const = default;
};

}  // namespace korvane
