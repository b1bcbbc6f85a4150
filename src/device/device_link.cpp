#include "device/device_link.hpp"

namespace korvane {

DeviceSink::DeviceSink(DeviceSocket device_socket, std::chrono::milliseconds time_limit)
    : socket(std::move(device_socket)),
      write_turn(socket.get_executor(), 1),
      send_time_limit(time_limit),
      write_watchdog(socket.get_executor()) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (channel_) channel_->close();
}

void ReplySender::send(boost::json::value reply) {
  if (!channel_) return;
  channel_->try_send(boost::system::error_code{}, std::move(reply));
  channel_.reset();
}

}  // namespace korvane
