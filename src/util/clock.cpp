/*
 * Computes each time as a base plus a skew, where the base is the system's reading or, while
 * frozen, the reading stored at the freeze. Moving or setting a clock changes only its skew, so
 * both work on running and frozen clocks alike.
 */
#include "util/clock.hpp"

namespace korvane {
namespace {

template <typename TimePoint>
std::chrono::nanoseconds::rep since_epoch(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

Instant Clock::now() const {
  const auto base = frozen_.load(std::memory_order_acquire) ? frozen_steady_.load(std::memory_order_relaxed)
                                                            : since_epoch(std::chrono::steady_clock::now());
  return Instant(std::chrono::duration_cast<Instant::duration>(
      std::chrono::nanoseconds(base + steady_skew_.load(std::memory_order_relaxed))));
}

WallTime Clock::wall_now() const {
  const auto base = frozen_.load(std::memory_order_acquire) ? frozen_wall_.load(std::memory_order_relaxed)
                                                            : since_epoch(std::chrono::system_clock::now());
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(base + wall_skew_.load(std::memory_order_relaxed))));
}

void Clock::advance(std::chrono::nanoseconds by) {
  steady_skew_ += by.count();
  wall_skew_ += by.count();
}

// wall_now already contains the present skew, so the difference is added to it: from 100 to 160
// the skew grows by 60.
void Clock::set_wall_time(WallTime at) { wall_skew_ += since_epoch(at) - since_epoch(wall_now()); }

void Clock::freeze() {
  if (frozen_.load()) return;
  // Both readings are stored before the flag is released, so a reader that sees the flag set also
  // sees them.
  frozen_steady_ = since_epoch(std::chrono::steady_clock::now());
  frozen_wall_ = since_epoch(std::chrono::system_clock::now());
  frozen_.store(true, std::memory_order_release);
}

void Clock::thaw() {
  if (!frozen_.load()) return;
  // Both clocks go on from where they stood, without the jump of the time spent frozen.
  steady_skew_ += frozen_steady_.load() - since_epoch(std::chrono::steady_clock::now());
  // Frozen at 100 and thawed when the system reads 130, the skew drops by 30, so the clock goes on
  // from 100.
  wall_skew_ += frozen_wall_.load() - since_epoch(std::chrono::system_clock::now());
  frozen_.store(false, std::memory_order_release);
}

}  // namespace korvane
