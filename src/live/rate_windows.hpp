#pragma once

#include "util/brief_mutex.hpp"
#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Above this many keys, adding one first drops every key whose window has passed, then, if that
// is not enough, the keys hit least recently, keys that are refusing hits last; down to
// `window_keys_after_pruning`, so that pruning happens once per many new keys.
inline constexpr std::size_t window_key_limit = 10'000;
inline constexpr std::size_t window_keys_after_pruning = 9'000;

// What a window limits: one kind of request, of one account, device, caller address or link.
enum class Limit : std::uint8_t {
  account_calls,
  device_calls,
  device_burst,
  live_calls,  // of an account's connections to the Live service, which reach no device
  live_burst,
  failed_sign_ins,
  sign_ins_while_failing,
  registrations,
  code_attempts,
  device_bindings,
  pairing_requests,
};

struct WindowKey {
  Limit limit;
  std::string_view subject;
};

struct WindowCheck {
  WindowKey key;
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

  // A key as the map keeps it; looked up by a WindowKey, so that a hit of a known key allocates
  // nothing.
  struct StoredKey {
    Limit limit;
    std::string subject;
  };
  struct KeyHash {
    using is_transparent = void;
    using is_avalanching = void;
    KeyedHash subject_hash;
    std::size_t operator()(WindowKey key) const {
      return subject_hash(key.subject) ^ (static_cast<std::size_t>(key.limit) * 0x9E3779B97F4A7C15ull);
    }
    std::size_t operator()(const StoredKey& key) const { return (*this)(WindowKey{key.limit, key.subject}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static WindowKey viewed(WindowKey key) { return key; }
    static WindowKey viewed(const StoredKey& key) { return {key.limit, key.subject}; }
    bool operator()(const auto& a, const auto& b) const {
      return viewed(a).limit == viewed(b).limit && viewed(a).subject == viewed(b).subject;
    }
  };

  bool count_hit(const WindowCheck& check, bool record, Instant now);
  void prune(Instant now);

  mutable BriefMutex mutex_;
  boost::unordered_flat_map<StoredKey, Window, KeyHash, KeyEqual> windows_;
};

}  // namespace korvane
