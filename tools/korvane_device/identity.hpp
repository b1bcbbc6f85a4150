#pragma once

#include <optional>
#include <string>

namespace korvane::device_bridge {

// Who this device is to the relay. The secret is never printed or logged.
struct Identity {
  std::string device_id;
  std::string secret;
};

// Reads the identity file, or makes a new identity and writes it, readable only by its owner.
// Nothing (and `error` set) when neither works.
std::optional<Identity> load_or_create_identity(const std::string& path, std::string& error);

// A fresh random id for this run of the bridge, sent on every link: the relay keeps the sessions
// of a bridge that links again, and ends them when a new run (with a new MCP server) links.
std::string new_instance_id();

}  // namespace korvane::device_bridge
