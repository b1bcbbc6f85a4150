#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// Sends `total` requests to each of two servers over one connection each, taking turns request by
// request, so that whatever the machine is doing at a moment falls on both alike. Each result's
// elapsed time is the whole run's.
std::pair<LoadResult, LoadResult> run_in_turns(unsigned short first_port, const RequestMaker& first_make,
                                               unsigned short second_port, const RequestMaker& second_make,
                                               std::size_t total, unsigned expected_status,
                                               std::chrono::seconds time_limit);

std::string post_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

}  // namespace korvane::bench
