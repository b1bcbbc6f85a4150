// Measures this build's relay against another build of it and against the floor, side by side in
// one run: forwarded tools/call throughput, unloaded p50 and processor time per call, each relay
// against the floor, then this build against the other. The way to show what a change did.
//   bench_before_after OTHER_RELAY [DEVICES]   (default 1500 devices on each relay)
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "load.hpp"
#include "support/relay_process.hpp"
#include "side_by_side.hpp"
#include "support/sign_in_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
using namespace korvane::testing;

// Splits one relay's clients by index: the first unloaded_devices serve the unloaded phase and the
// next loaded_devices the loaded one, so no device spends its burst window on both. The result
// keeps a pointer to `relay`, which must outlive it.
Measured relay_measured(std::string name, const RelayProcess& relay, const std::vector<Connected>& clients,
                        std::size_t loaded_devices) {
  return {std::move(name), {&relay}, mcp_calls(clients, 0, unloaded_devices, tool_call),
          mcp_calls(clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0};
}

// Prints the three figures of `measured` beside those of `baseline`; swapping the two inverts the
// comparison. Each label is a temporary string that lives only until its print_row call ends.
void print_rows(const std::string& figure_of, const Measured& measured, const Measured& baseline, const char* baseline_name) {
  print_row(("forwarded tools/call, requests/s (64 connections), " + figure_of).c_str(), measured.loaded.per_second(),
            baseline.loaded.per_second(), baseline_name);
  print_row(("forwarded tools/call p50 unloaded (1 connection), ms, " + figure_of).c_str(),
            measured.unloaded.percentile_ms(0.5), baseline.unloaded.percentile_ms(0.5), baseline_name);
  print_row(("server processor time per forwarded tools/call under load, µs, " + figure_of).c_str(),
            measured.cpu_us_per_loaded_call(), baseline.cpu_us_per_loaded_call(), baseline_name);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before any server starts, since argv[1] is the program to launch as the second relay.
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_before_after OTHER_RELAY [DEVICES]\n");
    return 2;
  }
  const std::size_t loaded_devices = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1500;
  const auto relay = RelayProcess::relay(testing::relay_server_binary());
  const auto other = RelayProcess::relay(argv[1]);
  const auto floor = RelayProcess::with_port_argument(testing::floor_server_binary(), floor_listener_line);
  // Both relays get the same number of devices, enough for the two separate ranges that
  // relay_measured takes.
  EchoDevices relay_devices(relay.port(), "online", unloaded_devices + loaded_devices, 1);
  EchoDevices other_devices(other.port(), "online", unloaded_devices + loaded_devices, 1);
  // One device is enough here: the floor's calls are made without a client list, so they are not
  // spread over devices.
  EchoDevices floor_device(floor.port(), "floor", 1, 0);
  const auto relay_clients = sign_in_all(relay.port(), relay_devices.pairing_codes(), 0, true);
  const auto other_clients = sign_in_all(other.port(), other_devices.pairing_codes(), 0, true);

  const auto floor_call = floor_calls(tool_call);
  // The order of the entries matters: the rows below pick them by index, 0 for this build, 1 for
  // the other and 2 for the floor.
  std::vector<Measured> measured;
  measured.push_back(relay_measured("this build", relay, relay_clients, loaded_devices));
  measured.push_back(relay_measured("the other build", other, other_clients, loaded_devices));
  measured.push_back({"floor", {&floor}, floor_call, floor_call, {}, {}, 0});
  measure_unloaded(measured, unloaded_devices * calls_per_device);
  // The count is for one round. Dividing first gives each device a whole number of calls per
  // round, and at most calls_per_device over all rounds.
  measure_loaded(measured, loaded_devices * (calls_per_device / rounds));
  report_failures(measured);

  print_rows("this build", measured[0], measured[2], "floor");
  print_rows("the other build", measured[1], measured[2], "floor");
  // Reuses the figures already measured, with the other build as the baseline in place of the
  // floor.
  print_rows("this build against the other", measured[0], measured[1], "other build");
  return 0;
}
