/*
 * Remembers the last digest per device and kind of answer, and reports whether a new one differs.
 */
#include "live/reply_digests.hpp"

#include <mutex>

namespace korvane {

bool ReplyDigestTable::replace(std::string_view device_id, SavedAnswer answer, const Sha256Digest& digest) {
  std::lock_guard lock(mutex_);
  auto found = digests_.find(device_id);
  if (found == digests_.end()) found = digests_.try_emplace(std::string(device_id)).first;
  Sha256Digest& slot = answer == SavedAnswer::initialize ? found->second.initialize : found->second.tools;
  // Comparing and storing under one lock tells only one of two callers with the same new digest
  // that it changed.
  if (slot == digest) return false;
  slot = digest;
  return true;
}

}  // namespace korvane
