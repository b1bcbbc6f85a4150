// Breaks down what one forwarded tools/call costs the server, the relay against its floor (the
// minimal two-hop forwarder of bench_relay), and prints rows of bench/run's table: per call, the
// system calls, context switches and user and system processor time of the server process, all
// its threads, over one keep-alive connection one call at a time and over 64 connections; then,
// from a shorter phase under strace, the system calls each server makes most, per call; the
// allocations per call when the probes on malloc and operator new that bench/run defines are there
// (defining them takes root). Last, the
// relay's processor time per forwarded call in the revision whose requests stand alone against the
// 2025 one, the two taking turns on one relay under load.
//   bench_calls [CALLS] [RELAY]   (default 6000 in each phase; each device carries 15 calls, under its burst window)
// RELAY is the relay program to start, the one built with this bench by default: another build, for
// a side-by-side comparison.
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "load.hpp"
#include "support/relay_process.hpp"
#include "side_by_side.hpp"
#include "support/sign_in_steps.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::bench;
using namespace korvane::testing;

constexpr std::size_t traced_calls = unloaded_devices * calls_per_device;
constexpr std::size_t system_calls_listed = 6;  // the ones each server makes most
constexpr std::string_view system_call_event = "raw_syscalls:sys_enter";
// The relay allocates through tcmalloc, the floor through the C library.
constexpr std::array<std::string_view, 3> allocation_events = {"probe_libc:korvane_libc_malloc",
                                                               "probe_libtcmalloc_minimal:korvane_malloc",
                                                               "probe_libtcmalloc_minimal:korvane_new"};

bool allocations_counted() {
  return std::ranges::all_of(allocation_events, [](std::string_view event) {
    std::string path(event);
    path[path.find(':')] = '/';
    return std::filesystem::exists("/sys/kernel/tracing/events/" + path);
  });
}

