/*
 * Assembles a whole relay state in one call, with its own key, stores and counters.
 */
#include "live/relay_state.hpp"

#include "config/config.hpp"
#include "records/memory_backend.hpp"
#include "util/ulid.hpp"

namespace korvane {

RelayState memory(std::string_view base_url) {
  // The back end and the state share this one clock, so both read the same time.
  auto clock = std::make_shared<Clock>();
  // Trailing slashes go because paths are appended with their own leading slash. With `hops` null,
  // handle_hop_post refuses every request.
  return RelayState{
      .base_url = std::string(without_trailing_slashes(base_url)),
      .session_key = std::make_shared<const SessionKey>(sha256(new_ulid() + new_ulid())),
      .backend = std::make_shared<MemoryBackend>(clock),
      .registry = std::make_shared<LoneRelay>(),
      .hops = nullptr,
      .live = std::make_shared<LiveStores>(),
      .metrics = std::make_shared<RelayMetrics>(),
      .clock = clock,
      .extra_hosts = std::make_shared<const std::vector<HostPattern>>(),
      .metadata_fetcher = http::MetadataFetcher::make({}).value(),
      .client_documents = std::make_shared<http::DocumentCache>(),
  };
}

}  // namespace korvane
