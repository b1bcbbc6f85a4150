/*
 * Runs the relay on an io_context sized to the machine, and exits with 1 whether building that
 * context fails or run_relay returns its error.
 */
#include "relay/startup.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <thread>

int main() {
  // hardware_concurrency() may return 0 when the number is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<boost::asio::io_context> runtime;
  try {
    runtime = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 1;
  }
  const korvane::StartupError error = korvane::run_relay(*runtime, threads);
  const std::string line = "Error: " + error.diagnostic + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
