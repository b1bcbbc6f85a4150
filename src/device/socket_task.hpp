#pragma once

#include "device/device_link.hpp"
#include "store/relay_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace korvane {

// Runs one device's WebSocket link until it ends: registers it (replacing an older link of
// the same device), answers pairing requests, delivers replies, and cleans up.
boost::asio::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink, RelayState state,
                                                  DeviceIdent ident);

}  // namespace korvane
