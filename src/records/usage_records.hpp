#pragma once

#include "util/keyed_hash.hpp"

#include <cstdint>
#include <string>

namespace korvane {

// One usage counter: a connection's requests of one label in one clock hour.
struct UsageKey {
  std::string connection;
  std::string label;
  std::uint64_t hour = 0;

  bool operator==(const UsageKey&) const = default;
};

struct UsageAcc {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t latency_ms = 0;
};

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

struct UsageKeyHash {
  KeyedHash text_hash;

  std::size_t operator()(const UsageKey& key) const {
    const std::size_t connection = text_hash(key.connection);
    const std::size_t label = text_hash(key.label);
    return connection ^ (label * 0x9E3779B97F4A7C15ull) ^ (key.hour * 0xC2B2AE3D27D4EB4Full);
  }
};

}  // namespace korvane
