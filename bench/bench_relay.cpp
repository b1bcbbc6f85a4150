// Measures the relay against its floor in one run and prints one table (rows; bench/run adds the
// header): forwarded tools/call throughput and latency through the relay against a minimal
// two-hop forwarder to the same kind of echo device (unloaded, one connection calls many devices
// in turn, and then each device in a run of calls); through the relay keeping its records in
// SQLite, and through a relay whose /metrics is scraped every second, against the relay keeping
// them in memory, unwatched; the invalid-token path against discovery documents; and offline
// tools/list answers.
//   bench_relay [DEVICES]   (default 1500 on each relay; each device carries 15 calls, under its burst window)
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "load.hpp"
#include "support/relay_process.hpp"
#include "side_by_side.hpp"
#include "support/sign_in_steps.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
using namespace korvane::testing;

// Sent for the devices that have gone offline, so the relay has to answer it without a device on
// the link.
constexpr std::string_view tool_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t loaded_devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const std::size_t offline_devices = loaded_devices / 3;
  const auto relay = RelayProcess::relay(testing::relay_server_binary());
  const auto stored = RelayProcess::relay(testing::relay_server_binary(), {.store = Store::sqlite, .admin_listener = false, .database = {}});
  const auto watched = RelayProcess::relay(testing::relay_server_binary(), {.store = Store::memory, .admin_listener = true, .database = {}});
  const auto floor = RelayProcess::with_port_argument(testing::floor_server_binary(), floor_listener_line);

  // The unloaded calls in turn, the loaded ones, then the unloaded ones in runs.
  EchoDevices online(relay.port(), "online", 2 * unloaded_devices + loaded_devices, 1);
  EchoDevices stored_online(stored.port(), "online", unloaded_devices + loaded_devices, 1);
  EchoDevices watched_online(watched.port(), "online", unloaded_devices + loaded_devices, 1);
  EchoDevices away(relay.port(), "away", offline_devices, 1);
  EchoDevices floor_device(floor.port(), "floor", 1, 0);
  const auto clients = sign_in_all(relay.port(), online.pairing_codes(), 0, true);
  const auto stored_clients = sign_in_all(stored.port(), stored_online.pairing_codes(), 0, true);
  const auto watched_clients = sign_in_all(watched.port(), watched_online.pairing_codes(), 0, true);
  auto absent = sign_in_all(relay.port(), away.pairing_codes(), clients.size(), false);
  away.disconnect();
  {
    testing::Connection connection(relay.port());
    for (auto& client : absent) client.session = start_session(connection, client.token);
  }

  const auto floor_call = floor_calls(tool_call);
  std::vector<Measured> measured;
  measured.push_back({"relay", {&relay}, mcp_calls(clients, 0, unloaded_devices, tool_call),
                      mcp_calls(clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measured.push_back({"relay with the SQLite store", {&stored}, mcp_calls(stored_clients, 0, unloaded_devices, tool_call),
                      mcp_calls(stored_clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measured.push_back({"floor", {&floor}, floor_call, floor_call, {}, {}, 0});
  measured.push_back({"relay scraped every second", {&watched}, mcp_calls(watched_clients, 0, unloaded_devices, tool_call),
                      mcp_calls(watched_clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  const Measured& memory_relay = measured[0];
  const Measured& sqlite_relay = measured[1];
  const Measured& floor_server = measured[2];
  const Measured& scraped_relay = measured[3];
  // As Prometheus would, all through the measurement.
  std::jthread scraper([port = watched.admin_port()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        testing::fetch(port, boost::beast::http::verb::get, "/metrics");
      } catch (const std::exception& error) {
        std::fprintf(stderr, "scraping /metrics failed: %s\n", error.what());
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  measure_unloaded(measured, unloaded_devices * calls_per_device);
  // Where each user's client calls that user's device, a connection settles on its link's runtime.
  const auto in_runs = run_in_turns({{relay.port(), mcp_calls_in_runs(clients, unloaded_devices + loaded_devices, tool_call)},
                                     {floor.port(), floor_call}},
                                    unloaded_devices * calls_per_device, 200, phase_limit);
  measure_loaded(measured, loaded_devices * (calls_per_device / rounds));
  scraper.request_stop();
  const auto offline = run_load(relay.port(), loaded_connections, offline_devices * calls_per_device,
                                mcp_calls(absent, 0, absent.size(), tool_list), 200, phase_limit);
  const auto invalid = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t k) {
    return post_request("/mcp", {{"Authorization", "Bearer kvat_invalid"}, {"X-Forwarded-For", "abuse-" + std::to_string(k)}}, tool_call);
  }, 401, std::chrono::seconds(3));
  const auto discovery = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t) {
    return std::string("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }, 200, std::chrono::seconds(3));

  report_failures(measured);
  report_failures(in_runs[0], "relay unloaded in runs");
  report_failures(in_runs[1], "floor unloaded in runs");
  for (const auto& [result, phase] : {std::pair<const LoadResult*, const char*>{&offline, "offline tools/list"},
                                      {&invalid, "invalid tokens"}, {&discovery, "discovery"}}) {
    report_failures(*result, phase);
  }
  print_row("forwarded tools/call, requests/s (64 connections)", memory_relay.loaded.per_second(), floor_server.loaded.per_second(), "floor");
  print_row("forwarded tools/call p50 under load, ms", memory_relay.loaded.percentile_ms(0.5), floor_server.loaded.percentile_ms(0.5), "floor");
  print_row("forwarded tools/call p99 under load, ms", memory_relay.loaded.percentile_ms(0.99), floor_server.loaded.percentile_ms(0.99), "floor");
  print_row("forwarded tools/call p50 unloaded (1 connection), ms", memory_relay.unloaded.percentile_ms(0.5),
            floor_server.unloaded.percentile_ms(0.5), "floor");
  print_row("forwarded tools/call p50 unloaded, each device's calls in a row (1 connection), ms",
            in_runs[0].percentile_ms(0.5), in_runs[1].percentile_ms(0.5), "floor");
  print_row("server processor time per forwarded tools/call under load, µs", memory_relay.cpu_us_per_loaded_call(), floor_server.cpu_us_per_loaded_call(), "floor");
  print_row("forwarded tools/call with the SQLite store, requests/s (64 connections)", sqlite_relay.loaded.per_second(),
            memory_relay.loaded.per_second(), "memory");
  print_row("forwarded tools/call p50 unloaded with the SQLite store (1 connection), ms", sqlite_relay.unloaded.percentile_ms(0.5),
            memory_relay.unloaded.percentile_ms(0.5), "memory");
  print_row("forwarded tools/call with /metrics scraped every second, requests/s (64 connections)",
            scraped_relay.loaded.per_second(), memory_relay.loaded.per_second(), "not scraped");
  print_row("server processor time per forwarded tools/call with /metrics scraped every second, µs",
            scraped_relay.cpu_us_per_loaded_call(), memory_relay.cpu_us_per_loaded_call(), "not scraped");
  print_row("invalid-token 401 answers, requests/s", invalid.per_second(), discovery.per_second(), "discovery document");
  std::printf("| offline tools/list answers (14-tool snapshot), requests/s | %.1f | — | — |\n", offline.per_second());
  return 0;
}
