/*
 * Looks a device up in the registry of live links, and polls that lookup until a link's presence
 * or absence matches what the test expects.
 */
#include "support/links.hpp"

#include "support/eventually.hpp"

namespace korvane::testing {

std::shared_ptr<DeviceLink> link_of(const RelayState& state, std::string_view device_id) {
  const auto linked = state.live->links.find(device_id);
  return linked ? linked->link : nullptr;
}

bool eventually_linked(const RelayState& state, std::string_view device_id, bool linked) {
  return eventually([&] { return (link_of(state, device_id) != nullptr) == linked; });
}

}  // namespace korvane::testing
