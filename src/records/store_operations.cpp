#include "records/store_operations.hpp"

namespace korvane {

void StoreOperations::record(StoreOperation operation, bool succeeded, std::chrono::nanoseconds took) noexcept {
  const auto kind = static_cast<std::size_t>(operation);
  results[kind].add(succeeded ? 0 : 1);
  durations[kind].observe(took);
}

void StoreOperations::write(Exposition& page) const {
  constexpr std::string_view operations = "korvane_relay_store_operations_total";
  page.family(operations, "Operations of the durable store, by kind and result.", "counter");
  for (std::size_t kind = 0; kind < store_operation_names.size(); ++kind) {
    page.sample(operations, {{"operation", store_operation_names[kind]}, {"result", "ok"}}, results[kind].value(0));
    page.sample(operations, {{"operation", store_operation_names[kind]}, {"result", "error"}},
                results[kind].value(1));
  }
  constexpr std::string_view durations_name = "korvane_relay_store_operation_duration_seconds";
  page.family(durations_name, "Time the durable store took for an operation, queueing included.", "histogram");
  for (std::size_t kind = 0; kind < store_operation_names.size(); ++kind) {
    page.histogram(durations_name, {{"operation", store_operation_names[kind]}}, durations[kind].snapshot());
  }
}

}  // namespace korvane
