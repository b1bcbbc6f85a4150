#pragma once

#include "live/relay_state.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace korvane {

// How long a call waits for a device that moves between links or relays (its relay drains, or went
// away), and how often it looks again meanwhile. A device told to link anew does so within a moment.
inline constexpr std::chrono::seconds device_move_wait{3};
inline constexpr std::chrono::milliseconds device_move_check_period{50};

// Where a call's device is, as this relay sees it now.
struct DeviceLocation {
  enum class Kind {
    here,       // `linked`: a link of this relay that takes the call
    elsewhere,  // `holder`: the relay of this address that holds the device
    moving,     // its link here departs, or its holder leaves: a new link will come (`linked` may
                // still name the departing one)
    nowhere,    // no relay holds the device
  };
  Kind kind = Kind::nowhere;
  std::shared_ptr<DeviceLink> linked;
  std::optional<RemoteHolder> holder;
};

// Looks for the device: first among this relay's links, then, when `ask_registry` and other relays
// share the address, in the shared registry.
boost::asio::awaitable<DeviceLocation> locate_device(const RelayState& state, std::string_view device_id,
                                                     bool ask_registry, HolderLookup lookup = HolderLookup::cached);

}  // namespace korvane
