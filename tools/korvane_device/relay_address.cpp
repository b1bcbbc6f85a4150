/*
 * Splits a relay URL into the TLS flag, host, port and request path needed to connect, working on
 * views into the caller's string and copying out the pieces.
 */
#include "relay_address.hpp"

#include <string_view>

namespace korvane::device_bridge {

std::optional<RelayAddress> parse_relay_address(const std::string& url) {
  RelayAddress address;
  std::string_view rest = url;
  if (rest.starts_with("https://") || rest.starts_with("wss://")) {
    address.tls = true;
  } else if (!rest.starts_with("http://") && !rest.starts_with("ws://")) {
    return std::nullopt;
  }
  rest.remove_prefix(rest.find("://") + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);

  const auto colon = authority.rfind(':');
  // A ] after the last colon means the colon is part of an IPv6 address: [::1] gets the default
  // port, while [::1]:8080 splits before 8080.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    address.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  } else {
    address.port = address.tls ? "443" : "80";
  }
  if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  if (authority.empty() || address.port.empty()) return std::nullopt;
  address.host = authority;
  address.target = std::string(path) + "/device";
  return address;
}

}  // namespace korvane::device_bridge
