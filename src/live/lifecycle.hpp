#pragma once

#include "util/clock.hpp"

#include <atomic>
#include <optional>

namespace korvane {

// Whether this relay serves or drains. A draining relay whose devices have another relay of the
// address to link to sends no new call over their links: the calls wait for the devices' new links.
// A relay that took over from a drained one of its own file expects that one's devices back at once.
class RelayLifecycle {
 public:
  // Until `until`, a device with no link may be one that the relay before this one sent away, on
  // its way back. Set before the relay serves.
  void expect_devices_back(Instant until) { devices_back_by_ = until; }
  // When a call for a device with no link stops waiting for it, when it may still come back.
  std::optional<Instant> devices_back_by(Instant now) const {
    if (!devices_back_by_ || now >= *devices_back_by_) return std::nullopt;
    return devices_back_by_;
  }

  void start_draining() { draining_.store(true); }
  // Set once the drain has learnt whether another relay of the address serves.
  void let_devices_move() { devices_may_move_.store(true); }
  bool draining() const { return draining_.load(); }
  bool devices_may_move() const { return devices_may_move_.load(); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<bool> devices_may_move_{false};
  std::optional<Instant> devices_back_by_;
};

}  // namespace korvane
