#include "load.hpp"

#include "http/types.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

namespace korvane::bench {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using http::as_result;
using Clock = std::chrono::steady_clock;

// Shared by all connections of one run_load; it needs no lock because they are coroutines on one
// thread. `make` points to the caller's function, which must outlive the run.
struct Run {
  unsigned short port;
  std::size_t total;
  const RequestMaker* make;
  unsigned expected_status;
  Clock::time_point deadline;
  std::size_t next = 0;
  LoadResult result;
};

net::awaitable<bool> open_connection(net::ip::tcp::socket& socket, unsigned short port) {
  auto [error] = co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port}, as_result);
  if (error) co_return false;
  socket.set_option(net::ip::tcp::no_delay(true));
  co_return true;
}

// One request and its answer, counted in `result`; false when the connection broke.
net::awaitable<bool> exchange(net::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, const std::string& request,
                              unsigned expected_status, LoadResult& result) {
  // The clock runs from before the write until the whole response has been read.
  const auto started = Clock::now();
  auto [write_error, written] = co_await net::async_write(socket, net::buffer(request), as_result);
  bhttp::response<bhttp::string_body> response;
  auto [read_error, bytes] = co_await bhttp::async_read(socket, buffer, response, as_result);
  ++result.requests;
  const bool broken = write_error || read_error;
  // An unexpected status is a failure but keeps its latency, while a broken connection leaves
  // none. Ten requests with one wrong status and one break give 10 requests, 2 failures and 9
  // latencies.
  if (broken || response.result_int() != expected_status) ++result.failures;
  if (!broken) result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  co_return !broken;
}

// Sends the next request only after the last was answered, so the number of connections caps the
// requests in flight. The deadline is checked between requests and doesn't cut one short. If a
// connection breaks, the others take over the remaining numbers.
net::awaitable<void> one_connection(Run& run) {
  net::ip::tcp::socket socket(co_await net::this_coro::executor);
  const bool connected = co_await open_connection(socket, run.port);
  if (!connected) co_return;
  boost::beast::flat_buffer buffer;
  while (run.next < run.total && Clock::now() < run.deadline) {
    const bool alive = co_await exchange(socket, buffer, (*run.make)(run.next++), run.expected_status, run.result);
    if (!alive) co_return;
  }
}

// One server in run_in_turns, with the single connection it keeps for the whole run.
struct Side {
  unsigned short port;
  const RequestMaker* make;
  LoadResult result;
  net::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

net::awaitable<void> take_turns(std::vector<Side>& sides, std::size_t total, unsigned expected_status,
                                Clock::time_point deadline) {
  // Every server must be connected before the first request; if one can't be reached, all results
  // stay empty.
  for (Side& side : sides) {
    const bool connected = co_await open_connection(side.socket, side.port);
    if (!connected) co_return;
  }
  // The server that goes first moves on by one each turn, so none always follows another.
  for (std::size_t k = 0; k < total && Clock::now() < deadline; ++k) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      // With three servers, turn 0 goes 0, 1, 2 and turn 1 goes 1, 2, 0.
      Side& side = sides[(k + i) % sides.size()];
      const bool alive = co_await exchange(side.socket, side.buffer, (*side.make)(k), expected_status, side.result);
      // One broken connection ends the run for all servers, so their request counts differ by one
      // at most.
      if (!alive) co_return;
    }
  }
}

// One thread of run_flows: takes the next flow number until none is left.
void run_flows_on_one_thread(unsigned short port, std::size_t total, const Flow& flow, std::atomic<std::size_t>& next,
                             LoadResult& result) {
  std::optional<testing::Connection> connection;
  // The atomic increment gives each number to one thread only. Each thread also draws one number
  // past the end before it stops: 10 flows on 4 threads leave the counter at 14.
  for (std::size_t k = next++; k < total; k = next++) {
    const auto started = Clock::now();
    bool done = false;
    try {
      // Connecting inside the try makes a refused connection count as a failed flow, and the next
      // flow tries again. Otherwise the connection is reused, also after a flow that returned
      // false.
      if (!connection) connection.emplace(port);
      done = flow(*connection, k);
    } catch (const std::exception&) {
      connection.reset();  // whatever the connection still holds belongs to the failed flow
    }
    ++result.requests;
    if (!done) {
      // Unlike in exchange, a failed flow leaves no latency: one that stopped early would pull the
      // percentiles down.
      ++result.failures;
      continue;
    }
    result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
}

}  // namespace

