/*
 * Runs one coroutine per generation, which calls run_link over and over and waits between attempts
 * for a delay drawn from plan_reconnect's range. While a link is up, relay_link.cpp reports back
 * through opened, relink_asked and closed, which share the open-link count and the newest
 * generation number. A replaced generation stops once its link ends. This state has no locks, so
 * it must stay on the one thread that runs the io_context.
 */
#include "link.hpp"

#include "bridge.hpp"
#include "http/types.hpp"
#include "reconnect_policy.hpp"
#include "relay_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <iostream>
#include <utility>

namespace korvane::device_bridge {
namespace {

namespace net = boost::asio;
using http::as_result;
using std::chrono::milliseconds;

constexpr milliseconds longest_relink_jitter{100};
constexpr int most_open_links = 2;

std::string in_seconds(milliseconds delay) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(delay.count()) / 1000);
  return text;
}

std::string next_step(Pace pace, milliseconds delay) {
  switch (pace) {
    case Pace::relay_moving: return "reconnecting now";
    case Pace::quick_retry: return "trying again in " + in_seconds(delay);
    case Pace::backoff: break;
  }
  return "reconnecting in " + in_seconds(delay);
}

}  // namespace

void keep_linked(net::io_context& io, Bridge& bridge) {
  std::make_shared<Links>(io, bridge)->start_generation(milliseconds(0));
}

Links::Links(net::io_context& io, Bridge& bridge)
    : io_(io),
      bridge_(bridge),
      tls_(net::ssl::context::tls_client),
      random_(std::random_device{}()),
      ask_pairing_(bridge.options().pair) {
  tls_.set_default_verify_paths();
  tls_.set_verify_mode(net::ssl::verify_peer);
}

// newest_ is raised before the new coroutine first runs, so from this call on an older generation
// no longer links again.
void Links::start_generation(milliseconds wait) {
  relink_waiting_ = false;
  net::co_spawn(io_, keep_generation(shared_from_this(), ++newest_, wait), net::detached);
}

bool Links::opened() {
  ++open_;
  return std::exchange(ask_pairing_, false);
}

void Links::relink_asked(int generation) {
  // An older link's request, or one that comes while the new link is being made, is already met.
  if (generation != newest_) return;
  // With links 1 and 2 both up, a request over 2 waits here; when 1 closes, open_ drops to 1 and
  // closed starts generation 3.
  if (open_ >= most_open_links) {
    relink_waiting_ = true;
    return;
  }
  relink();
}

void Links::closed(int generation, const std::shared_ptr<OutgoingQueue>& link) {
  --open_;
  bridge_.link_closed(link);
  // The newest generation's own loop links again by itself, so a waiting request is dropped
  // instead of starting another generation.
  if (generation == newest_) {
    relink_waiting_ = false;
  } else if (relink_waiting_ && open_ < most_open_links) {
    relink();
  }
}

void Links::relink() {
  std::cerr << "korvane-device: the relay is going away; relinking now" << std::endl;
  start_generation(pick(milliseconds(0), longest_relink_jitter));
}

net::awaitable<void> Links::keep_generation(std::shared_ptr<Links> self, int generation, milliseconds wait) {
  net::steady_timer timer(self->io_, wait);
  co_await timer.async_wait(as_result);
  // The counts last across this generation's attempts: a first plain failure waits 0.5 to 1 s, a
  // second 0.5 to 2 s.
  BackoffCounts counts;
  for (;;) {
    const LinkEnd end = co_await run_link(self, generation);
    if (generation != self->newest_) {
      std::cerr << "korvane-device: the earlier link closed" << std::endl;
      co_return;
    }
    const ReconnectPlan plan = plan_reconnect(end, counts);
    counts = plan.counts;
    const milliseconds delay = self->pick(plan.shortest, plan.longest);
    std::cerr << "korvane-device: " << end.cause << "; " << next_step(plan.pace, delay) << std::endl;
    timer.expires_after(delay);
    co_await timer.async_wait(as_result);
  }
}

// Both bounds are included, and shortest must not exceed longest.
milliseconds Links::pick(milliseconds shortest, milliseconds longest) {
  return milliseconds(std::uniform_int_distribution<milliseconds::rep>(shortest.count(), longest.count())(random_));
}

}  // namespace korvane::device_bridge
