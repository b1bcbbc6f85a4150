/*
 * Counts and timings of store calls sit in two arrays indexed by the operation's number. One call
 * of `record` updates both, and `write` reads them back, going through `count` for the counter
 * family and through snapshots for the histograms.
 */
#include "records/store_operations.hpp"

namespace korvane {

void StoreOperations::record(StoreOperation operation, StoreResult result, std::chrono::nanoseconds took) noexcept {
  // The number is used as an index without a range check, so the enumerator `count` must not be
  // passed: there are 17 label names, and `count` is 17, one past the last slot.
  const auto kind = static_cast<std::size_t>(operation);
  results_[kind].add(result);
  durations_[kind].observe(took);
}

std::uint64_t StoreOperations::count(StoreOperation operation, StoreResult result) const noexcept {
  return results_[static_cast<std::size_t>(operation)].value(result);
}

void StoreOperations::write(Exposition& page) const {
  constexpr std::string_view operations = "korvane_relay_store_operations_total";
  page.family(operations, "Operations of the durable store, by kind and result.", "counter");
  for (const StoreOperation operation : every_value<StoreOperation>()) {
    for (const StoreResult result : every_value<StoreResult>()) {
      page.sample(operations, {{"operation", label_name(operation)}, {"result", label_name(result)}},
                  count(operation, result));
    }
  }
  constexpr std::string_view durations = "korvane_relay_store_operation_duration_seconds";
  page.family(durations, "Time the durable store took for an operation, queueing included.", "histogram");
  for (const StoreOperation operation : every_value<StoreOperation>()) {
    page.histogram(durations, {{"operation", label_name(operation)}},
                   durations_[static_cast<std::size_t>(operation)].snapshot());
  }
}

}  // namespace korvane
