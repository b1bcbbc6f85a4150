#pragma once

#include "load.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

using testing::Connected;
using testing::RelayProcess;

// How the floor names its port.
inline constexpr std::string_view floor_listener_line = "[floor] listening on http://127.0.0.1:";

// How the forwarded tools/call figures are taken, so that the tables' rows compare alike.
inline constexpr std::size_t unloaded_devices = 20;
inline constexpr std::size_t calls_per_device = 15;  // stays under the 20-per-10-seconds burst window with the initialize
inline constexpr std::size_t loaded_connections = 64;
inline constexpr std::size_t rounds = 3;  // turns of the servers under load; divides calls_per_device
inline constexpr std::chrono::seconds phase_limit{60};
inline constexpr std::string_view tool_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"bench"}}})";

// The same call as `tool_call`, in the revision whose requests stand alone.
inline constexpr std::string_view modern_tool_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"bench"},)"
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}}}})";

// `body` posted to /mcp by clients first to first + count - 1, in turn.
RequestMaker mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count, std::string_view body);
// `body` posted to /mcp by clients first, first + 1, … each calls_per_device times in a row, as the
// client of one user calls that user's device.
RequestMaker mcp_calls_in_runs(const std::vector<Connected>& clients, std::size_t first, std::string_view body);
// `modern_tool_call` posted to /mcp by clients first to first + count - 1, in turn, with the headers
// that revision asks for and no session.
RequestMaker modern_mcp_calls(const std::vector<Connected>& clients, std::size_t first, std::size_t count);
// `body` posted to /mcp with no credentials, as the floor takes it.
RequestMaker floor_calls(std::string_view body);

// A server measured side by side with the others, the calls it gets and what they showed.
struct Measured {
  std::string name;
  // The first gets the calls; the processor time is of them all, since all of them work on each call.
  std::vector<const RelayProcess*> processes;
  RequestMaker unloaded_call;
  RequestMaker loaded_call;
  LoadResult unloaded;
  LoadResult loaded;
  double cpu_seconds = 0;  // over the loaded rounds

  double cpu_us_per_loaded_call() const;
};

// Unloaded, the servers get one call each in turn: measured in phases of their own, the latencies
// swung with the state of the shared machine from one phase to the next.
void measure_unloaded(std::vector<Measured>& servers, std::size_t calls_each);
// Loaded, over `loaded_connections`, the servers take turns round by round, each round starting
// with the next one, so that a slow stretch of the shared machine falls on all.
void measure_loaded(std::vector<Measured>& servers, std::size_t calls_per_round);
// Says on standard error which phases had answers that were not as expected.
void report_failures(const std::vector<Measured>& servers);

}  // namespace korvane::bench
