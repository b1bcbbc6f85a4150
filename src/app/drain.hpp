#pragma once

#include "app/background.hpp"
#include "http/serving.hpp"
#include "live/relay_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace korvane {

// How a drain ended: every call answered and every device link closed, or its limit cut what was
// left.
enum class DrainEnd { finished, cut };
inline constexpr int exit_status_after_cut_drain = 2;

// What a drain stops and finishes.
struct DrainedRelay {
  std::shared_ptr<const RelayState> state;
  // The public and the hop listeners with their connections; the admin listener goes on answering
  // until the drain's end.
  std::shared_ptr<http::Serving> serving;
  std::shared_ptr<http::Serving> admin;
  std::shared_ptr<BackgroundTasks> background;
  std::chrono::seconds limit;
};

// Waits for SIGTERM or SIGINT, then drains the relay: it is no longer ready, accepts nothing new,
// closes the connections that wait between requests and answers the others with `Connection:
// close`, lets the calls in flight end, sends its devices to link anew (to another relay of the
// address when one serves), and once all that is done, or at the limit, writes out the usage counted
// so far. A second signal ends the process at once.
boost::asio::awaitable<DrainEnd> drain_on_termination_signal(DrainedRelay relay);

}  // namespace korvane
