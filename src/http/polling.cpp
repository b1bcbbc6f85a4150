/*
 * Waits for a condition by testing it again after each pause of a timer.
 */
#include "http/polling.hpp"

#include "http/types.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvane::http {

net::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds period,
                                std::chrono::steady_clock::time_point deadline) {
  net::steady_timer check(co_await net::this_coro::executor);
  // The condition is tested before the deadline, so one that already holds gives true even when
  // the deadline has passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    check.expires_after(period);
    co_await check.async_wait(as_result);
  }
  co_return true;
}

}  // namespace korvane::http
