#include "device/device_sink.hpp"

#include "http/runtimes.hpp"
#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace korvane {
namespace {

namespace net = boost::asio;
using http::as_result;

// Waits for this writer's turn on the socket (FIFO). A free turn is taken at once: a released
// turn passes straight to the writer waiting longest, so a newcomer never gets ahead of it.
net::awaitable<void> take_write_turn(DeviceSink& sink) {
  if (sink.write_turn.try_send()) co_return;
  co_await sink.write_turn.async_send(as_result);
}

void release_write_turn(DeviceSink& sink) {
  // The token carries nothing; a closed channel would hand over its error instead.
  sink.write_turn.try_receive([](auto...) {});
}

// A write the device does not take in time is abandoned half-way: the stream can only be closed
// then. The watchdog and the writes share the link's runtime, so they need no other ordering.
void watch_write(const std::shared_ptr<DeviceSink>& sink) {
  if (sink->watchdog_waiting || !sink->write_deadline) return;
  sink->watchdog_waiting = true;
  sink->write_watchdog.expires_at(*sink->write_deadline);
  sink->write_watchdog.async_wait([weak_sink = std::weak_ptr(sink)](boost::system::error_code error) {
    const auto watched = weak_sink.lock();
    if (!watched) return;
    watched->watchdog_waiting = false;
    if (error || !watched->write_deadline) return;
    if (std::chrono::steady_clock::now() < *watched->write_deadline) {
      watch_write(watched);
      return;
    }
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(watched->socket).socket().close(ignored);
  });
}

net::awaitable<bool> write_on_link_runtime(std::shared_ptr<DeviceSink> sink, std::string text) {
  co_await take_write_turn(*sink);
  sink->socket.text(true);
  sink->write_deadline = std::chrono::steady_clock::now() + sink->send_time_limit;
  watch_write(sink);
  auto [error, written] = co_await sink->socket.async_write(net::buffer(text), as_result);
  sink->write_deadline.reset();
  release_write_turn(*sink);
  co_return !error;
}

net::awaitable<void> close_on_link_runtime(std::shared_ptr<DeviceSink> sink,
                                           boost::beast::websocket::close_reason reason) {
  co_await take_write_turn(*sink);
  co_await sink->socket.async_close(reason, as_result);
  release_write_turn(*sink);
}

// Runs `work` on the link's runtime: at once when the caller already runs there, as a connection
// that moved to its device's runtime does; otherwise it crosses there, and back for the result.
template <typename Result>
net::awaitable<Result> on_link_runtime(net::any_io_executor link_runtime, net::awaitable<Result> work) {
  const auto caller_runtime = co_await net::this_coro::executor;
  if (http::same_runtime(link_runtime, caller_runtime)) co_return co_await std::move(work);
  co_return co_await net::co_spawn(link_runtime, std::move(work), net::use_awaitable);
}

}  // namespace

net::awaitable<bool> send_frame(std::shared_ptr<DeviceSink> sink, std::string text) {
  const auto link_runtime = sink->socket.get_executor();
  co_return co_await on_link_runtime(link_runtime, write_on_link_runtime(std::move(sink), std::move(text)));
}

net::awaitable<void> send_close(std::shared_ptr<DeviceSink> sink, boost::beast::websocket::close_reason reason) {
  const auto link_runtime = sink->socket.get_executor();
  co_await on_link_runtime(link_runtime, close_on_link_runtime(std::move(sink), std::move(reason)));
}

void fail_pending(PendingRequests& pending) {
  std::vector<PendingRequest> failed;
  {
    std::lock_guard lock(pending.mutex);
    failed.reserve(pending.entries.size());
    for (auto& [relay_id, request] : pending.entries) failed.push_back(std::move(request));
    pending.entries.clear();
  }
  // Dropping the entries, outside the lock, closes every reply channel.
}

}  // namespace korvane
