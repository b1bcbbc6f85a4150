#include "device/reply_slot.hpp"

#include <boost/asio/dispatch.hpp>

namespace korvane {

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The request held so far is told its link went away before its target is replaced.
    deliver(std::nullopt);
    target_ = std::exchange(other.target_, std::nullopt);
  }
  return *this;
}

ReplySender::~ReplySender() { deliver(std::nullopt); }

void ReplySender::send(DeviceAnswer reply) { deliver(std::move(reply)); }

void ReplySender::deliver(std::optional<DeviceAnswer> reply) {
  if (!target_) return;
  Target target = *std::exchange(target_, std::nullopt);
  // On the request's own runtime (its link's, where the request runs) the reply lands at once;
  // from another runtime it is posted there.
  boost::asio::dispatch(target.runtime, [slot = std::move(target.slot), reply = std::move(reply)]() mutable {
    const auto waiting = slot.lock();
    if (!waiting) return;
    if (reply) {
      waiting->reply = std::move(reply);
    } else {
      waiting->link_gone = true;
    }
    waiting->wake.cancel();
  });
}

}  // namespace korvane
