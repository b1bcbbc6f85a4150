/*
 * Checks a device's secret against the digest held in memory for its id, storing the digest when
 * the id is new.
 */
#include "device/device_auth.hpp"

#include "util/crypto.hpp"

namespace korvane {

std::optional<DeviceIdent> authenticate_device(const RelayState& state, const std::string& device_id,
                                               std::string_view secret) {
  const Sha256Digest digest = sha256(secret);
  Mem& mem = state.backend->mem;
  {
    std::lock_guard lock(mem.mutex);
    // try_emplace leaves an existing digest alone; under the lock, two first uses of one id cannot
    // both bind it.
    const auto [bound, first_use] = mem.device_secrets.try_emplace(device_id, digest);
    if (!first_use && !constant_time_equal({reinterpret_cast<const char*>(bound->second.data()), bound->second.size()},
                                           {reinterpret_cast<const char*>(digest.data()), digest.size()})) {
      return std::nullopt;
    }
  }
  return DeviceIdent{device_id, device_id, std::string(device_display_name)};
}

}  // namespace korvane
