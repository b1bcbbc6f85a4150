#pragma once

#include "device/device_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvane {

// Sends one text frame to the device, after the frames queued before it; callable from any
// executor. False when the frame could not be sent.
boost::asio::awaitable<bool> send_frame(std::shared_ptr<DeviceSink> sink, std::string text);

// Ends a link that a newer connection of its device replaced: its waiting requests fail at
// once and the device gets a close frame without code or reason.
void close_replaced(std::shared_ptr<DeviceLink> link);

// Takes every waiting request off the link; each learns that the link went away.
void fail_pending(PendingRequests& pending);

}  // namespace korvane
