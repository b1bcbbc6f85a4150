#pragma once

#include "device/device_link.hpp"
#include "live/relay_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvane {

// Runs one device's WebSocket link, its handshake done, until it ends: registers it (replacing an
// older link of the same device), answers pairing requests, delivers replies, and cleans up.
// `instance` names the device's process when it named one: its sessions are then bound to that.
boost::asio::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink,
                                                  std::shared_ptr<const RelayState> state, std::string device_id,
                                                  std::optional<std::string> instance);

}  // namespace korvane
