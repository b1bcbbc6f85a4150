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
  find_peers,
  heartbeat,
  drop_stale,
  count
};
template <>
struct LabelNames<StoreOperation> {
  static constexpr auto names = std::to_array<std::string_view>(
      {"bind_device", "create_pairing", "register_client", "find_client", "authorize", "exchange_code",
       "save_answers", "add_usage", "count_clients", "readiness_probe", "introspect", "saved_answers",
       "load_records", "claim_device", "release_device", "find_holder", "find_peers", "heartbeat", "drop_stale"});
};

// Whether an operation of the store succeeded.
enum class StoreResult { ok, error, count };
template <>
struct LabelNames<StoreResult> {
  static constexpr auto names = std::to_array<std::string_view>({"ok", "error"});
};

// Operations of a store that waits for its disk or its database, by whether they succeeded, and
// how long they took.
class StoreOperations {
 public:
  void record(StoreOperation operation, StoreResult result, std::chrono::nanoseconds took) noexcept;
  std::uint64_t count(StoreOperation operation, StoreResult result) const noexcept;
  // Writes both families into the page.
  void write(Exposition& page) const;

 private:
  static constexpr std::size_t kinds = label_names<StoreOperation>().size();
  std::array<CountersBy<StoreResult>, kinds> results_;
  std::array<Histogram, kinds> durations_;
};

}  // namespace korvane
