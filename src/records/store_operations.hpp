#pragma once

#include "util/metrics.hpp"

#include <array>
#include <chrono>
#include <string_view>

namespace korvane {

// What the durable store was asked to do.
enum class StoreOperation {
  bind_device,
  create_pairing,
  register_client,
  find_client,
  authorize,
  exchange_code,
  save_answers,
  add_usage,
  count_clients,
  readiness_probe,
  introspect,
  saved_answers,
  load_records,
  claim_device,
  release_device,
  find_holder,
  heartbeat
};
inline constexpr std::array<std::string_view, 17> store_operation_names{
    "bind_device",     "create_pairing", "register_client", "find_client",   "authorize",
    "exchange_code",   "save_answers",   "add_usage",       "count_clients", "readiness_probe",
    "introspect",      "saved_answers",  "load_records",    "claim_device",  "release_device",
    "find_holder",     "heartbeat"};

// Operations of a store that waits for its disk or its database, by whether they succeeded, and
// how long they took.
struct StoreOperations {
  std::array<CountersBy<2>, store_operation_names.size()> results;  // succeeded, failed
  std::array<Histogram, store_operation_names.size()> durations;

  void record(StoreOperation operation, bool succeeded, std::chrono::nanoseconds took) noexcept;
  // Writes both families into the page.
  void write(Exposition& page) const;
};

}  // namespace korvane
