/*
 * Decides whether hits fit their sliding windows, keeping the instants of counted hits per key. A
 * check first drops the hits that have aged out, then compares what remains with the maximum.
 * Adding a key to a full map prunes it first, which bounds memory.
 */
#include "live/rate_windows.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvane {

// One lock spans all the checks, so two concurrent callers cannot both take the last free place in
// a window.
bool RateWindows::hit(std::span<const WindowCheck> checks, bool record, Instant now) {
  std::lock_guard lock(mutex_);
  return std::ranges::all_of(checks, [&](const WindowCheck& check) { return count_hit(check, record, now); });
}

std::size_t RateWindows::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

bool RateWindows::count_hit(const WindowCheck& check, bool record, Instant now) {
  auto entry = windows_.find(check.key);
  if (entry == windows_.end()) {
    // An unknown key has no hits, so a mere query is answered without storing anything.
    if (!record) return check.maximum > 0;
    if (windows_.size() >= window_key_limit) prune(now);
    entry = windows_.try_emplace(StoredKey{check.key.limit, std::string(check.key.subject)}).first;
  }
  Window& window = entry->second;
  // Kept with the hits because `prune` has no check at hand to tell it the length or maximum.
  window.length = check.window;
  window.maximum = check.maximum;
  // Hits are oldest first, so all before the first live one have expired. In a 60-second window, a
  // hit made at second 0 stops counting at second 60.
  const auto live = std::find_if(window.hits.begin(), window.hits.end(),
                                 [&](Instant hit) { return now - hit < window.length; });
  window.hits.erase(window.hits.begin(), live);
  const bool allowed = window.hits.size() < window.maximum;
  if (allowed && record) window.hits.push_back(now);
  return allowed;
}

void RateWindows::prune(Instant now) {
  erase_if(windows_, [now](const auto& entry) {
    const Window& window = entry.second;
    return window.hits.empty() || now - window.hits.back() >= window.length;
  });
  if (windows_.size() <= window_keys_after_pruning) return;

  // A key that is refusing now is what a limit is for; forgetting it would let its caller start over.
  struct Candidate {
    bool refusing;
    Instant last_hit;
    decltype(windows_)::iterator entry;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(windows_.size());
  for (auto entry = windows_.begin(); entry != windows_.end(); ++entry) {
    const Window& window = entry->second;
    // Counted afresh, since a key's expired hits are trimmed only when that key is checked.
    const auto live_hits = std::count_if(window.hits.begin(), window.hits.end(),
                                         [&](Instant hit) { return now - hit < window.length; });
    candidates.push_back({static_cast<std::uint64_t>(live_hits) >= window.maximum, window.hits.back(), entry});
  }
  const std::size_t surplus = windows_.size() - window_keys_after_pruning;
  // Only a partition is needed, not a full sort. With 10'000 live keys the surplus is 1'000: the
  // keys ranked lowest come first and are erased, leaving 9'000.
  std::ranges::nth_element(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(surplus),
                           [](const Candidate& a, const Candidate& b) {
                             return a.refusing != b.refusing ? !a.refusing : a.last_hit < b.last_hit;
                           });
  for (std::size_t i = 0; i < surplus; ++i) windows_.erase(candidates[i].entry);
}

}  // namespace korvane
