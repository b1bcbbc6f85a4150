/*
 * Keeps the latest answer for each device with the time it was learned, all under one mutex. An
 * old answer is still returned, marked as not fresh, and the caller decides whether to use it.
 */
#include "records/holder_cache.hpp"

#include <mutex>

namespace korvane {

std::optional<HolderCache::Answer> HolderCache::find(std::string_view device_id, Instant now) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(device_id);
  if (found == entries_.end()) return std::nullopt;
  return Answer{found->second.holder, now - found->second.learned < holder_answer_lifetime};
}

void HolderCache::learn(std::string_view device_id, std::optional<RemoteHolder> holder, Instant now) {
  std::lock_guard lock(mutex_);
  // Replacing a known device's answer adds no entry, so only a new device can trigger the
  // clearing.
  if (entries_.size() >= max_remembered_holders && !entries_.contains(device_id)) entries_.clear();
  entries_.insert_or_assign(std::string(device_id), Entry{std::move(holder), now});
}

void HolderCache::forget(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(device_id); found != entries_.end()) entries_.erase(found);
}

void HolderCache::forget_all() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace korvane
