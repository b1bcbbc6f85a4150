// Measures the relay against its floor in one run and prints one table (rows; bench/run adds the
// header): forwarded tools/call throughput and latency through the relay against a minimal
// two-hop forwarder to the same kind of echo device; through the relay keeping its records in
// SQLite, and through a relay whose /metrics is scraped every second, against the relay keeping
// them in memory, unwatched; the invalid-token path against discovery documents; and offline
// tools/list answers.
//   bench_relay [DEVICES]   (default 1500 on each relay; each device carries 15 calls, under its burst window)
#include "echo_devices.hpp"
#include "load.hpp"
#include "relay_process.hpp"
#include "sign_in.hpp"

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

constexpr std::size_t unloaded_devices = 20;
constexpr std::size_t calls_per_device = 15;  // stays under the 20-per-10-seconds burst window with the initialize
constexpr std::size_t loaded_connections = 64;
constexpr std::size_t rounds = 3;  // turns of the servers under load; divides calls_per_device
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

// A server measured side by side with the others, the calls it gets and what they showed.
struct Measured {
  std::string name;
  const ServerProcess* process;
  RequestMaker unloaded_call;
  RequestMaker loaded_call;
  LoadResult unloaded;
  LoadResult loaded;
  double cpu_seconds = 0;  // the server's, over the loaded rounds
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t loaded_devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1500;
  const std::size_t offline_devices = loaded_devices / 3;
  const auto relay = ServerProcess::relay(RELAY_SERVER_BINARY);
  const auto stored = ServerProcess::relay(RELAY_SERVER_BINARY, {.store = Store::sqlite, .admin_listener = false});
  const auto watched = ServerProcess::relay(RELAY_SERVER_BINARY, {.store = Store::memory, .admin_listener = true});
  const auto floor = ServerProcess::with_port_argument(FLOOR_SERVER_BINARY);

  EchoDevices online(relay.port(), "online", unloaded_devices + loaded_devices, 1);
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

  const auto floor_call = [](std::size_t) { return post_request("/mcp", {}, tool_call); };
  std::vector<Measured> measured;
  measured.push_back({"relay", &relay, mcp_calls(clients, 0, unloaded_devices, tool_call),
                      mcp_calls(clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measured.push_back({"relay with the SQLite store", &stored, mcp_calls(stored_clients, 0, unloaded_devices, tool_call),
                      mcp_calls(stored_clients, unloaded_devices, loaded_devices, tool_call), {}, {}, 0});
  measured.push_back({"floor", &floor, floor_call, floor_call, {}, {}, 0});
  measured.push_back({"relay scraped every second", &watched, mcp_calls(watched_clients, 0, unloaded_devices, tool_call),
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

  // Unloaded, the servers get one call each in turn: measured in phases of their own, the
  // latencies swung with the state of the shared machine from one phase to the next.
  std::vector<Target> unloaded_targets;
  for (const Measured& server : measured) unloaded_targets.push_back({server.process->port(), server.unloaded_call});
  auto unloaded = run_in_turns(unloaded_targets, unloaded_devices * calls_per_device, 200, phase_limit);
  for (std::size_t i = 0; i < measured.size(); ++i) measured[i].unloaded = std::move(unloaded[i]);
  // Loaded, the servers take turns round by round, each round starting with the next one, so that
  // a slow stretch of the shared machine falls on all.
  const std::size_t calls_per_round = loaded_devices * (calls_per_device / rounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < measured.size(); ++i) {
      Measured& server = measured[(round + i) % measured.size()];
      const double cpu_before = server.process->cpu_seconds();
      server.loaded.add(run_load(server.process->port(), loaded_connections, calls_per_round, server.loaded_call, 200, phase_limit));
      server.cpu_seconds += server.process->cpu_seconds() - cpu_before;
    }
  }
  scraper.request_stop();
  const auto offline = run_load(relay.port(), loaded_connections, offline_devices * calls_per_device,
                                mcp_calls(absent, 0, absent.size(), tool_list), 200, phase_limit);
  const auto invalid = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t k) {
    return post_request("/mcp", {{"Authorization", "Bearer kvat_invalid"}, {"X-Forwarded-For", "abuse-" + std::to_string(k)}}, tool_call);
  }, 401, std::chrono::seconds(3));
  const auto discovery = run_load(relay.port(), loaded_connections, 1'000'000, [](std::size_t) {
    return std::string("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }, 200, std::chrono::seconds(3));

  for (const Measured& server : measured) {
    report_failures(server.unloaded, (server.name + " unloaded").c_str());
    report_failures(server.loaded, (server.name + " loaded").c_str());
  }
  for (const auto& [result, phase] : {std::pair<const LoadResult*, const char*>{&offline, "offline tools/list"},
                                      {&invalid, "invalid tokens"}, {&discovery, "discovery"}}) {
    report_failures(*result, phase);
  }
  const auto per_call_us = [](const Measured& server) {
    return server.cpu_seconds * 1e6 / static_cast<double>(server.loaded.requests);
  };
  print_row("forwarded tools/call, requests/s (64 connections)", memory_relay.loaded.per_second(), floor_server.loaded.per_second(), "floor");
  print_row("forwarded tools/call p50 under load, ms", memory_relay.loaded.percentile_ms(0.5), floor_server.loaded.percentile_ms(0.5), "floor");
  print_row("forwarded tools/call p99 under load, ms", memory_relay.loaded.percentile_ms(0.99), floor_server.loaded.percentile_ms(0.99), "floor");
  print_row("forwarded tools/call p50 unloaded (1 connection), ms", memory_relay.unloaded.percentile_ms(0.5),
            floor_server.unloaded.percentile_ms(0.5), "floor");
  print_row("server processor time per forwarded tools/call under load, µs", per_call_us(memory_relay), per_call_us(floor_server), "floor");
  print_row("forwarded tools/call with the SQLite store, requests/s (64 connections)", sqlite_relay.loaded.per_second(),
            memory_relay.loaded.per_second(), "memory");
  print_row("forwarded tools/call p50 unloaded with the SQLite store (1 connection), ms", sqlite_relay.unloaded.percentile_ms(0.5),
            memory_relay.unloaded.percentile_ms(0.5), "memory");
  print_row("forwarded tools/call with /metrics scraped every second, requests/s (64 connections)",
            scraped_relay.loaded.per_second(), memory_relay.loaded.per_second(), "not scraped");
  print_row("server processor time per forwarded tools/call with /metrics scraped every second, µs",
            per_call_us(scraped_relay), per_call_us(memory_relay), "not scraped");
  print_row("invalid-token 401 answers, requests/s", invalid.per_second(), discovery.per_second(), "discovery document");
  std::printf("| offline tools/list answers (14-tool snapshot), requests/s | %.1f | — | — |\n", offline.per_second());
  return 0;
}
