#pragma once

#include <atomic>
#include <chrono>

namespace korvane {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock behind every lifetime, window and expiry. Tests move it forward
// instead of sleeping; in the server nothing ever advances it.
class Clock {
 public:
  Instant now() const {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_ns_.load());
  }

  void advance(std::chrono::nanoseconds by) { skew_ns_ += by.count(); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> skew_ns_{0};
};

}  // namespace korvane
