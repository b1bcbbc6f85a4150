#include "mcp/routing.hpp"

#include "device/device_link.hpp"

namespace korvane {

boost::asio::awaitable<DeviceLocation> locate_device(const RelayState& state, std::string_view device_id,
                                                     bool ask_registry, HolderLookup lookup) {
  using Kind = DeviceLocation::Kind;
  if (auto linked = state.live->links.link_of(device_id)) {
    // A link of a draining relay takes no new call once its device has another relay to link to.
    const bool moving = linked->state.load() != LinkState::open && state.live->lifecycle.devices_may_move();
    co_return DeviceLocation{.kind = moving ? Kind::moving : Kind::here, .linked = std::move(linked), .holder = {}};
  }
  if (!ask_registry || !state.hops) co_return DeviceLocation{};
  auto holder = co_await state.registry->remote_holder(std::string(device_id), lookup);
  if (!holder) co_return DeviceLocation{};
  const Kind kind = holder->leaving ? Kind::moving : Kind::elsewhere;
  co_return DeviceLocation{.kind = kind, .linked = {}, .holder = std::move(holder)};
}

}  // namespace korvane
