// Measures the relay against its floor in one run and prints one table (rows; bench/run adds the
// header): forwarded tools/call throughput and latency through the relay against a minimal
// two-hop forwarder to the same kind of echo device, the invalid-token path against discovery
// documents, and offline tools/list answers.
//   bench_relay [DEVICES]   (default 1500; each device carries 15 calls, under its burst window)
#include "echo_devices.hpp"
#include "load.hpp"
#include "relay_process.hpp"
#include "sign_in.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;

constexpr std::size_t unloaded_devices = 20;
constexpr std::size_t calls_per_device = 15;  // stays under the 20-per-10-seconds burst window with the initialize
constexpr std::size_t loaded_connections = 64;
constexpr std::size_t rounds = 3;  // turns of relay and floor; divides calls_per_device
constexpr std::chrono::seconds phase_limit{60};
constexpr std::string_view tool_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"bench"}}})";
constexpr std::string_view tool_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

RequestMaker mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count, std::string_view body) {
  return [&clients, first, count, body](std::size_t k) {
    const Connected& client = clients[first + k % count];
    return post_request("/mcp", {{"Authorization", "Bearer " + client.token}, {"Mcp-Session-Id", client.session}}, body);
  };
}

void row(const char* figure, double relay, double baseline, const char* baseline_name) {
  std::printf("| %s | %.2f | %.2f (%s) | %.2f |\n", figure, relay, baseline, baseline_name, relay / baseline);
}

void check(const LoadResult& result, const char* phase) {
  if (result.failures != 0) std::fprintf(stderr, "%s: %zu of %zu answers were not as expected\n", phase, result.failures, result.requests);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t loaded_devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const std::size_t offline_devices = loaded_devices / 3;
  const auto relay = ServerProcess::relay(RELAY_SERVER_BINARY);
  const auto floor = ServerProcess::with_port_argument(FLOOR_SERVER_BINARY);

  EchoDevices online(relay.port(), "online", unloaded_devices + loaded_devices, true);
  EchoDevices away(relay.port(), "away", offline_devices, true);
  EchoDevices floor_device(floor.port(), "floor", 1, false);
  const auto clients = sign_in_all(relay.port(), online.pairing_codes(), 0, true);
  auto absent = sign_in_all(relay.port(), away.pairing_codes(), clients.size(), false);
  away.disconnect();
  {
    testing::Connection connection(relay.port());
    for (auto& client : absent) client.session = start_session(connection, client.token);
  }

  const auto floor_call = [](std::size_t) { return post_request("/mcp", {}, tool_call); };
  // Unloaded, relay and floor get one call each in turn: measured in phases of their own, the
  // latencies swung with the state of the shared machine from one phase to the next.
  const auto [relay_unloaded, floor_unloaded] =
      run_in_turns(relay.port(), mcp_calls(clients, 0, unloaded_devices, tool_call), floor.port(), floor_call,
                   unloaded_devices * calls_per_device, 200, phase_limit);
  // Relay and floor take turns, so that a slow stretch of the shared machine falls on both.
  LoadResult relay_loaded;
  LoadResult floor_loaded;
  double relay_cpu = 0;
  double floor_cpu = 0;
  const std::size_t calls_per_round = loaded_devices * (calls_per_device / rounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    const double relay_cpu_before = relay.cpu_seconds();
    relay_loaded.add(run_load(relay.port(), loaded_connections, calls_per_round,
                              mcp_calls(clients, unloaded_devices, loaded_devices, tool_call), 200, phase_limit));
    relay_cpu += relay.cpu_seconds() - relay_cpu_before;
    const double floor_cpu_before = floor.cpu_seconds();
    floor_loaded.add(run_load(floor.port(), loaded_connections, calls_per_round, floor_call, 200, phase_limit));
    floor_cpu += floor.cpu_seconds() - floor_cpu_before;
  }
  const auto offline = run_load(relay.port(), loaded_connections, offline_devices * calls_per_device,
                                mcp_calls(absent, 0, absent.size(), tool_list), 200, phase_limit);
  const auto invalid = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t k) {
    return post_request("/mcp", {{"Authorization", "Bearer kvat_invalid"}, {"X-Forwarded-For", "abuse-" + std::to_string(k)}}, tool_call);
  }, 401, std::chrono::seconds(3));
  const auto discovery = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t) {
    return std::string("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }, 200, std::chrono::seconds(3));

  for (const auto& [result, phase] : {std::pair<const LoadResult*, const char*>{&relay_unloaded, "relay unloaded"}, {&floor_unloaded, "floor unloaded"},
                                      {&relay_loaded, "relay loaded"}, {&floor_loaded, "floor loaded"},
                                      {&offline, "offline tools/list"}, {&invalid, "invalid tokens"}, {&discovery, "discovery"}}) {
    check(*result, phase);
  }
  row("forwarded tools/call, requests/s (64 connections)", relay_loaded.per_second(), floor_loaded.per_second(), "floor");
  row("forwarded tools/call p50 under load, ms", relay_loaded.percentile_ms(0.5), floor_loaded.percentile_ms(0.5), "floor");
  row("forwarded tools/call p99 under load, ms", relay_loaded.percentile_ms(0.99), floor_loaded.percentile_ms(0.99), "floor");
  row("forwarded tools/call p50 unloaded (1 connection), ms", relay_unloaded.percentile_ms(0.5), floor_unloaded.percentile_ms(0.5), "floor");
  row("server processor time per forwarded tools/call under load, µs", relay_cpu * 1e6 / static_cast<double>(relay_loaded.requests),
      floor_cpu * 1e6 / static_cast<double>(floor_loaded.requests), "floor");
  row("invalid-token 401 answers, requests/s", invalid.per_second(), discovery.per_second(), "discovery document");
  std::printf("| offline tools/list answers (14-tool snapshot), requests/s | %.1f | — | — |\n", offline.per_second());
  return 0;
}
