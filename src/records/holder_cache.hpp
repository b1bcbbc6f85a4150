#pragma once

#include "records/device_registry.hpp"
#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// How long an answer of the shared registry is taken as it is, without asking again.
inline constexpr std::chrono::seconds holder_answer_lifetime{1};
// Beyond this many devices, the answers learned so far are dropped.
inline constexpr std::size_t max_remembered_holders = 100'000;

// What the shared registry last answered about where each device is held: reused for a moment, so
// that a busy device's calls do not each ask the database, and for as long as the database cannot
// be asked, so that calls keep reaching the device's relay without it.
class HolderCache {
 public:
  struct Answer {
    std::optional<RemoteHolder> holder;
    bool fresh = false;  // learned within `holder_answer_lifetime`
  };

  std::optional<Answer> find(std::string_view device_id, Instant now) const;
  void learn(std::string_view device_id, std::optional<RemoteHolder> holder, Instant now);
  // The device has moved: the next lookup asks the registry.
  void forget(std::string_view device_id);
  // Any device may have moved unannounced: every next lookup asks the registry.
  void forget_all();

 private:
  struct Entry {
    std::optional<RemoteHolder> holder;
    Instant learned;
  };

  mutable BriefMutex mutex_;
  KeyedMap<std::string, Entry> entries_;
};

}  // namespace korvane
