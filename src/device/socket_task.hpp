#pragma once

#include "device/device_link.hpp"
#include "live/relay_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvane {

// Runs one device's WebSocket link, its handshake done, until it ends: registers it (replacing an
// older link of the same device), answers pairing requests, delivers replies, and cleans up.
boost::asio::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink,
                                                  std::shared_ptr<const RelayState> state,
                                                  std::string device_id);

}  // namespace korvane
