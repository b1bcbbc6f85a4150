#pragma once

#include <atomic>

namespace korvane {

// Whether this relay serves or drains. A draining relay whose devices have another relay of the
// address to link to sends no new call over their links: the calls wait for the devices' new links.
class RelayLifecycle {
 public:
  void start_draining() { draining_.store(true); }
  // Set once the drain has learnt whether another relay of the address serves.
  void let_devices_move() { devices_may_move_.store(true); }
  bool draining() const { return draining_.load(); }
  bool devices_may_move() const { return devices_may_move_.load(); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<bool> devices_may_move_{false};
};

}  // namespace korvane
