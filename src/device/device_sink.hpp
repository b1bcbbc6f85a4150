#pragma once

#include "device/device_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvane {

// Sends one text frame to the device, after the frames queued before it; callable from any
// executor. False when the frame could not be sent.
boost::asio::awaitable<bool> send_frame(std::shared_ptr<DeviceSink> sink, std::string text);

// Sends the device a close frame, after the frames queued before it; callable from any executor.
boost::asio::awaitable<void> send_close(std::shared_ptr<DeviceSink> sink, boost::beast::websocket::close_reason reason);

// Takes every waiting request off the link; each learns that the link went away.
void fail_pending(PendingRequests& pending);

}  // namespace korvane
