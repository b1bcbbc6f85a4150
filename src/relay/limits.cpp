/*
 * Decides whether a request fits its rate limits, from one queue of hit times per key in the
 * shared local state. `limit` wraps a single check for `limits_in_turn`, which takes the lock,
 * prunes and then tests each window. `too_many` builds the reply for a refusal.
 */
#include "relay/limits.hpp"

#include <algorithm>

namespace korvane {
namespace {

void prune_windows(KeyedMap<std::string, std::deque<Instant>>& windows, Instant now) {
  if (windows.size() <= window_prune_threshold) return;
  std::erase_if(windows, [now](const auto& entry) {
    const auto& hits = entry.second;
    // New hits go to the back, so the last one tells how long the key has been idle.
    return hits.empty() || now - hits.back() >= window_stale_after;
  });
  if (windows.size() > window_prune_threshold) windows.clear();
}

// One hit against one window; the caller holds the lock and has pruned.
bool count_hit(Local& local, std::string_view key, std::uint64_t maximum, std::chrono::seconds window, bool record,
               Instant now) {
  auto entry = local.windows.find(key);
  if (entry == local.windows.end()) {
    // A mere look at an unknown key leaves no entry behind.
    if (!record) return maximum > 0;
    entry = local.windows.try_emplace(std::string(key)).first;
  }
  std::deque<Instant>& hits = entry->second;
  while (!hits.empty() && now - hits.front() >= window) hits.pop_front();
  // The queue holds just the hits still inside the window: with a 60 s window, a hit at second 0
  // is gone at second 60.
  const bool allowed = hits.size() < maximum;
  if (allowed && record) hits.push_back(now);
  return allowed;
}

}  // namespace

bool limit(const RelayState& state, std::string_view key, std::uint64_t maximum,
           std::chrono::seconds window, bool record) {
  const WindowCheck check{key, maximum, window};
  return limits_in_turn(state, {&check, 1}, record);
}

bool limits_in_turn(const RelayState& state, std::span<const WindowCheck> checks, bool record) {
  const Instant now = state.clock->now();
  Local& local = *state.local;
  std::lock_guard lock(local.windows_mutex);
  prune_windows(local.windows, now);
  // Stops at the first refusal, but hits already recorded for earlier windows stay counted.
  return std::ranges::all_of(checks, [&](const WindowCheck& check) {
    return count_hit(local, check.key, check.maximum, check.window, record, now);
  });
}

http::Response too_many(std::string message, std::chrono::seconds retry_after) {
  http::Response response = http::text_response(http::Status::too_many_requests, std::move(message));
  response.headers.set(http::bhttp::field::retry_after, std::to_string(retry_after.count()));
  return response;
}

}  // namespace korvane
