#pragma once

#include "live/relay_state.hpp"

#include <memory>
#include <string_view>

namespace korvane::testing {

// The device's live link, or null.
std::shared_ptr<DeviceLink> link_of(const RelayState& state, std::string_view device_id);

// Whether the registry comes to show a link for the device (or, with `linked` false, none).
bool eventually_linked(const RelayState& state, std::string_view device_id, bool linked);

}  // namespace korvane::testing
