// korvane-device: makes a local MCP server reachable through a Korvane relay.
#include "bridge.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  using namespace korvane::device_bridge;
  const ParsedOptions parsed = parse_options({argv + 1, argv + argc});
  if (!parsed.options) {
    if (!parsed.error.empty()) std::cerr << "korvane-device: " << parsed.error << "\n\n";
    (parsed.error.empty() ? std::cout : std::cerr) << usage_text;
    return parsed.error.empty() ? 0 : 2;
  }
  const Options& options = *parsed.options;
  const auto address = parse_relay_address(options.relay);
  if (!address) {
    std::cerr << "korvane-device: --relay takes an https:// or http:// address, not " << options.relay << "\n";
    return 2;
  }
  std::string error;
  const auto identity = load_or_create_identity(options.identity_file, error);
  if (!identity) {
    std::cerr << "korvane-device: " << error << "\n";
    return 1;
  }
  // A server that dies while we write to it must not take this process with it.
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io;
  Bridge bridge(io, options, *identity, *address);
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  std::cerr << "korvane-device: device " << identity->device_id << ", serving " << options.command.front()
            << std::endl;
  bridge.start();
  io.run();
  return 0;
}
