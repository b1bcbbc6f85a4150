// Holds thousands of slow and idle connections against a relay while a probe keeps asking for a
// discovery document, and prints how the relay fared: the probe's latency, when each kind of slow
// connection was cut off, and the relay's open descriptors before, during and after.
//   bench_slow_clients [CONNECTIONS]   (default 5000, split evenly between the three kinds)
#include "support/build_paths.hpp"
#include "support/relay_process.hpp"

#include "http/types.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using http::as_result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each slow connection sends one more byte or header line this often.
constexpr auto trickle_period = 1s;
// Nothing the relay allows takes longer than its 75-second keep-alive idle limit; past this the
// run gives up on connections that are still open.
constexpr auto run_limit = 100s;
// The pause follows each probe, so the spacing is 20 ms plus the time the probe took: at most 50
// probes a second, and fewer when the relay answers slowly.
constexpr auto probe_period = 20ms;

// The values index the arrays of Outcomes, which are sized by `kinds`. A new kind therefore has to
// be added to `kinds` and to the switches as well, and the values must go on counting up from 0.
enum class Kind { slow_headers, slow_body, idle_keep_alive };
constexpr std::array kinds{Kind::slow_headers, Kind::slow_body, Kind::idle_keep_alive};

const char* describe(Kind kind) {
  switch (kind) {
    case Kind::slow_headers: return "slow headers (one header line a second)";
    case Kind::slow_body: return "slow body (one byte a second)";
    case Kind::idle_keep_alive: return "idle keep-alive after one answer";
  }
  return "";
}

// Filled in by the slow_connection coroutines, which all run on the one thread inside io.run(),
// and read only after that returns; this is why it needs no lock.
struct Outcomes {
  // Seconds from connecting until the relay closed the connection, per kind.
  std::array<std::vector<double>, kinds.size()> closed_after;
  // Also counts connections that were accepted but broke while the opening bytes were being
  // written.
  std::array<std::size_t, kinds.size()> refused_at_connect{};
  std::array<std::size_t, kinds.size()> still_open{};
};

// The slow kinds stay unfinished on purpose. The headers lack the blank line that would end them,
// and the body announces 100000 bytes but brings one: at one more a second it would need over 27
// hours, far beyond run_limit. The idle kind sends a complete request and then nothing.
std::string opening_bytes(Kind kind) {
  switch (kind) {
    case Kind::slow_headers: return "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    case Kind::slow_body:
      return "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000\r\n\r\n{";
    case Kind::idle_keep_alive:
      return "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  return "";
}

std::string trickle_bytes(Kind kind, int step) {
  return kind == Kind::slow_headers ? "X-Slow-" + std::to_string(step) + ": y\r\n" : " ";
}

// Sends the next piece every trickle period until the connection breaks.
net::awaitable<void> trickle(std::shared_ptr<net::ip::tcp::socket> socket, Kind kind) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (int step = 0;; ++step) {
    timer.expires_after(trickle_period);
    co_await timer.async_wait(as_result);
    if (!socket->is_open()) co_return;
    // The string behind the buffer is a temporary, which lives until the whole co_await expression
    // is done and so outlasts the write.
    auto [error, written] = co_await net::async_write(*socket, net::buffer(trickle_bytes(kind, step)), as_result);
    if (error) co_return;
  }
}

