/*
 * Builds a device's sending side, socket first, because the turn channel and the watchdog take its
 * executor.
 */
#include "device/device_link.hpp"

namespace korvane {

DeviceSink::DeviceSink(DeviceSocket device_socket, std::chrono::milliseconds time_limit)
    : socket(std::move(device_socket)),
      write_turn(socket.get_executor(), 1),
      send_time_limit(time_limit),
      write_watchdog(socket.get_executor()) {}

}  // namespace korvane
