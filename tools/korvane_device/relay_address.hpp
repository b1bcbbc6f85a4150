#pragma once

#include <optional>
#include <string>

namespace korvane::device_bridge {

// Where the relay's /device endpoint is.
struct RelayAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // the path of /device under the relay's base address
};

// From "https://host[:port][/base]" (or http, ws, wss).
std::optional<RelayAddress> parse_relay_address(const std::string& url);

}  // namespace korvane::device_bridge
