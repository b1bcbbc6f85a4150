/*
 * Turns the command line into either an Options value or a reason to stop. Parsing starts from an
 * identity path derived from the environment, lets flags replace it, and leaves everything after
 * -- for the child command. Help and failure both come back without options; only a failure
 * carries error text, which is how the caller picks its exit code.
 */
#include "options.hpp"

#include <cstdlib>

namespace korvane::device_bridge {

const char* const usage_text =
    "Usage: korvane-device --relay URL [options] -- COMMAND [ARGUMENTS...]\n"
    "\n"
    "Connects this computer to a Korvane relay and lets hosted AI chat clients use a local MCP\n"
    "server. COMMAND is started as a child process and spoken to over its standard input and\n"
    "output (one JSON message per line), the MCP stdio transport.\n"
    "\n"
    "When it has connected, korvane-device prints a pairing code. Type that code on the relay's\n"
    "consent page when your chat client asks you to connect Korvane.\n"
    "\n"
    "Options:\n"
    "  --relay URL        the relay's address, e.g. https://relay.example.com (required)\n"
    "  --identity FILE    where this device's id and secret are kept; made on first run, readable\n"
    "                     only by you (default: ~/.config/korvane-device/identity.json)\n"
    "  --no-pair          do not ask for a pairing code (for a device that is already paired)\n"
    "  --help             show this text\n"
    "\n"
    "Example:\n"
    "  korvane-device --relay https://relay.example.com -- npx -y @modelcontextprotocol/server-everything\n";

namespace {

std::string default_identity_file() {
  // A variable that is set but empty counts as unset; otherwise the path would start at the
  // filesystem root.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return std::string(config) + "/korvane-device/identity.json";
  }
  const char* home = std::getenv("HOME");
  // Without HOME the path is relative, so the identity file found depends on the working
  // directory.
  return std::string(home != nullptr ? home : ".") + "/.config/korvane-device/identity.json";
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& arguments) {
  Options options;
  options.identity_file = default_identity_file();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Guards the arguments[++i] reads below: a --relay or --identity in last place fails its test
    // and ends in the error branch.
    const bool has_value = i + 1 < arguments.size();
    if (argument == "--help" || argument == "-h") return {std::nullopt, ""};
    if (argument == "--") {
      // For "--relay U -- npx -y pkg", i is 2 and the command becomes npx, -y, pkg, so the child's
      // own flags are not parsed here.
      options.command.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    if (argument == "--relay" && has_value) {
      options.relay = arguments[++i];
    } else if (argument == "--identity" && has_value) {
      options.identity_file = arguments[++i];
    } else if (argument == "--no-pair") {
      options.pair = false;
    } else {
      return {std::nullopt, "unknown or incomplete option: " + argument};
    }
  }
  if (options.relay.empty()) return {std::nullopt, "--relay is required"};
  if (options.command.empty()) return {std::nullopt, "give the MCP server to run after --"};
  return {options, ""};
}

}  // namespace korvane::device_bridge
