#include "records/client_use_writes.hpp"

#include "records/backend.hpp"

#include <mutex>

namespace korvane {

bool ClientUseWrites::due(std::string_view client_id, Instant now) {
  const std::lock_guard lock(mutex_);
  // Only clients that were found (devices that linked) come here, and there are at most
  // `clients_in_all` clients; the ids of evicted ones go in a while, and beyond that a use is
  // merely written again.
  if (written_.size() > 2 * clients_in_all) written_.clear();
  const auto [entry, added] = written_.try_emplace(std::string(client_id), now);
  if (added) return true;
  if (now - entry->second < interval_) return false;
  entry->second = now;
  return true;
}

}  // namespace korvane
