/*
 * Builds the requests of a load run and measures several servers with them, with or without load.
 * A request maker turns a call's number k into a request, and where clients are given, k alone
 * decides which of them sends it. Each Measured brings its processes and makers in and takes its
 * results in place.
 */
#include "side_by_side.hpp"

namespace korvane::bench {

namespace {

std::string call_in_session(const Connected& client, std::string_view body) {
  return post_request("/mcp", {{"Authorization", "Bearer " + client.token}, {"Mcp-Session-Id", client.session}}, body);
}

}  // namespace

// The maker holds a reference to `clients` and a view of `body`, so both must outlive it, and
// `count` must not be 0. With first 20 and count 4, call 5 goes to client 20 + 5 % 4 = 21.
RequestMaker mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count, std::string_view body) {
  return [&clients, first, count, body](std::size_t k) { return call_in_session(clients[first + k % count], body); };
}

// Nothing wraps here: at 15 calls per device, calls 0 to 14 go to client `first` and call 15 to
// the next, so 300 calls need 20 clients from `first` on.
RequestMaker mcp_calls_in_runs(const std::vector<Connected>& clients, std::size_t first, std::string_view body) {
  return [&clients, first, body](std::size_t k) { return call_in_session(clients[first + k / calls_per_device], body); };
}

RequestMaker modern_mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count) {
  return [&clients, first, count](std::size_t k) {
    const Connected& client = clients[first + k % count];
    return post_request("/mcp",
                        {{"Authorization", "Bearer " + client.token},
                         {"MCP-Protocol-Version", "2026-07-28"},
                         {"Mcp-Method", "tools/call"},
                         {"Mcp-Name", "recall"}},
                        modern_tool_call);
  };
}

RequestMaker floor_calls(std::string_view body) {
  return [body](std::size_t) { return post_request("/mcp", {}, body); };
}

// For example, 1.5 s over 30000 calls gives 50.
double Measured::cpu_us_per_loaded_call() const { return cpu_seconds * 1e6 / static_cast<double>(loaded.requests); }

void measure_unloaded(std::vector<Measured>& servers, std::size_t calls_each) {
  std::vector<Target> targets;
  for (const Measured& server : servers) targets.push_back({server.processes.front()->port(), server.unloaded_call});
  auto results = run_in_turns(targets, calls_each, 200, phase_limit);
  // Results are matched to servers by position, as the targets were built in the servers' order.
  for (std::size_t i = 0; i < servers.size(); ++i) servers[i].unloaded = std::move(results[i]);
}

void measure_loaded(std::vector<Measured>& servers, std::size_t calls_per_round) {
  const auto cpu_seconds = [](const Measured& server) {
    double total = 0;
    for (const RelayProcess* process : server.processes) total += process->cpu_seconds();
    return total;
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // With three servers the rounds run 0 1 2, then 1 2 0, then 2 0 1, so each server takes each
      // place once.
      Measured& server = servers[(round + i) % servers.size()];
      const double cpu_before = cpu_seconds(server);
      server.loaded.add(run_load(server.processes.front()->port(), loaded_connections, calls_per_round, server.loaded_call,
                                 200, phase_limit));
      // Only the difference across this server's own run is added, which leaves out what its
      // processes used before or while others had their turn.
      server.cpu_seconds += cpu_seconds(server) - cpu_before;
    }
  }
}

void report_failures(const std::vector<Measured>& servers) {
  for (const Measured& server : servers) {
    report_failures(server.unloaded, (server.name + " unloaded").c_str());
    report_failures(server.loaded, (server.name + " loaded").c_str());
  }
}

}  // namespace korvane::bench
