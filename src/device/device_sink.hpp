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

// Another relay of this address now holds the device's link of `newer_epoch`: an older link of the
// device here is closed as a replaced one. Callable from any thread.
void close_if_claimed_elsewhere(DeviceLinks& links, std::string_view device_id, std::string_view newer_epoch);

// Takes every waiting request off the link; each learns that the link went away.
void fail_pending(PendingRequests& pending);

}  // namespace korvane