net::awaitable<void> slow_connection(unsigned short port, Kind kind, Outcomes& outcomes, Clock::time_point deadline) {
  const auto index = static_cast<std::size_t>(kind);
  auto socket = std::make_shared<net::ip::tcp::socket>(co_await net::this_coro::executor);
  const auto started = Clock::now();
  auto [connect_error] = co_await socket->async_connect({net::ip::make_address("127.0.0.1"), port}, as_result);
  // A failed connect skips the write and passes its error on, so the one check below covers both
  // steps.
  auto [write_error, written] =
      connect_error ? std::tuple{connect_error, std::size_t{0}}
                    : co_await net::async_write(*socket, net::buffer(opening_bytes(kind)), as_result);
  if (write_error) {
    ++outcomes.refused_at_connect[index];
    co_return;
  }
  if (kind != Kind::idle_keep_alive) net::co_spawn(socket->get_executor(), trickle(socket, kind), net::detached);

  // Whatever the relay answers is read and dropped; the connection's end is what is measured.
  net::steady_timer give_up(socket->get_executor(), deadline);
  // The error code is ignored, so this runs on cancellation too, when it merely closes the socket
  // a little early. At the deadline it is what ends the pending read, with operation_aborted.
  give_up.async_wait([socket](boost::system::error_code) {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  std::array<char, 4096> sink;
  for (;;) {
    auto [error, bytes] = co_await socket->async_read_some(net::buffer(sink), as_result);
    if (!error) continue;
    // The clock is checked as well as the error, so a connection that ends in any other way at or
    // after the deadline is also counted as still open, not as cut off by the relay.
    if (error == net::error::operation_aborted || Clock::now() >= deadline) {
      ++outcomes.still_open[index];
    } else {
      outcomes.closed_after[index].push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    break;
  }
  // Without this the pending timer would keep io.run() going until the deadline, even when the
  // relay had closed every connection long before.
  give_up.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Sorts the caller's vector in place and rounds the position down: for 100 values, 0.99 × 99 =
// 98.01 picks index 98, the second largest, while a fraction of 1 gives the maximum.
double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// A reply with a status other than 200 adds both a latency and a failure; a probe that throws adds
// only a failure. The number of latencies is therefore the number of probes that got a reply.
struct Probe {
  std::vector<double> latencies_ms;
  std::size_t failures = 0;
};

// Asks for the discovery document on a fresh connection every probe period until told to stop.
void probe(unsigned short port, const std::atomic<bool>& stop, Probe& result) {
  while (!stop) {
    const auto started = Clock::now();
    try {
      const auto reply = testing::fetch(port, bhttp::verb::get, "/.well-known/oauth-authorization-server");
      if (reply.result_int() != 200) ++result.failures;
      result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    } catch (const std::exception&) {
      ++result.failures;
    }
    std::this_thread::sleep_for(probe_period);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  auto relay = testing::RelayProcess::relay(testing::relay_server_binary());
  const long baseline_descriptors = relay.open_descriptors();

  std::atomic<bool> stop_probe = false;
  Probe quiet;
  {
    std::jthread prober([&] { probe(relay.port(), stop_probe, quiet); });
    std::this_thread::sleep_for(2s);
    stop_probe = true;
  }

  net::io_context io(1);
  Outcomes outcomes;
  const auto deadline = Clock::now() + run_limit;
  for (std::size_t i = 0; i < connections; ++i) {
    net::co_spawn(io, slow_connection(relay.port(), kinds[i % kinds.size()], outcomes, deadline), net::detached);
  }
  Probe loaded;
  long peak_descriptors = baseline_descriptors;
  stop_probe = false;
  {
    std::jthread prober([&] { probe(relay.port(), stop_probe, loaded); });
    std::jthread watcher([&] {
      while (!stop_probe) {
        peak_descriptors = std::max(peak_descriptors, relay.open_descriptors());
        std::this_thread::sleep_for(500ms);
      }
    });
    io.run();
    stop_probe = true;
  }
  std::this_thread::sleep_for(1s);
  const long final_descriptors = relay.open_descriptors();

  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| probe p50 / p99 / max, relay idle (ms) | %.2f / %.2f / %.2f (%zu probes, %zu failed) |\n",
              percentile(quiet.latencies_ms, 0.5), percentile(quiet.latencies_ms, 0.99),
              percentile(quiet.latencies_ms, 1.0), quiet.latencies_ms.size(), quiet.failures);
  std::printf("| probe p50 / p99 / max, %zu slow connections (ms) | %.2f / %.2f / %.2f (%zu probes, %zu failed) |\n",
              connections, percentile(loaded.latencies_ms, 0.5), percentile(loaded.latencies_ms, 0.99),
              percentile(loaded.latencies_ms, 1.0), loaded.latencies_ms.size(), loaded.failures);
  for (const Kind kind : kinds) {
    const auto index = static_cast<std::size_t>(kind);
    auto& closed = outcomes.closed_after[index];
    std::printf("| %s: closed by the relay after min / median / max (s) | %zu closed: %.1f / %.1f / %.1f; %zu still "
                "open at %llds; %zu refused |\n",
                describe(kind), closed.size(), percentile(closed, 0), percentile(closed, 0.5), percentile(closed, 1),
                outcomes.still_open[index], static_cast<long long>(run_limit.count()),
                outcomes.refused_at_connect[index]);
  }
  std::printf("| relay descriptors: before / peak / after | %ld / %ld / %ld |\n", baseline_descriptors,
              peak_descriptors, final_descriptors);
}
