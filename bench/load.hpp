#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {
class Connection;
}

namespace korvane::bench {

struct LoadResult {
  std::size_t requests = 0;
  std::size_t failures = 0;  // answers with a status other than the expected one, or broken connections
  std::chrono::duration<double> elapsed{};
  std::vector<double> latencies_ms;  // sorted

  double per_second() const { return static_cast<double>(requests) / elapsed.count(); }
  double percentile_ms(double fraction) const;
  // Adds another run of the same load, as if the two had run back to back.
  void add(const LoadResult& other);
};

// The raw HTTP/1.1 request number k.
using RequestMaker = std::function<std::string(std::size_t k)>;

// Sends `total` requests over `connections` keep-alive connections to 127.0.0.1:port, each
// connection one request at a time, and measures every answer (stops early after `time_limit`).
LoadResult run_load(unsigned short port, std::size_t connections, std::size_t total, const RequestMaker& make,
                    unsigned expected_status, std::chrono::seconds time_limit);

// A server and the requests to send it.
struct Target {
  unsigned short port;
  RequestMaker make;
};

// Sends `total` requests to each server over one connection each, taking turns request by request,
// so that whatever the machine is doing at a moment falls on all alike. One result per target, in
// their order; each result's elapsed time is the whole run's.
std::vector<LoadResult> run_in_turns(const std::vector<Target>& targets, std::size_t total, unsigned expected_status,
                                     std::chrono::seconds time_limit);

// Flow number k over a blocking keep-alive connection: a few requests, each depending on the
// last (a sign-in). False, or an exception, when it did not end as expected.
using Flow = std::function<bool(testing::Connection& connection, std::size_t k)>;

// Runs flows 0 to total - 1 to 127.0.0.1:port from `threads` threads, each over a connection of its
// own, one flow at a time, and measures every flow (a broken connection is opened again).
LoadResult run_flows(unsigned short port, std::size_t threads, std::size_t total, const Flow& flow);

std::string post_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

// One row of the table bench/run prints: the figure, the relay's value, the baseline's and their ratio
// (a dash when the baseline is 0).
void print_row(const char* figure, double relay, double baseline, const char* baseline_name);
// Says on standard error how many answers of a phase were not as expected, if any.
void report_failures(const LoadResult& result, const char* phase);

}  // namespace korvane::bench
