#include "app/background.hpp"

#include "http/types.hpp"
#include "util/log.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace korvane {
namespace {

namespace net = boost::asio;

// Longer periods are as good as never, and would overflow the timer.
constexpr std::chrono::seconds longest_flush_period{100LL * 365 * 24 * 3600};
// Retention is counted in days: an hourly sweep keeps every record within an hour of its time.
constexpr std::chrono::seconds stale_record_sweep_period{3600};

net::awaitable<void> flush_periodically(std::shared_ptr<const RelayState> state, std::chrono::seconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(http::as_result);
    co_await state->backend->add_usage(state->live->usage.take_rows());
    next_tick += period;
  }
}

net::awaitable<void> drop_stale_periodically(std::shared_ptr<const RelayState> state, Retention retention) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    try {
      co_await state->backend->drop_stale(retention);
    } catch (const StoreUnavailable& failure) {
      log_line("stale records were not dropped: ", outside(failure.what()), "; trying again in an hour");
    }
    timer.expires_after(stale_record_sweep_period);
    co_await timer.async_wait(http::as_result);
  }
}

}  // namespace

void spawn_background(std::shared_ptr<const RelayState> state, net::any_io_executor executor,
                      std::chrono::seconds period, Retention retention) {
  net::co_spawn(executor, flush_periodically(state, std::min(period, longest_flush_period)),
                LogTaskFailure{"the usage flush"});
  net::co_spawn(executor, drop_stale_periodically(std::move(state), retention),
                LogTaskFailure{"the sweep of stale records"});
}

}  // namespace korvane
