// Opens N idle device links to a relay and prints the relay's resident memory per link.
//   bench_idle_links [N] [RELAY]   (default 15000 links; the open-file limit bounds N on both sides)
// RELAY is the relay program to start, the one built with this bench by default: another build, for
// a side-by-side comparison, or a wrapper that starts the relay under a heap profiler.
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "support/relay_process.hpp"

#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using korvane::http::as_result;
using Link = websocket::stream<net::ip::tcp::socket>;

constexpr int links_opened_at_once = 200;
constexpr double target_kib_per_link = 8;

struct Opening {
  unsigned short port;
  int total;
  int next = 0;
  int open = 0;
  int failed = 0;
  std::vector<std::unique_ptr<Link>> links;
};

net::awaitable<void> open_links(Opening& opening) {
  const auto executor = co_await net::this_coro::executor;
  while (opening.next < opening.total) {
    const int index = opening.next++;
    auto link = std::make_unique<Link>(executor);
    auto [connect_error] = co_await link->next_layer().async_connect(
        {net::ip::make_address("127.0.0.1"), opening.port}, as_result);
    const std::string device_id = "bench-device-" + std::to_string(index);
    link->set_option(korvane::testing::device_headers(device_id));
    auto [handshake_error] = connect_error ? std::tuple{connect_error}
                                           : co_await link->async_handshake("127.0.0.1", "/device", as_result);
    if (handshake_error) {
      ++opening.failed;
      continue;
    }
    ++opening.open;
    opening.links.push_back(std::move(link));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 15'000;
  const auto relay = korvane::testing::RelayProcess::relay(argc > 2 ? argv[2] : korvane::testing::relay_server_binary());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = relay.resident_kib();

  net::io_context io;
  Opening opening{.port = relay.port(), .total = total, .next = 0, .open = 0, .failed = 0, .links = {}};
  for (int i = 0; i < links_opened_at_once; ++i) net::co_spawn(io, open_links(opening), net::detached);
  io.run();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = relay.resident_kib();

  std::printf("| relay resident memory at idle after startup, KiB | %ld | — | — |\n", before);
  const double per_link = opening.open ? static_cast<double>(after - before) / opening.open : 0.0;
  std::printf("| relay resident memory per idle device link (%d links open, %d failed), KiB | %.2f | %g (target) | %.2f |\n",
              opening.open, opening.failed, per_link, target_kib_per_link, per_link / target_kib_per_link);
  return opening.failed == 0 ? 0 : 1;
}
