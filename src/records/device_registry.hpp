#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace korvane {

// Another relay of this address, as the relays reach one another.
struct RemoteHolder {
  std::string relay_id;
  std::string hop_url;
};

// Which relay of this address holds each device's link. A relay alone is the only holder there
// is; relays that share records also share this registry.
class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  // This relay now holds the device's link of `epoch`; a relay that held an older link of the
  // device is told to close it.
  virtual boost::asio::awaitable<void> claim(std::string device_id, std::string epoch) = 0;
  // The device's link of `epoch` has ended here; a newer record of the device is left alone.
  virtual boost::asio::awaitable<void> release(std::string device_id, std::string epoch) = 0;
  // The live relay other than this one that holds the device's link; nothing when none does.
  virtual boost::asio::awaitable<std::optional<RemoteHolder>> remote_holder(std::string device_id) = 0;
};

// The registry of a relay that runs alone: every link it knows of is its own.
class LoneRelay final : public DeviceRegistry {
 public:
  boost::asio::awaitable<void> claim(std::string, std::string) override { co_return; }
  boost::asio::awaitable<void> release(std::string, std::string) override { co_return; }
  boost::asio::awaitable<std::optional<RemoteHolder>> remote_holder(std::string) override { co_return std::nullopt; }
};

}  // namespace korvane
