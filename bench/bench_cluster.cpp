// Measures what passing a call to the relay that holds the device costs, in one run: forwarded
// tools/call sent to one relay of a two-relay address for devices linked to the other (client →
// relay → hop → relay → device), against the same call sent straight to the relay that holds the
// devices. Both relays keep their records in one throwaway PostgreSQL server. Prints rows of
// bench/run's table.
//   bench_cluster [DEVICES]   (default 1500 on each path; each device carries 15 calls, under its burst window)
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "load.hpp"
#include "support/relay_process.hpp"
#include "side_by_side.hpp"
#include "support/sign_in_steps.hpp"

#include "support/metrics_page.hpp"
#include "support/postgres_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
using namespace korvane::testing;

// Once the relay has told the others that it holds `devices` links (within a minute): only then do
// calls through another relay find it.
bool claimed(unsigned short admin_port, std::size_t devices) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto samples = testing::scrape(admin_port);
    const double opened = samples["korvane_relay_device_links_opened_total"];
    if (opened >= static_cast<double>(devices) &&
        samples[R"(korvane_relay_store_operations_total{operation="claim_device",result="ok"})"] == opened) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t loaded_devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const std::size_t devices = unloaded_devices + loaded_devices;
  testing::PostgresServer postgres;
  const std::string database = postgres.new_database();
  const auto holder = RelayProcess::relay(testing::relay_server_binary(),
                                           {.store = Store::postgresql, .admin_listener = true, .database = database});
  const auto front = RelayProcess::relay(testing::relay_server_binary(),
                                          {.store = Store::postgresql, .admin_listener = false, .database = database});

  EchoDevices direct(holder.port(), "direct", devices, 1);
  EchoDevices crossing(holder.port(), "crossing", devices, 1);
  if (direct.connected() + crossing.connected() != 2 * devices || !claimed(holder.admin_port(), 2 * devices)) {
    std::fprintf(stderr, "the relay did not link and claim all %zu devices (%zu linked)\n", 2 * devices,
                 direct.connected() + crossing.connected());
    return 1;
  }
  const auto direct_clients = sign_in_all(holder.port(), direct.pairing_codes(), 0, true);
  const auto crossing_clients = sign_in_all(front.port(), crossing.pairing_codes(), devices, true);

  std::vector<Measured> measured;
  measured.push_back({"one relay with the PostgreSQL store", {&holder}, mcp_calls(direct_clients, 0, unloaded_devices, tool_call),
                      mcp_calls(direct_clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measured.push_back({"across relays", {&front, &holder}, mcp_calls(crossing_clients, 0, unloaded_devices, tool_call),
                      mcp_calls(crossing_clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measure_unloaded(measured, unloaded_devices * calls_per_device);
  measure_loaded(measured, loaded_devices * (calls_per_device / rounds));
  report_failures(measured);

  const Measured& one_relay = measured[0];
  const Measured& across = measured[1];
  print_row("forwarded tools/call across relays (relay → hop → relay → device), requests/s (64 connections)",
            across.loaded.per_second(), one_relay.loaded.per_second(), "one relay, PostgreSQL store");
  print_row("forwarded tools/call p50 unloaded across relays (1 connection), ms", across.unloaded.percentile_ms(0.5),
            one_relay.unloaded.percentile_ms(0.5), "one relay, PostgreSQL store");
  return 0;
}
