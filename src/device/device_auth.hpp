#pragma once

#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view device_display_name = "Your computer";

// Binds a device id to the first secret that uses it; nothing when the id is bound to another.
std::optional<DeviceIdent> authenticate_device(const RelayState& state, const std::string& device_id,
                                               std::string_view secret);

}  // namespace korvane
