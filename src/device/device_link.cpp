#include "device/device_link.hpp"

namespace korvane {

DeviceSink::DeviceSink(DeviceSocket device_socket, std::chrono::milliseconds time_limit)
    : socket(std::move(device_socket)),
      write_turn(socket.get_executor(), 1),
      send_time_limit(time_limit),
      write_watchdog(socket.get_executor()) {}

std::string session_binding(std::string_view epoch, const std::optional<std::string>& instance) {
  if (!instance) return std::string(epoch);
  return std::string(instance_binding_prefix) + *instance;
}

}  // namespace korvane
