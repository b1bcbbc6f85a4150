#pragma once

#include "device/device_link.hpp"
#include "live/relay_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvane {

// What a link's task uses of the relay's state. A relay holds many links for hours, so each keeps
// these rather than a whole RelayState with its copied addresses.
struct LinkServices {
  explicit LinkServices(const RelayState& state);

  std::shared_ptr<Local> local;
  std::shared_ptr<RelayMetrics> metrics;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<DeviceRegistry> registry;
};

// Runs one device's WebSocket link, its handshake done, until it ends: registers it (replacing an
// older link of the same device), answers pairing requests, delivers replies, and cleans up.
boost::asio::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink, LinkServices services,
                                                  std::string device_id);

}  // namespace korvane
