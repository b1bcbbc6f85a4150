/*
 * Looks up a connection's cached credential under the lock, treating one whose expiry has come as
 * absent.
 */
#include "live/live_caches.hpp"

#include <mutex>

namespace korvane {

std::optional<std::string> LiveCaches::credential(std::string_view connection, Instant now) const {
  std::lock_guard lock(mutex_);
  const auto cached = credentials_.find(connection);
  if (cached == credentials_.end() || now >= cached->second.expires) return std::nullopt;
  return cached->second.credential;
}

}  // namespace korvane
