#include "app/drain.hpp"

#include "device/link_closing.hpp"
#include "http/polling.hpp"
#include "http/types.hpp"
#include "util/log.hpp"
#include "util/log_on_fatal_signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>

namespace korvane {
namespace {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// How often a drain looks whether what it waits for is done.
constexpr std::chrono::milliseconds drain_check_period{50};
// After the limit, how long the connections and links that were cut may take to end.
constexpr std::chrono::seconds cut_grace{1};

std::string_view signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::int64_t milliseconds_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

bool nothing_served(const DrainedRelay& relay) {
  return relay.serving->open_connections() == 0 && relay.state->live->links.size() == 0;
}

// Cuts what the limit left: the connections, whatever they were doing, and the device links.
net::awaitable<void> cut_what_is_left(const DrainedRelay& relay) {
  const std::vector<LinkedDevice> links = relay.state->live->links.all();
  log_line("drain limit of ", relay.limit.count(), " s reached, cutting what is left (connections: ",
           relay.serving->open_connections(), ", device links: ", links.size(), ")");
  relay.serving->cut();
  for (const LinkedDevice& linked : links) cut(linked.link);
  co_await http::poll_until([&relay] { return nothing_served(relay); }, drain_check_period,
                            SteadyClock::now() + cut_grace);
}

net::awaitable<DrainEnd> drain(DrainedRelay relay, int signal) {
  const auto started = SteadyClock::now();
  const RelayState& state = *relay.state;
  state.live->lifecycle.start_draining();
  log_line("draining on ", signal_name(signal), " (connections: ", relay.serving->open_connections(),
           ", device links: ", state.live->links.size(), ", limit: ", relay.limit.count(),
           " s): not ready, accepting nothing new, letting calls end and devices move");
  relay.serving->stop();
  // The other relays count this one's devices as moving before they are sent away.
  co_await state.registry->leave();
  if (co_await state.registry->others_serving()) state.live->lifecycle.let_devices_move();
  for (const LinkedDevice& linked : state.live->links.all()) depart(linked.link);

  DrainEnd end = DrainEnd::finished;
  if (!co_await http::poll_until([&relay] { return nothing_served(relay); }, drain_check_period,
                                 started + relay.limit)) {
    end = DrainEnd::cut;
    co_await cut_what_is_left(relay);
  }
  relay.background->stop();
  co_await http::poll_until([&relay] { return !relay.background->running(); }, drain_check_period);
  co_await state.backend->add_usage(state.live->usage.take_rows());
  // Nothing of the relay's is then under way: its records can be closed once the runtimes stop.
  relay.admin->cut();
  co_await http::poll_until([&relay] { return relay.admin->open_connections() == 0; }, drain_check_period,
                            SteadyClock::now() + cut_grace);
  log_line(end == DrainEnd::finished ? "drained" : "stopped after cutting what was left", " in ",
           milliseconds_since(started), " ms; the usage is written and the records are being closed");
  co_return end;
}

}  // namespace

net::awaitable<DrainEnd> drain_on_termination_signal(DrainedRelay relay) {
  net::signal_set signals(co_await net::this_coro::executor, SIGTERM, SIGINT);
  auto [error, signal] = co_await signals.async_wait(http::as_result);
  if (error) co_return DrainEnd::cut;
  signals.clear();
  end_at_once_on_termination_signals();
  co_return co_await drain(std::move(relay), signal);
}

}  // namespace korvane