std::vector<LoadResult> run_in_turns(const std::vector<Target>& targets, std::size_t total, unsigned expected_status,
                                     std::chrono::seconds time_limit) {
  net::io_context io(1);
  std::vector<Side> sides;
  // The sides keep pointers into `targets`, and the coroutine keeps a reference to `sides`, so the
  // vector is filled before the coroutine is spawned.
  for (const Target& target : targets) sides.push_back(Side{target.port, &target.make, {}, net::ip::tcp::socket(io), {}});
  const auto started = Clock::now();
  net::co_spawn(io, take_turns(sides, total, expected_status, started + time_limit), net::detached);
  io.run();
  std::vector<LoadResult> results;
  for (Side& side : sides) {
    // Every server gets the time of the whole run, the others' turns included, so it doesn't yield
    // a server's own rate.
    side.result.elapsed = Clock::now() - started;
    std::sort(side.result.latencies_ms.begin(), side.result.latencies_ms.end());
    results.push_back(std::move(side.result));
  }
  return results;
}

LoadResult run_flows(unsigned short port, std::size_t threads, std::size_t total, const Flow& flow) {
  std::atomic<std::size_t> next = 0;
  // Each thread writes to a result of its own, so no lock is needed; they are read only after the
  // join.
  std::vector<LoadResult> parts(threads);
  std::vector<std::thread> running;
  const auto started = Clock::now();
  for (LoadResult& part : parts) {
    running.emplace_back(run_flows_on_one_thread, port, total, std::cref(flow), std::ref(next), std::ref(part));
  }
  for (std::thread& thread : running) thread.join();
  LoadResult result;
  for (const LoadResult& part : parts) result.add(part);
  // Must follow the adds, which also add to `elapsed`: the threads overlapped, so the wall time is
  // what counts.
  result.elapsed = Clock::now() - started;
  return result;
}

// Expects sorted latencies and a fraction from 0 to 1, and rounds the position down without
// interpolating. With five values, 0.5 picks index 2 and 0.99 gives 3.96, so index 3. Without any
// latency the answer is 0.
double LoadResult::percentile_ms(double fraction) const {
  if (latencies_ms.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(latencies_ms.size() - 1));
  return latencies_ms[index];
}

// Summing `elapsed` suits runs that followed one another: 200 requests in 2 s and 200 in 3 s
// become 400 in 5 s.
void LoadResult::add(const LoadResult& other) {
  requests += other.requests;
  failures += other.failures;
  elapsed += other.elapsed;
  // insert returns the first added element, which is where the two sorted runs meet; merging them
  // there keeps the whole sorted.
  const auto middle = latencies_ms.insert(latencies_ms.end(), other.latencies_ms.begin(), other.latencies_ms.end());
  std::inplace_merge(latencies_ms.begin(), middle, latencies_ms.end());
}

LoadResult run_load(unsigned short port, std::size_t connections, std::size_t total, const RequestMaker& make,
                    unsigned expected_status, std::chrono::seconds time_limit) {
  net::io_context io(1);
  Run run{port, total, &make, expected_status, Clock::now() + time_limit, 0, {}};
  // The coroutines make no progress until io.run(), so the time measured below includes
  // connecting.
  for (std::size_t i = 0; i < connections; ++i) net::co_spawn(io, one_connection(run), net::detached);
  const auto started = Clock::now();
  io.run();
  run.result.elapsed = Clock::now() - started;
  std::sort(run.result.latencies_ms.begin(), run.result.latencies_ms.end());
  return run.result;
}

std::string post_request(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // size() counts bytes, as Content-Length requires, so a body with multi-byte characters is
  // framed correctly.
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

void print_row(const char* figure, double relay, double baseline, const char* baseline_name) {
  std::printf("| %s | %.2f | %.2f (%s) | ", figure, relay, baseline, baseline_name);
  // A zero baseline gets a dash instead of a division; otherwise 150 against 200 prints 0.75.
  if (baseline == 0) {
    std::printf("— |\n");
  } else {
    std::printf("%.2f |\n", relay / baseline);
  }
}

void report_failures(const LoadResult& result, const char* phase) {
  // Goes to stderr so that it doesn't mix with the table rows on stdout.
  if (result.failures != 0) std::fprintf(stderr, "%s: %zu of %zu answers were not as expected\n", phase, result.failures, result.requests);
}

}  // namespace korvane::bench