// A tool watching a server (perf, strace) as a child process, told what to do on its standard input;
// it says how it goes on its standard error, and reports there once SIGINT stops it.
class Tool {
 public:
  explicit Tool(std::vector<std::string> arguments) {
    const std::string program = arguments.front();
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = start_process(std::move(arguments), {}, output[1], input[0]);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (pid_ == 0) {
      close_pipes();
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~Tool() {
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_pipes();
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void tell(std::string_view command) {
    if (::write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      throw std::runtime_error("the tool does not take commands");
    }
  }
  // Returns once a line of its standard error holds `text`.
  void await_line(std::string_view text) {
    if (!read_line_with(output_, said_, text)) throw std::runtime_error("the tool did not start watching: " + said_);
  }
  // Stops it; all it wrote on its standard error.
  std::string stop() {
    ::kill(pid_, SIGINT);
    char chunk[4096];
    for (ssize_t bytes; (bytes = ::read(output_, chunk, sizeof chunk)) > 0;) {
      said_.append(chunk, static_cast<std::size_t>(bytes));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return said_;
  }

 private:
  void close_pipes() {
    ::close(input_);
    ::close(output_);
  }

  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string said_;
};

// What a server process spent on a phase, per answered call.
struct PerCall {
  double system_calls = 0;
  double context_switches = 0;
  double user_us = 0;
  double system_us = 0;
};

// A server and the calls of each phase; each phase of the relay's has devices of its own, so that
// none goes over its burst window.
struct Server {
  const char* name;
  const RelayProcess& process;
  RequestMaker unloaded_call;
  RequestMaker loaded_call;
  RequestMaker traced_call;
};

// The count of `event` in perf's report, a line "1234,,raw_syscalls:sys_enter,…" ("<not counted>,…"
// reads as 0).
double counted(const std::string& report, std::string_view event) {
  std::string marked(",");
  marked.append(event).append(",");
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // The line may start with the NUL that ends perf's acknowledgement.
    if (line.find(marked) != std::string::npos) return std::strtod(line.c_str() + line.find_first_not_of('\0'), nullptr);
  }
  throw std::runtime_error("perf did not report: " + report);
}

// perf's report of `events` in the server's process while `work` runs. perf starts with its
// counters off and switches them on when told; it acknowledges on its standard error.
std::string counted_during(const Server& server, const std::string& events, const std::function<void()>& work) {
  Tool perf({"/usr/bin/perf", "stat", "-e", events, "-x,", "-D", "-1", "--control", "fd:0,2", "-p",
             std::to_string(server.process.pid())});
  perf.tell("enable\n");
  perf.await_line("ack");
  work();
  return perf.stop();
}

// `calls` calls over `connections` connections, and what the server spent on them.
PerCall spent_on(const Server& server, std::size_t connections, std::size_t calls, const RequestMaker& make,
                 const std::string& phase) {
  LoadResult result;
  long switches = 0;
  ProcessorTime time_before;
  ProcessorTime time_after;
  const std::string report = counted_during(server, std::string(system_call_event), [&] {
    const long switches_before = server.process.context_switches();
    time_before = server.process.processor_time();
    result = run_load(server.process.port(), connections, calls, make, 200, phase_limit);
    time_after = server.process.processor_time();
    switches = server.process.context_switches() - switches_before;
  });
  report_failures(result, (server.name + std::string(" ") + phase).c_str());
  const auto answered = static_cast<double>(result.requests);
  return {counted(report, system_call_event) / answered, static_cast<double>(switches) / answered,
          (time_after.user - time_before.user) * 1e6 / answered,
          (time_after.system - time_before.system) * 1e6 / answered};
}

// What a server did per call over `traced_calls` calls made one at a time, watched closely enough
// to slow it: its system calls (all its threads) by name and, where probed, its allocations.
struct Traced {
  std::map<std::string, double> system_calls;
  std::optional<double> allocations;
};

// strace says "attached" once it watches every thread.
Traced watched_closely(const Server& server) {
  Tool strace({"/usr/bin/strace", "-f", "-c", "-p", std::to_string(server.process.pid())});
  strace.await_line("attached");
  LoadResult result;
  const auto run = [&] { result = run_load(server.process.port(), 1, traced_calls, server.traced_call, 200, phase_limit); };
  std::optional<double> allocations;
  if (allocations_counted()) {
    std::string events;
    for (std::string_view event : allocation_events) events.append(events.empty() ? "" : ",").append(event);
    const std::string report = counted_during(server, events, run);
    allocations = 0;
    for (std::string_view event : allocation_events) *allocations += counted(report, event);
    *allocations /= static_cast<double>(result.requests);
  } else {
    run();
  }
  std::istringstream summary(strace.stop());
  report_failures(result, (server.name + std::string(" traced")).c_str());
  // The summary's rows stand between two rules of dashes: % time, seconds, µs per call, calls,
  // errors (blank when none), system call.
  std::map<std::string, double> per_call;
  std::string line;
  while (std::getline(summary, line) && !line.starts_with("------")) {
  }
  while (std::getline(summary, line) && !line.starts_with("------")) {
    std::istringstream fields(line);
    const std::vector<std::string> row{std::istream_iterator<std::string>(fields),
                                       std::istream_iterator<std::string>()};
    per_call[row.back()] = std::stod(row[3]) / static_cast<double>(result.requests);
  }
  return {std::move(per_call), allocations};
}

// The names of the `system_calls_listed` system calls made most, most first.
std::vector<std::string> most_made(const std::map<std::string, double>& per_call) {
  std::vector<std::pair<std::string, double>> by_count(per_call.begin(), per_call.end());
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  by_count.resize(std::min(by_count.size(), system_calls_listed));
  std::vector<std::string> names;
  for (const auto& [name, count] : by_count) names.push_back(name);
  return names;
}

// What a server spent per forwarded call in each phase, and what it did watched closely.
struct Costs {
  PerCall unloaded;
  PerCall loaded;
  Traced traced;
};

Costs measure(const Server& server, std::size_t calls) {
  return {spent_on(server, 1, calls, server.unloaded_call, "unloaded"),
          spent_on(server, loaded_connections, calls, server.loaded_call, "loaded"), watched_closely(server)};
}

void print_rows(const std::string& phase, const PerCall& relay, const PerCall& floor) {
  const auto row = [&phase](const char* figure, const char* unit, double relay_value, double floor_value) {
    print_row((std::string(figure) + " per forwarded tools/call, " + phase + unit).c_str(), relay_value, floor_value,
              "floor");
  };
  row("server system calls", "", relay.system_calls, floor.system_calls);
  row("server context switches", "", relay.context_switches, floor.context_switches);
  row("server user processor time", ", µs", relay.user_us, floor.user_us);
  row("server system processor time", ", µs", relay.system_us, floor.system_us);
}

// The relay's processor time per forwarded call under load, modern calls against legacy ones from
// devices of their own (`devices` each, from `first` on), the two taking turns round by round. Each
// device first carries one call unmeasured, so that the relay's own "initialize" before a device's
// first modern call is not counted.
void print_era_row(const std::vector<Connected>& clients, std::size_t first, std::size_t devices,
                   const RelayProcess& relay, std::size_t calls) {
  std::vector<Measured> eras{
      {.name = "modern", .processes = {&relay}, .unloaded_call = {},
       .loaded_call = modern_mcp_calls(clients, first + devices, devices), .unloaded = {}, .loaded = {},
       .cpu_seconds = 0},
      {.name = "legacy", .processes = {&relay}, .unloaded_call = {},
       .loaded_call = mcp_calls(clients, first, devices, tool_call), .unloaded = {}, .loaded = {},
       .cpu_seconds = 0},
  };
  for (const Measured& era : eras) {
    report_failures(run_load(relay.port(), loaded_connections, devices, era.loaded_call, 200, phase_limit),
                    (era.name + " first calls").c_str());
  }
  measure_loaded(eras, calls / rounds);
  report_failures(eras);
  print_row("server processor time per forwarded tools/call under load (64 connections), modern against legacy, µs",
            eras[0].cpu_us_per_loaded_call(), eras[1].cpu_us_per_loaded_call(), "legacy");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 6000;
  const std::size_t devices = (calls + calls_per_device - 1) / calls_per_device;  // for each phase of the relay's
  const auto relay = RelayProcess::relay(argc > 2 ? argv[2] : testing::relay_server_binary());
  const auto floor = RelayProcess::with_port_argument(testing::floor_server_binary(), floor_listener_line);
  EchoDevices online(relay.port(), "online", 4 * devices + unloaded_devices, 1);
  EchoDevices floor_device(floor.port(), "floor", 1, 0);
  const auto clients = sign_in_all(relay.port(), online.pairing_codes(), 0, true);
  Costs relay_costs = measure({"relay", relay, mcp_calls(clients, 0, devices, tool_call),
                               mcp_calls(clients, devices, devices, tool_call),
                               mcp_calls(clients, 2 * devices, unloaded_devices, tool_call)},
                              calls);
  Costs floor_costs =
      measure({"floor", floor, floor_calls(tool_call), floor_calls(tool_call), floor_calls(tool_call)}, calls);

  print_rows("unloaded (1 connection)", relay_costs.unloaded, floor_costs.unloaded);
  print_rows("under load (64 connections)", relay_costs.loaded, floor_costs.loaded);
  // The relay's most made first, then those of the floor's that are not among them.
  std::vector<std::string> listed = most_made(relay_costs.traced.system_calls);
  for (const std::string& name : most_made(floor_costs.traced.system_calls)) {
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) listed.push_back(name);
  }
  for (const std::string& name : listed) {
    print_row(("server " + name + " system calls per forwarded tools/call, unloaded under strace (1 connection)").c_str(),
              relay_costs.traced.system_calls[name], floor_costs.traced.system_calls[name], "floor");
  }
  if (relay_costs.traced.allocations && floor_costs.traced.allocations) {
    print_row("server allocations (malloc and operator new) per forwarded tools/call, unloaded (1 connection)",
              *relay_costs.traced.allocations, *floor_costs.traced.allocations, "floor");
  }
  print_era_row(clients, 2 * devices + unloaded_devices, devices, relay, calls);
  return 0;
}
