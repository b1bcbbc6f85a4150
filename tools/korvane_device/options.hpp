#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::device_bridge {

struct Options {
  std::string relay;                 // the relay's address, e.g. https://relay.example.com
  std::string identity_file;         // where the device id and secret are kept
  bool pair = true;                  // ask for a pairing code once connected
  std::vector<std::string> command;  // the local MCP server to run, with its arguments
};

extern const char* const usage_text;

// The options, or an error message for the user (empty when --help was asked for).
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};

ParsedOptions parse_options(const std::vector<std::string>& arguments);

}  // namespace korvane::device_bridge
