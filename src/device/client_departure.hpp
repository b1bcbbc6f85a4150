#pragma once

#include "device/reply_slot.hpp"

#include <memory>

namespace korvane {

// How a request waiting on the device hears that its client went away. It is used only on the
// request's own runtime: the connection that watches the client tells it there.
class ClientDeparture {
 public:
  // The client left: a request waiting on the device stops waiting.
  void announce() {
    announced_ = true;
    if (const auto slot = waiting_.lock()) slot->wake.cancel();
  }
  bool announced() const { return announced_; }
  // The request now waits on `slot`.
  void waits_on(std::weak_ptr<ReplySlot> slot) { waiting_ = std::move(slot); }

 private:
  bool announced_ = false;
  std::weak_ptr<ReplySlot> waiting_;
};

}  // namespace korvane
