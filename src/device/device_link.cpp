/*
 * Picks the session binding: instance "abc" gives "i-abc"; without one, the epoch serves.
 */
#include "device/device_link.hpp"

namespace korvane {

std::string session_binding(std::string_view epoch, const std::optional<std::string>& instance) {
  if (!instance) return std::string(epoch);
  return std::string(instance_binding_prefix) + *instance;
}

}  // namespace korvane
