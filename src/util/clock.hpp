#pragma once

#include <atomic>
#include <chrono>

namespace korvane {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The clocks behind every lifetime, window and expiry (monotonic) and behind usage hours (wall
// time). In the server they follow the system's clocks; tests move them either way, set the wall
// time, or freeze both, instead of sleeping.
class Clock {
 public:
  Instant now() const;
  WallTime wall_now() const;

  // Moves both clocks by `by`, forward or back.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock; the monotonic clock is left as it is.
  void set_wall_time(WallTime at);
  // Stops both clocks where they are; they move only when advanced, until `thaw`.
  void freeze();
  void thaw();

 private:
  using Nanoseconds = std::chrono::nanoseconds::rep;

  // What is added to the system's readings, and the system's readings at the freeze.
  std::atomic<Nanoseconds> steady_skew_{0};
  std::atomic<Nanoseconds> wall_skew_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<Nanoseconds> frozen_steady_{0};
  std::atomic<Nanoseconds> frozen_wall_{0};
};

}  // namespace korvane
