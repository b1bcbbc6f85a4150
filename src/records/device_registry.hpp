#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace korvane {

// Another relay of this address, as the relays reach one another.
struct RemoteHolder {
  std::string relay_id;
  std::string hop_url;
  // The holder is draining, or left moments ago (its heartbeat is still fresh): its devices are
  // moving to other relays, so a call for one waits for the device's next claim.
  bool leaving = false;
};

// Whether a lookup of a device's holder may take an answer learnt a moment ago, or must ask again.
enum class HolderLookup { cached, fresh };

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
  // The relay other than this one that holds the device's link and whose heartbeat is fresh,
  // leaving or not; nothing when none does. A fresh lookup asks past the answers kept for a moment,
  // and keeps its own.
  virtual boost::asio::awaitable<std::optional<RemoteHolder>> remote_holder(
      std::string device_id, HolderLookup lookup = HolderLookup::cached) = 0;
  // This relay drains: from now on the others see it as leaving. A database failure is logged.
  virtual boost::asio::awaitable<void> leave() = 0;
  // Whether another relay of the address is alive (fresh heartbeat) and not leaving, so that a device
  // of this one has somewhere else to go. False when that cannot be learnt.
  virtual boost::asio::awaitable<bool> others_serving() = 0;
};

// The registry of a relay that runs alone: every link it knows of is its own, and its devices have
// nowhere else to go.
class LoneRelay final : public DeviceRegistry {
 public:
  boost::asio::awaitable<void> claim(std::string, std::string) override { co_return; }
  boost::asio::awaitable<void> release(std::string, std::string) override { co_return; }
  boost::asio::awaitable<std::optional<RemoteHolder>> remote_holder(
      std::string, HolderLookup = HolderLookup::cached) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> leave() override { co_return; }
  boost::asio::awaitable<bool> others_serving() override { co_return false; }
};

}  // namespace korvane
