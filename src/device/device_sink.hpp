#pragma once

#include "device/device_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace korvane {

// Sends one text frame to the device, after the frames handed over before it; callable from any
// thread, and it never waits. False when the link sends no more.
bool send_frame(DeviceSink& sink, std::string_view text);

// As `send_frame`, and waits until the device's socket has taken the frame: the link's own reads
// wait for what they answer, so that a device that sends without reading meets a full socket, not
// a growing line. False when the link sends no more.
boost::asio::awaitable<bool> send_frame_once_taken(DeviceSink& sink, std::string_view text);

// Sends the device a close frame, after the frames handed over before it, and waits for the device's
// own or the time limit; on the link's runtime.
boost::asio::awaitable<void> send_close(std::shared_ptr<DeviceSink> sink, boost::beast::websocket::close_reason reason);

// Takes every waiting request off the link; each learns that the link went away.
void fail_pending(PendingRequests& pending);

}  // namespace korvane
