// Soak and churn: 15,000 idle device links and steady MCP traffic for a while, then ten cycles of
// dropping and reconnecting every link while requests are in flight. Prints the relay's resident
// memory against its first plateau, its descriptors against their baseline, and what became of
// every request.
//   bench_soak [MINUTES]   (default 60: how long the steady phase runs)
#include "support/build_paths.hpp"
#include "support/echo_devices.hpp"
#include "support/relay_process.hpp"
#include "support/sign_in_steps.hpp"

#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::testing;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using http::as_result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t idle_links = 15'000;
// Idle links connect in batches so that their handshakes never overrun the listen backlog.
constexpr std::size_t links_per_batch = 1'000;
constexpr std::size_t traffic_devices = 200;
// Each traffic device gets a call this often: 100 calls a second in all, within every rate window.
constexpr auto call_period = 2s;
// The devices take this long to answer, so that every drop catches calls in flight.
constexpr auto reply_delay = 300ms;
// A call without an answer after this is counted as unanswered (the relay waits 30 s for a device).
constexpr auto answer_limit = 40s;
constexpr int churn_cycles = 10;
constexpr auto warm_up = 60s;

constexpr std::string_view tool_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"soak"}}})";

// What became of the calls; written by the traffic thread, read once it has stopped.
struct Tally {
  std::size_t sent = 0;
  std::size_t from_device = 0;
  std::size_t offline = 0;
  std::size_t session_ended = 0;  // 404 after the device reconnected; the client initializes again
  std::size_t other_answers = 0;
  std::size_t unanswered = 0;
};

class Devices {
 public:
  explicit Devices(unsigned short port) : port_(port) {}

  // Connects the traffic devices (pairing them the first time) and every idle link.
  void connect(bool pair) {
    traffic_ = std::make_unique<EchoDevices>(port_, "traffic", traffic_devices, pair ? 1 : 0, reply_delay);
    for (std::size_t first = 0; first < idle_links; first += links_per_batch) {
      idle_.push_back(std::make_unique<EchoDevices>(port_, "idle" + std::to_string(first / links_per_batch),
                                                    std::min(links_per_batch, idle_links - first), 0));
    }
  }
  void drop() {
    traffic_.reset();
    idle_.clear();
  }
  std::size_t connected() const {
    std::size_t count = traffic_ ? traffic_->connected() : 0;
    for (const auto& batch : idle_) count += batch->connected();
    return count;
  }
  std::vector<std::string> pairing_codes() const { return traffic_->pairing_codes(); }

 private:
  unsigned short port_;
  std::unique_ptr<EchoDevices> traffic_;
  std::vector<std::unique_ptr<EchoDevices>> idle_;
};

std::string mcp_request(const Connected& client, std::string_view body) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Authorization: Bearer " + client.token + "\r\n";
  if (!client.session.empty()) request += "Mcp-Session-Id: " + client.session + "\r\n";
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void classify(const bhttp::response<bhttp::string_body>& response, Tally& tally) {
  if (response.result_int() == 404) {
    ++tally.session_ended;
  } else if (response.result_int() == 200 && response.body().find(R"("echo":)") != std::string::npos) {
    ++tally.from_device;
  } else if (response.result_int() == 200 && response.body().find("device_offline") != std::string::npos) {
    ++tally.offline;
  } else {
    ++tally.other_answers;
  }
}

// One hosted client: a tools/call every call period, a new session whenever the old one ended.
net::awaitable<void> client_calls(unsigned short port, Connected client, Tally& tally, const std::atomic<bool>& stop,
                                  Clock::duration first_delay) {
  net::steady_timer pause(co_await net::this_coro::executor, first_delay);
  co_await pause.async_wait(as_result);
  std::unique_ptr<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;
  while (!stop) {
    if (!stream) {
      stream = std::make_unique<boost::beast::tcp_stream>(co_await net::this_coro::executor);
      stream->expires_after(answer_limit);
      co_await stream->async_connect(net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), port}, as_result);
      buffer.clear();
    }
    const bool initializing = client.session.empty();
    const std::string request = mcp_request(
        client, initializing ? R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                               R"("2025-06-18","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}})"
                             : tool_call);
    stream->expires_after(answer_limit);
    auto [write_error, written] = co_await net::async_write(*stream, net::buffer(request), as_result);
    bhttp::response<bhttp::string_body> response;
    auto [read_error, bytes] = write_error ? std::tuple{write_error, std::size_t{0}}
                                           : co_await bhttp::async_read(*stream, buffer, response, as_result);
    if (!initializing) ++tally.sent;
    if (read_error) {
      if (!initializing) ++tally.unanswered;
      stream.reset();
    } else if (initializing) {
      client.session = std::string(response["mcp-session-id"]);
    } else {
      classify(response, tally);
      if (response.result_int() == 404) client.session.clear();
    }
    pause.expires_after(call_period);
    co_await pause.async_wait(as_result);
  }
}

