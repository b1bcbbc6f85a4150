#pragma once

#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <chrono>
#include <cstdint>
#include <vector>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Above this many keys, adding one first drops every key whose window has passed, then, if that
// is not enough, the keys hit least recently, keys that are refusing hits last; down to
// `window_keys_after_pruning`, so that pruning happens once per many new keys.
inline constexpr std::size_t window_key_limit = 10'000;
inline constexpr std::size_t window_keys_after_pruning = 9'000;

struct WindowCheck {
  std::string_view key;
  std::uint64_t maximum;
  std::chrono::seconds window;
};

// Sliding-window counters, one per limit key: the instants of its counted hits, oldest first. A key
// is kept for every recently seen device or caller address, so its hits sit in a plain vector, sized
// to what it holds, rather than in a deque's block of half a kilobyte.
class RateWindows {
 public:
  // Whether one more hit under each key stays within its maximum per window, checked in turn, each
  // only while the ones before allowed it. With `record`, an allowed hit is counted in every
  // window; a refused hit never is.
  bool hit(std::span<const WindowCheck> checks, bool record, Instant now);
  bool hit(const WindowCheck& check, bool record, Instant now) { return hit({&check, 1}, record, now); }

  std::size_t size() const;

 private:
  struct Window {
    std::vector<Instant> hits;
    std::chrono::seconds length{};
    std::uint64_t maximum = 0;
  };

  bool count_hit(const WindowCheck& check, bool record, Instant now);
  void prune(Instant now);

  mutable BriefMutex mutex_;
  KeyedMap<std::string, Window> windows_;
};

}  // namespace korvane
