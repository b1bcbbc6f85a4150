/*
 * Serialises writes to one stream. A push starts the drain coroutine only when none is running, so
 * two writes never overlap.
 */
#include "outgoing_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace korvane::device_bridge {

OutgoingQueue::OutgoingQueue(boost::asio::any_io_executor executor, Write write)
    : executor_(std::move(executor)), write_(std::move(write)) {}

void OutgoingQueue::push(std::string text) {
  if (closed_) return;
  queued_.push_back(std::move(text));
  // The running drain rechecks the queue after each write and will reach this text.
  if (writing_) return;
  writing_ = true;
  boost::asio::co_spawn(executor_, drain(shared_from_this()), boost::asio::detached);
}

void OutgoingQueue::close() {
  closed_ = true;
  queued_.clear();
}

boost::asio::awaitable<void> OutgoingQueue::drain(std::shared_ptr<OutgoingQueue> self) {
  while (!self->queued_.empty() && !self->closed_) {
    std::string text = std::move(self->queued_.front());
    self->queued_.pop_front();
    // One failed write closes the queue for good, and later pushes are dropped.
    if (!co_await self->write_(std::move(text))) self->close();
  }
  self->writing_ = false;
}

}  // namespace korvane::device_bridge