// Steady traffic from every signed-in client on a thread of its own, until stopped.
class Traffic {
 public:
  Traffic(unsigned short port, const std::vector<Connected>& clients) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto stagger = call_period * static_cast<long>(i) / static_cast<long>(clients.size());
      net::co_spawn(io_, client_calls(port, clients[i], tally_, stop_, stagger), net::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops after every client's call in progress is answered or given up on.
  Tally stop() {
    stop_ = true;
    thread_.join();
    return tally_;
  }

 private:
  net::io_context io_{1};
  Tally tally_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

void wait_for_links(const Devices& devices, std::size_t expected) {
  for (int i = 0; i < 600 && devices.connected() < expected; ++i) std::this_thread::sleep_for(100ms);
  if (devices.connected() < expected) {
    std::fprintf(stderr, "only %zu of %zu links connected\n", devices.connected(), expected);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long minutes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  const auto relay = RelayProcess::relay(testing::relay_server_binary());
  const long baseline_descriptors = relay.open_descriptors();
  const long startup_kib = relay.resident_kib();
  const std::size_t all_links = idle_links + traffic_devices;

  Devices devices(relay.port());
  devices.connect(true);
  wait_for_links(devices, all_links);
  Traffic traffic(relay.port(), sign_in_all(relay.port(), devices.pairing_codes(), 0, true));

  std::this_thread::sleep_for(warm_up);
  const long plateau_kib = relay.resident_kib();
  long steady_low = plateau_kib;
  long steady_high = plateau_kib;
  const auto steady_end = Clock::now() + std::chrono::minutes(minutes);
  while (Clock::now() < steady_end) {
    std::this_thread::sleep_for(10s);
    steady_low = std::min(steady_low, relay.resident_kib());
    steady_high = std::max(steady_high, relay.resident_kib());
  }
  const long before_churn_kib = relay.resident_kib();

  long churn_high = before_churn_kib;
  for (int cycle = 0; cycle < churn_cycles; ++cycle) {
    devices.drop();
    std::this_thread::sleep_for(1s);
    devices.connect(false);
    wait_for_links(devices, all_links);
    churn_high = std::max(churn_high, relay.resident_kib());
    std::this_thread::sleep_for(5s);
  }
  std::this_thread::sleep_for(30s);
  const long after_churn_kib = relay.resident_kib();
  const long links_descriptors = relay.open_descriptors();

  const Tally tally = traffic.stop();
  devices.drop();
  std::this_thread::sleep_for(3s);
  const long final_descriptors = relay.open_descriptors();

  const auto percent_of_plateau = [plateau_kib](long kib) {
    return 100.0 * static_cast<double>(kib - plateau_kib) / static_cast<double>(plateau_kib);
  };
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| steady phase | %ld min, %zu idle links + %zu devices with traffic |\n", minutes, idle_links,
              traffic_devices);
  std::printf("| resident memory at startup / first plateau (KiB) | %ld / %ld |\n", startup_kib, plateau_kib);
  std::printf("| resident memory during the steady phase, low / high (KiB) | %ld / %ld |\n", steady_low, steady_high);
  std::printf("| resident memory before churn / churn peak / 30 s after (KiB) | %ld / %ld / %ld (%+.1f%% of plateau) |\n",
              before_churn_kib, churn_high, after_churn_kib, percent_of_plateau(after_churn_kib));
  std::printf("| descriptors: baseline / all links up / all links dropped | %ld / %ld / %ld |\n", baseline_descriptors,
              links_descriptors, final_descriptors);
  std::printf("| calls sent / answered by the device / offline answer / session ended (404) / other answer / "
              "unanswered | %zu / %zu / %zu / %zu / %zu / %zu |\n",
              tally.sent, tally.from_device, tally.offline, tally.session_ended, tally.other_answers,
              tally.unanswered);
}
